// RAR fixtures for engine tests: a source tree, archives made from it with
// the `rar` tool at test time, and the RAR 5 header patching that hostile
// archives need (the tool never stores unsafe names).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "job.hpp"

namespace pz::test::rar {

struct TreeFile {
  std::string path;
  std::string content;
};

// Files of the fixture tree: folders, an empty file, a name outside Latin-1
// and 300 KiB of incompressible bytes (enough for three 100 KiB volumes).
const std::vector<TreeFile>& tree_files();
// Its folders, an empty one among them.
const std::vector<std::string>& tree_folders();
void make_tree(const std::filesystem::path& src);

// Runs `rar a` in `src` with `switches` on the tree's top-level names, making
// `archive`. For volume switches the first volume's path is returned.
std::filesystem::path make_rar(const std::filesystem::path& src, const std::filesystem::path& archive,
                               const std::string& switches);
// Same, on the names given (relative to `src`).
std::filesystem::path make_rar_of(const std::filesystem::path& src, const std::filesystem::path& archive,
                                  const std::string& switches, const std::vector<std::string>& names);

// folder/flipped.rar: three stored files (1.txt, 2.txt, 3.txt); one bit of
// 2.txt's data is flipped.
std::filesystem::path make_flipped(const std::filesystem::path& folder);
// folder/flipped-solid.rar: a solid archive of folder/s/1.dat to 4.dat, in
// that order, 2.dat being 100 KiB of incompressible bytes; one bit in the
// middle of 2.dat's packed data is flipped, which damages 2.dat alone.
std::filesystem::path make_flipped_solid(const std::filesystem::path& folder);

// folder/large.rar: one entry of 64 MiB that takes the library a while to unpack.
std::filesystem::path make_large(const std::filesystem::path& folder);
// Cancels `job` from a thread of its own once the job names its first item.
std::thread cancel_once_begun(Job& job);

// The volumes of the set `folder/stem.partN.rar`, in order.
std::vector<std::filesystem::path> volumes(const std::filesystem::path& folder, const std::string& stem);

// Replaces `from` by `to` (same length) inside the `nth` RAR 5 header block
// that holds it (counted from 0) and recomputes that header's CRC-32. Fails
// the test when there is no such header.
void patch_header(std::vector<std::uint8_t>& archive, std::string_view from, std::string_view to, int nth = 0);
std::vector<std::uint8_t> read_bytes(const std::filesystem::path& p);

// What a RAR 5 link entry is made into: Windows links cannot be made with
// the `rar` tool here, so the header of a Unix link it stored is rewritten.
struct Rar5Link {
  int type = 2;             // 1 Unix symbolic link, 2 Windows symbolic link, 3 junction
  bool folder = true;       // the link stands for a folder (directory flags set)
  std::string target;       // as stored ("\\" separators for Windows links)
};
// Rewrites the header of the link entry `name` (header CRC recomputed); made
// on Windows, with directory attributes when `link.folder`. Fails the test
// when there is no such entry.
void rewrite_rar5_link(std::vector<std::uint8_t>& archive, std::string_view name, const Rar5Link& link);

// A block that RAR 2.0 wrote after a file: a Unix owner subblock (type
// 0x77) or a recovery record (0x78).
struct Rar4Block {
  std::uint8_t type = 0;
  std::string fields;  // after the header's size: the data size first
  std::string data;
  // How many bytes after the checksum field the checksum covers; none: the
  // whole header.
  std::optional<std::size_t> checksum_over{};
};
Rar4Block rar4_unix_owner(const std::string& owner, const std::string& group);
Rar4Block rar4_recovery_record(std::uint16_t sectors);

// RAR 1.5-4 archives, which no tool here writes any more: crafted from the
// published format (stored data). By default an entry is made on Unix with
// its UTF-8 name: an ASCII name as it is, any other as a packed Unicode name.
struct Rar4Entry {
  std::string name;
  std::string data;
  bool dir = false;
  // The name field exactly as stored, in place of the default.
  std::optional<std::string> name_field{};
  bool unicode_flag = false;  // with name_field: the header marks a Unicode name
  std::uint8_t host = 3;      // 0 MS-DOS, 2 Windows, 3 Unix
  std::optional<std::uint32_t> attributes{};  // default 0o40755 or 0o100644
  std::uint8_t version = 29;                // needed to extract: 15, 20, 29
  std::string comment{};  // a file comment inside the header, as RAR 1.5 and 2.0 kept it
  std::vector<Rar4Block> after{};  // blocks after the entry's data
};
struct Rar4Options {
  std::string comment;  // an archive comment inside the main header (RAR 1.5, 2.0)
  bool end_block = true;  // RAR 1.5 and 2.0 archives may end without one
};
std::vector<std::uint8_t> rar4_archive(const std::vector<Rar4Entry>& entries, const Rar4Options& options = {});
// The name field of a Unicode name: its ASCII form ("_" for the rest), a zero
// byte, then its UTF-16 code units, each coded "two bytes follow".
std::string packed_unicode_name(std::string_view utf8);
// A set in the older volume naming, `stem`.rar, `stem`.r00, ...: `before` in the
// first volume, then `split` cut across one volume per piece of `cut` bytes.
// Returns the first volume's path.
std::filesystem::path write_rar4_volumes(const std::filesystem::path& folder, const std::string& stem,
                                         const Rar4Entry& before, const Rar4Entry& split, std::size_t cut);

}  // namespace pz::test::rar
