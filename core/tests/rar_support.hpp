// RAR fixtures for engine tests: a source tree, archives made from it with
// the `rar` tool at test time, and the RAR 5 header patching that hostile
// archives need (the tool never stores unsafe names).
#pragma once

#include <cstdint>
#include <filesystem>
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

// RAR 4 archives, which no tool here writes any more: crafted from the
// published format (stored data, Unix host, UTF-8 names).
struct Rar4Entry {
  std::string name;
  std::string data;
  bool dir = false;
};
std::vector<std::uint8_t> rar4_archive(const std::vector<Rar4Entry>& entries);
// A set in the older volume naming, `stem`.rar, `stem`.r00, ...: `before` in the
// first volume, then `split` cut across one volume per piece of `cut` bytes.
// Returns the first volume's path.
std::filesystem::path write_rar4_volumes(const std::filesystem::path& folder, const std::string& stem,
                                         const Rar4Entry& before, const Rar4Entry& split, std::size_t cut);

}  // namespace pz::test::rar
