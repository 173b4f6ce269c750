#include "sevenz/block_stream.hpp"

#include "sevenz/ids.hpp"
#include "sevenz/lzma2_settings.hpp"

namespace pz::sevenz {

io::Result<std::size_t> CountingWriter::write(std::span<const std::uint8_t> data) {
  auto n = inner_.write(data);
  if (n) count_ += *n;
  return n;
}

BlockStream::BlockStream(io::Writer& archive, std::uint32_t dictionary) : packed_(archive), dictionary_(dictionary) {}

io::Result<std::unique_ptr<BlockStream>> BlockStream::open(io::Writer& archive, const lzma_options_lzma& lzma,
                                                           Lzma2ChunkPool* pool, std::size_t chunk_size) {
  std::unique_ptr<BlockStream> stream(new BlockStream(archive, lzma.dict_size));
  if (pool) {
    stream->lzma2_ = chunked_lzma2_encoder(stream->packed_, *pool, chunk_size);
  } else {
    auto single = single_lzma2_encoder(stream->packed_, lzma);
    if (!single) return io::fail(single.error());
    stream->lzma2_ = std::move(*single);
  }
  return stream;
}

io::Status BlockStream::write(std::span<const std::uint8_t> data) {
  data_size_ += data.size();
  return io::write_all(*lzma2_, data);
}

io::Result<FolderRecord> BlockStream::finish() {
  if (auto r = lzma2_->finish(); !r) return io::fail(r.error());
  FolderRecord folder;
  folder.coders.push_back({{method::kLzma2.begin(), method::kLzma2.end()}, {lzma2_dictionary_property(dictionary_)}});
  folder.unpack_sizes.push_back(data_size_);
  folder.pack_size = packed_.count();
  return folder;
}

}  // namespace pz::sevenz
