#include "zip/entry_data.hpp"

#include <libdeflate.h>

#include "codec/decoders.hpp"
#include "codec/deflate64.hpp"
#include "codec/inflate.hpp"
#include "codec/ppmd_i.hpp"
#include "crypto/winzip_aes.hpp"
#include "crypto/zipcrypto.hpp"
#include "job.hpp"
#include "zip/lzma_method.hpp"

namespace pz::zip {

namespace {

constexpr std::uint16_t kStored = 0, kDeflate = 8, kDeflate64 = 9, kBzip2 = 12, kLzma = 14, kZstd = 93,
                        kXz = 95, kPpmd = 98;

// Deflate entries up to this size are decoded in one step (see
// whole_buffer_inflate_decoder); larger ones stream through zlib.
constexpr std::uint64_t kWholeBufferLimit = 1 << 20;

bool method_supported(std::uint16_t m) {
  return m == kStored || m == kDeflate || m == kDeflate64 || m == kBzip2 || m == kLzma || m == kZstd || m == kXz ||
         m == kPpmd;
}

// A Limited that owns its inner reader and its place in a chain of boxed
// readers.
class OwnedLimit final : public io::Reader {
 public:
  OwnedLimit(io::ReaderBox inner, std::uint64_t limit) : inner_(std::move(inner)), limited_(*inner_, limit) {}
  io::Result<std::size_t> read(std::span<std::uint8_t> buf) override { return limited_.read(buf); }

 private:
  io::ReaderBox inner_;
  Limited limited_;
};

// The outermost layer: counts and checksums the decoded bytes, fails as soon
// as they pass the declared size and at the end when they fall short of it,
// compares the CRC-32 at the end, and reads any rest of the stored data so
// that an AES authentication code is checked.
class CheckedReader final : public io::Reader {
 public:
  CheckedReader(io::ReaderBox decoded, io::Reader* stored_rest, std::uint64_t size, std::optional<std::uint32_t> crc)
      : decoded_(std::move(decoded)), stored_rest_(stored_rest), size_(size), crc_(crc) {}

  io::Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    if (finished_ || buf.empty()) return 0;
    auto n = decoded_->read(buf);
    if (!n) return n;
    if (*n > 0) {
      seen_ += *n;
      if (seen_ > size_) return io::fail(io::Error(io::ErrorKind::InvalidData, kLargerThanDeclared));
      if (crc_) running_ = libdeflate_crc32(running_, buf.data(), *n);
      return n;
    }
    if (stored_rest_ != nullptr && stored_rest_ != decoded_.get()) {
      std::uint8_t sink[8192];
      for (;;) {
        auto m = stored_rest_->read(sink);
        if (!m) return io::fail(m.error());
        if (*m == 0) break;
      }
    }
    if (seen_ < size_) return io::fail(io::Error(io::ErrorKind::InvalidData, kSmallerThanDeclared));
    if (crc_ && running_ != *crc_) return io::fail(io::Error(io::ErrorKind::InvalidData, kInvalidChecksum));
    finished_ = true;
    return 0;
  }

 private:
  io::ReaderBox decoded_;
  io::Reader* stored_rest_;
  std::uint64_t size_;
  std::optional<std::uint32_t> crc_;
  std::uint64_t seen_ = 0;
  std::uint32_t running_ = 0;
  bool finished_ = false;
};

std::expected<io::ReaderBox, ZipError> decoder_for(std::uint16_t method, io::ReaderBox stored,
                                                   const EntryInfo& info) {
  switch (method) {
    case kStored: return stored;
    case kDeflate:
      if (info.uncompressed_size <= kWholeBufferLimit && info.compressed_size <= kWholeBufferLimit + 1024)
        return codec::whole_buffer_inflate_decoder(std::move(stored), info.uncompressed_size, kLargerThanDeclared);
      return codec::raw_inflate_decoder(std::move(stored));
    case kDeflate64: return codec::deflate64_decoder(std::move(stored));
    case kBzip2: return codec::bzip2_decoder(std::move(stored));
    case kLzma: return lzma_method_decoder(std::move(stored), info.uncompressed_size);
    case kXz: return codec::xz_decoder(std::move(stored));
    case kPpmd: return codec::ppmd_zip_decoder(std::move(stored), info.uncompressed_size);
    case kZstd: {
      auto d = codec::zstd_decoder(std::move(stored));
      if (!d) return std::unexpected(ZipError::from_io(d.error()));
      return std::move(*d);
    }
    default: return std::unexpected(ZipError::method(method_name(method)));
  }
}

}  // namespace

