/*
 * Wraps an archive file in a buffered writer of kFileBufferSize bytes.
 */
#include "write/stream_archives.hpp"

namespace pz::write {

io::WriterBox buffered_output(io::File file) {
  return std::make_unique<io::BufWriter>(std::make_unique<io::File>(std::move(file)), kFileBufferSize);
}

}  // namespace pz::write
