#include "pz_shell/assets.hpp"

#include <brotli/decode.h>

namespace pz::shell {

const Asset* find_asset(std::span<const Asset> table, std::string_view path) {
  for (const Asset& a : table)
    if (a.path == path) return &a;
  return nullptr;
}

std::optional<std::string> decompress_asset(const Asset& asset) {
  std::string out(asset.size, '\0');
  std::size_t out_size = out.size();
  auto* dst = reinterpret_cast<std::uint8_t*>(out.data());
  if (BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &out_size, dst) != BROTLI_DECODER_RESULT_SUCCESS ||
      out_size != asset.size)
    return std::nullopt;
  return out;
}

}  // namespace pz::shell