std::string method_name(std::uint16_t method) {
  switch (method) {
    case 1: return "Shrink";
    case 6: return "Implode";
    case kPpmd: return "PPMd";
    default: return std::to_string(method);
  }
}

std::expected<io::ReaderBox, ZipError> open_entry_data(io::ReaderBox raw, const EntryInfo& info,
                                                       const std::optional<std::string>& password) {
  std::uint16_t method = info.method;
  bool aes = false;
  crypto::AesStrength strength = crypto::AesStrength::Aes256;
  if (method == kMethodAes) {
    if (!info.aes) return std::unexpected(ZipError::unsupported("AES extra data field not found"));
    if (!crypto::aes_strength_from_byte(info.aes->strength, strength))
      return std::unexpected(ZipError::unsupported("Invalid AES encryption strength"));
    aes = true;
    method = info.aes->method;
  }
  if (!method_supported(method)) return std::unexpected(ZipError::method(method_name(method)));
  if (info.flags & kFlagStrongEncryption)
    return std::unexpected(ZipError::unsupported("strong encryption is not supported"));
  if (aes && !info.encrypted()) return std::unexpected(ZipError::unsupported("AES entry without the encryption flag"));

  io::ReaderBox stored = std::make_unique<OwnedLimit>(std::move(raw), info.compressed_size);
  bool check_crc = true;
  if (info.encrypted()) {
    if (!password) return std::unexpected(ZipError::password_required());
    if (aes) {
      if (info.compressed_size < crypto::aes_overhead(strength))
        return std::unexpected(ZipError::invalid("AES entry is shorter than its encryption header"));
      auto cipher = crypto::open_aes_entry(*stored, *password, strength);
      if (!cipher) return std::unexpected(ZipError::from_io(cipher.error()));
      if (!*cipher) return std::unexpected(ZipError::bad_password());
      stored = std::make_unique<crypto::AesDecryptReader>(std::move(stored), std::move(**cipher),
                                                          info.compressed_size - crypto::aes_overhead(strength));
      // AE-2 leaves the CRC-32 out; the authentication code stands for it.
      check_crc = info.aes->vendor_version != 2;
    } else {
      if (info.compressed_size < crypto::kZipCryptoHeaderLen)
        return std::unexpected(ZipError::invalid("encrypted entry is shorter than its encryption header"));
      const std::uint8_t check_byte = (info.flags & kFlagDataDescriptor) ? static_cast<std::uint8_t>(info.mod_time >> 8)
                                                                         : static_cast<std::uint8_t>(info.crc >> 24);
      auto keys = crypto::open_zipcrypto_entry(*stored, *password, check_byte);
      if (!keys) return std::unexpected(ZipError::from_io(keys.error()));
      if (!*keys) return std::unexpected(ZipError::bad_password());
      stored = std::make_unique<crypto::ZipCryptoReader>(std::move(stored), **keys);
    }
  }

  io::Reader* stored_rest = stored.get();
  auto decoded = decoder_for(method, std::move(stored), info);
  if (!decoded) return std::unexpected(decoded.error());
  std::optional<std::uint32_t> crc;
  if (check_crc) crc = info.crc;
  return std::make_unique<CheckedReader>(std::move(*decoded), stored_rest, info.uncompressed_size, crc);
}

}  // namespace pz::zip
