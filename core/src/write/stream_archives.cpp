#include "write/stream_archives.hpp"

namespace pz::write {

namespace fs = std::filesystem;

CoreResult<io::WriterBox> create_buffered_output(const fs::path& path) {
  auto file = io::File::create(path);
  if (!file) return fail(CoreError::from_io(file.error()));
  return io::WriterBox(std::make_unique<io::BufWriter>(std::make_unique<io::File>(std::move(*file)), kFileBufferSize));
}

}  // namespace pz::write
