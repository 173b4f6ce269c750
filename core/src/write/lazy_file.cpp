/*
 * Opens the file at the first read and closes it again at its end, so a later read starts over.
 */
#include "write/lazy_file.hpp"

namespace pz {

io::Result<std::size_t> LazyFile::read(std::span<std::uint8_t> buf) {
  if (!file_) {
    auto opened = io::File::open_read(path_);
    if (!opened) return io::fail(opened.error());
    file_ = std::make_unique<io::BufReader>(std::make_unique<io::File>(std::move(*opened)), kBufferSize);
  }
  auto n = file_->read(buf);
  // An empty buffer also reads 0 but is no end, so the file stays open.
  if (n && *n == 0 && !buf.empty()) file_.reset();
  return n;
}

}  // namespace pz
