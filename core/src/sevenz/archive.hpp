// An opened 7z archive: the signature header, the header (decoded and
// decrypted when it is stored encoded), and where each file's data lies.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "io.hpp"
#include "sevenz/coders.hpp"
#include "sevenz/header.hpp"
#include "sevenz/streams.hpp"

namespace pz::sevenz {

class Archive {
 public:
  // Reads the headers from `input` (`len` bytes long), which must outlive
  // the archive. `password`: none, or not empty. Errors: PasswordRequired
  // for an encrypted header without a password, MaybeBadPassword when an
  // encrypted header does not decode with the one given.
  static Result<Archive> open(io::ReadSeek& input, std::uint64_t len, std::optional<std::string> password);

  const std::vector<FileEntry>& files() const { return header_.files; }
  const StreamsInfo& streams() const { return header_.streams; }
  // Some folder holds more than one file.
  bool solid() const;
  // Some coder of some folder is AES.
  bool uses_aes() const;
  // Some coder of the folder that holds file `i`'s data is AES.
  bool encrypted_data(std::size_t file) const;
  // Per folder, the files whose data it holds, in order.
  const std::vector<std::vector<std::size_t>>& folder_files() const { return folder_files_; }
  // The files without data (folders, empty files, anti items), in order.
  const std::vector<std::size_t>& files_without_data() const { return files_without_data_; }
  std::optional<std::size_t> folder_of(std::size_t file) const { return file_folder_[file]; }
  // A folder's packed size is given to its first file; the others get 0.
  std::uint64_t packed_size(std::size_t file) const;

  // A reader of folder `f`'s decoded data, from its start.
  Result<io::ReaderBox> open_folder(std::size_t f);

 private:
  Archive(io::ReadSeek& input, std::uint64_t len, std::optional<std::string> password);
  Result<void> locate_packed_streams(const StreamsInfo& s, std::vector<std::uint64_t>& offsets) const;
  // The encoded header's folder decoded; it may decode to at most `limit` bytes.
  Result<std::vector<std::uint8_t>> decode_header(const StreamsInfo& s, std::uint64_t limit);
  void map_files();

  std::uint64_t len_;
  std::unique_ptr<SharedInput> input_;
  std::unique_ptr<CoderContext> context_;
  Header header_;
  std::vector<std::uint64_t> pack_offsets_;  // absolute, per packed stream
  std::vector<std::vector<std::size_t>> folder_files_;
  std::vector<std::size_t> files_without_data_;
  std::vector<std::optional<std::size_t>> file_folder_;
};

}  // namespace pz::sevenz
