#include "sevenz/block_stream.hpp"

#include <openssl/rand.h>

#include "sevenz/ids.hpp"
#include "sevenz/lzma2_settings.hpp"

namespace pz::sevenz {

namespace {
// The key is derived once per archive; the rounds are 7-Zip's own default.
constexpr unsigned kCyclesPower = 19;
}  // namespace

io::Result<std::size_t> CountingWriter::write(std::span<const std::uint8_t> data) {
  auto n = inner_.write(data);
  if (n) count_ += *n;
  return n;
}

const crypto::SevenZAesParams& default_aes_params() {
  static const crypto::SevenZAesParams params{.cycles_power = kCyclesPower, .salt = {}, .iv = {}};
  return params;
}

io::Result<std::unique_ptr<BlockStream>> BlockStream::open(io::Writer& archive, const lzma_options_lzma& lzma,
                                                           ChunkPipeline* pipeline, const crypto::SevenZAesKey* key,
                                                           Job* job, std::function<io::Status()> ended) {
  std::unique_ptr<BlockStream> stream(new BlockStream(archive, lzma.dict_size));
  io::Writer* lzma2_out = &stream->packed_;
  if (key) {
    crypto::SevenZAesParams params = default_aes_params();
    params.iv.resize(crypto::kSevenZAesBlock);
    if (RAND_bytes(params.iv.data(), static_cast<int>(params.iv.size())) != 1)
      return io::fail(io::ErrorKind::Other, "AES: no random IV");
    auto cipher = crypto::AesCbc::create(*key, crypto::sevenz_aes_iv(params), crypto::AesCbc::Direction::Encrypt);
    if (!cipher) return io::fail(cipher.error());
    stream->aes_ = std::make_unique<crypto::SevenZAesEncryptWriter>(stream->packed_, std::move(*cipher));
    stream->aes_properties_ = crypto::sevenz_aes_props(params);
    lzma2_out = stream->aes_.get();
  }
  if (pipeline) {
    stream->pipeline_ = pipeline;
    pipeline->begin_stream(*lzma2_out, std::move(ended));
  } else {
    auto single = single_lzma2_encoder(*lzma2_out, lzma, job);
    if (!single) return io::fail(single.error());
    stream->lzma2_ = std::move(*single);
  }
  return stream;
}

io::Status BlockStream::write(std::span<const std::uint8_t> data) {
  data_size_ += data.size();
  if (pipeline_) return pipeline_->write(data);
  return io::write_all(*lzma2_, data);
}

io::Status BlockStream::end() {
  if (pipeline_) return pipeline_->end_stream();
  return lzma2_->finish();
}

io::Result<FolderRecord> BlockStream::folder() {
  FolderRecord folder;
  if (aes_) {
    if (auto r = aes_->finish(); !r) return io::fail(r.error());
    folder.coders.push_back({{method::kAes.begin(), method::kAes.end()}, aes_properties_});
    folder.unpack_sizes.push_back(aes_->plaintext_size());
  }
  folder.coders.push_back({{method::kLzma2.begin(), method::kLzma2.end()}, {lzma2_dictionary_property(dictionary_)}});
  folder.unpack_sizes.push_back(data_size_);
  folder.pack_size = packed_.count();
  return folder;
}

}  // namespace pz::sevenz
