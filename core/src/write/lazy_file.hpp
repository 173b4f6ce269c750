// A readable stream over one input file that opens the file at its first
// read and closes it (dropping its read buffer) at the end of the file, so a
// long list of inputs is never open all at once.
#pragma once

#include <filesystem>
#include <memory>

#include "io.hpp"

namespace pz {

class LazyFile final : public io::Reader {
 public:
  static constexpr std::size_t kBufferSize = 1 << 20;

  explicit LazyFile(std::filesystem::path path) : path_(std::move(path)) {}

  // 0 at the end of the file, which also closes it; a later read opens the
  // file again from its start.
  io::Result<std::size_t> read(std::span<std::uint8_t> buf) override;

  const std::filesystem::path& path() const { return path_; }
  bool is_open() const { return file_ != nullptr; }

 private:
  std::filesystem::path path_;
  std::unique_ptr<io::BufReader> file_;
};

}  // namespace pz
