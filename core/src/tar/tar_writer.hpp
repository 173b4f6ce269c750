// Writing tar archives in the GNU format: 512-byte headers with the magic
// "ustar " and version " \0", "././@LongLink" records for names longer than
// the header's name field, data padded to whole blocks, and two zero blocks
// at the end.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "io.hpp"

namespace pz::tar {

inline constexpr std::size_t kBlockSize = 512;

class GnuHeader {
 public:
  // An empty GNU header: magic and version set, every other field zero.
  GnuHeader();
  // Mode, owner and group ids, modification time and entry type taken from
  // the metadata as the file system reports them; size 0.
  static GnuHeader from_metadata(const struct stat& st);

  void set_mode(std::uint64_t mode);
  void set_uid(std::uint64_t uid);
  void set_gid(std::uint64_t gid);
  void set_mtime(std::uint64_t mtime);
  void set_size(std::uint64_t size);
  void set_entry_type(char type);
  // At most the 100 bytes of the name field; longer names are cut.
  void set_name(std::string_view name);
  void set_checksum();

  std::uint64_t size() const { return size_; }
  const std::array<std::uint8_t, kBlockSize>& bytes() const { return bytes_; }

 private:
  void set_number(std::size_t offset, std::size_t len, std::uint64_t value);
  std::array<std::uint8_t, kBlockSize> bytes_{};
  std::uint64_t size_ = 0;
};

class TarWriter {
 public:
  explicit TarWriter(io::Writer& out) : out_(out) {}

  // Writes the header under `path` (a long-name record first when needed)
  // and then exactly header.size() bytes of `data`, padded to a whole block.
  // A source that ends early fails: the archive would not match its header.
  io::Status append_file(GnuHeader header, std::string_view path, io::Reader& data);
  // Writes a folder header under `path` + "/" with size 0.
  io::Status append_folder(GnuHeader header, std::string_view path);
  // Two zero blocks.
  io::Status finish();

 private:
  io::Status write_header(GnuHeader& header, std::string_view path);
  io::Status pad(std::uint64_t written);
  io::Writer& out_;
  std::vector<std::uint8_t> piece_;  // file data on its way through, reused for every file
};

}  // namespace pz::tar
