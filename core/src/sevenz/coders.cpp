#include "sevenz/coders.hpp"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "codec/decoders.hpp"
#include "codec/deflate64.hpp"
#include "codec/inflate.hpp"
#include "codec/lzma2_parallel.hpp"
#include "codec/lzma_raw.hpp"
#include "codec/ppmd_h.hpp"
#include "sevenz/bcj2.hpp"
#include "sevenz/ids.hpp"
#include "sevenz/read_errors.hpp"

namespace pz::sevenz {

namespace {

// LZMA2 data this large is worth threads of its own, where its stream has
// independent segments.
constexpr std::uint64_t kParallelLzma2Min = 16 << 20;

unsigned decoder_threads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 16u); }

Result<io::ReaderBox> from_io(io::Result<io::ReaderBox> r, std::string_view method) {
  if (!r) return fail(io_error(r.error(), method));
  return std::move(*r);
}

Result<io::ReaderBox> aes_decoder(const Coder& coder, io::ReaderBox input, CoderContext& context) {
  if (!context.password) return fail(SevenZError::password_required());
  auto params = crypto::parse_sevenz_aes_props(coder.props);
  if (!params) return fail(io_error(params.error(), "AES"));
  auto key = context.keys->key(params->salt, params->cycles_power);
  if (!key) return fail(io_error(key.error(), "AES"));
  auto cipher = crypto::AesCbc::create(*key, crypto::sevenz_aes_iv(*params), crypto::AesCbc::Direction::Decrypt);
  if (!cipher) return fail(io_error(cipher.error(), "AES"));
  return crypto::sevenz_aes_decoder(std::move(input), std::move(*cipher));
}

Result<io::ReaderBox> ppmd_decoder(const Coder& coder, io::ReaderBox input, std::uint64_t size) {
  auto props = codec::ppmd_h_props(coder.props);
  if (!props) return fail(io_error(props.error(), "PPMd"));
  return from_io(codec::ppmd_h_decoder(std::move(input), *props, size), "PPMd");
}

Result<io::ReaderBox> filter(io::ReaderBox input, codec::LzmaFilter f, const Coder& coder, std::string_view name) {
  return from_io(codec::lzma_filter_decoder(std::move(input), f, coder.props), name);
}

}  // namespace

CoderContext::CoderContext(std::optional<std::string> pw) : password(std::move(pw)) {
  if (password) keys = std::make_shared<crypto::SevenZKeyCache>(*password);
}

std::string method_name(std::span<const std::uint8_t> id) {
  if (is_method(id, method::kPpmd)) return "PPMd";
  if (is_method(id, method::kRiscV)) return "RISC-V";
  std::string hex;
  for (std::uint8_t b : id) {
    char two[4];
    std::snprintf(two, sizeof two, "%02X", b);
    if (!hex.empty()) hex += ' ';
    hex += two;
  }
  return hex.empty() ? "Copy" : hex;
}

bool is_supported_method(std::span<const std::uint8_t> id) {
  // The methods that make_decoder below has a case for.
  static constexpr std::span<const std::uint8_t> kDecoded[] = {
      method::kBcj2,  method::kLzma,    method::kLzma2,     method::kX86,   method::kPowerPc, method::kIa64,
      method::kArm,   method::kArmThumb, method::kSparc,    method::kArm64, method::kDelta,   method::kBzip2,
      method::kDeflate, method::kDeflate64, method::kPpmd, method::kZstd,  method::kAes,
  };
  return is_copy(id) || std::ranges::any_of(kDecoded, [&](auto known) { return std::ranges::equal(id, known); });
}

std::optional<SevenZError> unsupported_coder(const Folder& folder) {
  for (const Coder& coder : folder.coders)
    if (!is_supported_method(coder.method)) return unsupported_method(method_name(coder.method));
  return std::nullopt;
}

Result<io::ReaderBox> make_decoder(const Coder& coder, std::vector<io::ReaderBox> inputs, std::uint64_t size,
                                   CoderContext& context) {
  const auto& id = coder.method;
  if (is_method(id, method::kBcj2)) {
    if (inputs.size() != 4) return fail(bad_header("BCJ2 needs four input streams"));
    return bcj2_decoder({std::move(inputs[0]), std::move(inputs[1]), std::move(inputs[2]), std::move(inputs[3])}, size);
  }
  if (inputs.size() != 1) return fail(bad_header("coder " + method_name(id) + " takes one input stream"));
  io::ReaderBox in = std::move(inputs[0]);
  const std::uint64_t limit = context.memory_limit;
  if (is_copy(id)) return in;
  if (is_method(id, method::kLzma)) return from_io(codec::lzma_decoder(std::move(in), coder.props, size, limit), "LZMA");
  if (is_method(id, method::kLzma2)) {
    if (size >= kParallelLzma2Min)
      return from_io(codec::parallel_lzma2_decoder(std::move(in), coder.props, size, limit, decoder_threads()), "LZMA2");
    return from_io(codec::lzma2_decoder(std::move(in), coder.props, size, limit), "LZMA2");
  }
  if (is_method(id, method::kX86)) return filter(std::move(in), codec::LzmaFilter::X86, coder, "BCJ");
  if (is_method(id, method::kPowerPc)) return filter(std::move(in), codec::LzmaFilter::PowerPc, coder, "PowerPC");
  if (is_method(id, method::kIa64)) return filter(std::move(in), codec::LzmaFilter::Ia64, coder, "IA-64");
  if (is_method(id, method::kArm)) return filter(std::move(in), codec::LzmaFilter::Arm, coder, "ARM");
  if (is_method(id, method::kArmThumb)) return filter(std::move(in), codec::LzmaFilter::ArmThumb, coder, "ARM-Thumb");
  if (is_method(id, method::kSparc)) return filter(std::move(in), codec::LzmaFilter::Sparc, coder, "SPARC");
  if (is_method(id, method::kArm64)) return filter(std::move(in), codec::LzmaFilter::Arm64, coder, "ARM64");
  if (is_method(id, method::kDelta)) return filter(std::move(in), codec::LzmaFilter::Delta, coder, "Delta");
  if (is_method(id, method::kBzip2)) return codec::bzip2_decoder(std::move(in));
  if (is_method(id, method::kDeflate)) return codec::raw_inflate_decoder(std::move(in));
  if (is_method(id, method::kDeflate64)) return codec::deflate64_decoder(std::move(in));
  if (is_method(id, method::kPpmd)) return ppmd_decoder(coder, std::move(in), size);
  if (is_method(id, method::kZstd)) return from_io(codec::zstd_decoder(std::move(in)), "Zstandard");
  if (is_method(id, method::kAes)) return aes_decoder(coder, std::move(in), context);
  return fail(unsupported_method(method_name(id)));
}

}  // namespace pz::sevenz
