#include "crypto/sevenz_aes.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "utf8.hpp"

namespace pz::crypto {
namespace {

constexpr std::size_t kMaxSaltOrIv = 16;
constexpr std::size_t kPiece = 64 * 1024;
// Rounds hashed per digest update: one update call per round would cost more
// than the hashing itself.
constexpr std::size_t kRoundsPerUpdate = 256;

io::Error bad_props(const char* what) {
  return io::Error(io::ErrorKind::InvalidData, std::string("AES: ") + what);
}

io::Error crypto_error(const char* what) {
  return io::Error(io::ErrorKind::Other, std::string("AES: ") + what + " failed");
}

struct DigestContext {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~DigestContext() { EVP_MD_CTX_free(ctx); }
};

}  // namespace

io::Result<SevenZAesParams> parse_sevenz_aes_props(std::span<const std::uint8_t> props) {
  if (props.empty()) return io::fail(bad_props("missing properties"));
  SevenZAesParams p;
  const std::uint8_t b0 = props[0];
  p.cycles_power = b0 & 0x3F;
  if (p.cycles_power > kSevenZMaxCyclesPower && p.cycles_power != kSevenZDirectKeyPower)
    return io::fail(io::Error(io::ErrorKind::Unsupported,
                              "AES: key derivation power " + std::to_string(p.cycles_power) + " is not supported"));
  if ((b0 & 0xC0) == 0) {
    if (props.size() != 1) return io::fail(bad_props("malformed properties"));
    return p;
  }
  if (props.size() < 2) return io::fail(bad_props("malformed properties"));
  const std::uint8_t b1 = props[1];
  const std::size_t salt_len = ((b0 >> 7) & 1) + (b1 >> 4);
  const std::size_t iv_len = ((b0 >> 6) & 1) + (b1 & 0x0F);
  if (props.size() != 2 + salt_len + iv_len) return io::fail(bad_props("malformed properties"));
  p.salt.assign(props.begin() + 2, props.begin() + 2 + static_cast<std::ptrdiff_t>(salt_len));
  p.iv.assign(props.begin() + 2 + static_cast<std::ptrdiff_t>(salt_len), props.end());
  return p;
}

std::vector<std::uint8_t> sevenz_aes_props(const SevenZAesParams& params) {
  const std::size_t salt_len = std::min(params.salt.size(), kMaxSaltOrIv);
  const std::size_t iv_len = std::min(params.iv.size(), kMaxSaltOrIv);
  std::uint8_t b0 = static_cast<std::uint8_t>(params.cycles_power & 0x3F);
  if (salt_len == 0 && iv_len == 0) return {b0};
  if (salt_len) b0 |= 0x80;
  if (iv_len) b0 |= 0x40;
  const auto b1 = static_cast<std::uint8_t>(((salt_len ? salt_len - 1 : 0) << 4) | (iv_len ? iv_len - 1 : 0));
  std::vector<std::uint8_t> out{b0, b1};
  out.insert(out.end(), params.salt.begin(), params.salt.begin() + static_cast<std::ptrdiff_t>(salt_len));
  out.insert(out.end(), params.iv.begin(), params.iv.begin() + static_cast<std::ptrdiff_t>(iv_len));
  return out;
}

SevenZAesIv sevenz_aes_iv(const SevenZAesParams& params) {
  SevenZAesIv iv{};
  std::copy_n(params.iv.begin(), std::min(params.iv.size(), iv.size()), iv.begin());
  return iv;
}

io::Result<SevenZAesKey> derive_sevenz_key(std::string_view password, std::span<const std::uint8_t> salt,
                                           unsigned cycles_power) {
  const std::vector<std::uint8_t> pw = utf8_to_utf16le(password);
  SevenZAesKey key{};
  if (cycles_power == kSevenZDirectKeyPower) {
    std::size_t n = 0;
    for (std::uint8_t b : salt)
      if (n < key.size()) key[n++] = b;
    for (std::uint8_t b : pw)
      if (n < key.size()) key[n++] = b;
    return key;
  }
  if (cycles_power > kSevenZMaxCyclesPower) return io::fail(bad_props("key derivation power out of range"));

  // One round is salt, password and an 8-byte little-endian counter; a batch
  // of rounds is laid out once and only the counters change.
  const std::size_t round_len = salt.size() + pw.size() + 8;
  const std::uint64_t rounds = std::uint64_t{1} << cycles_power;
  const std::size_t batch = static_cast<std::size_t>(std::min<std::uint64_t>(rounds, kRoundsPerUpdate));
  std::vector<std::uint8_t> buf(round_len * batch);
  for (std::size_t r = 0; r < batch; ++r) {
    std::uint8_t* p = buf.data() + r * round_len;
    std::copy(salt.begin(), salt.end(), p);
    std::copy(pw.begin(), pw.end(), p + salt.size());
  }
  DigestContext d;
  if (!d.ctx || EVP_DigestInit_ex(d.ctx, EVP_sha256(), nullptr) != 1) return io::fail(crypto_error("SHA-256 set-up"));
  for (std::uint64_t done = 0; done < rounds; done += batch) {
    for (std::size_t r = 0; r < batch; ++r) {
      std::uint8_t* c = buf.data() + r * round_len + salt.size() + pw.size();
      const std::uint64_t counter = done + r;
      for (int i = 0; i < 8; ++i) c[i] = static_cast<std::uint8_t>(counter >> (8 * i));
    }
    if (EVP_DigestUpdate(d.ctx, buf.data(), buf.size()) != 1) return io::fail(crypto_error("SHA-256"));
  }
  unsigned len = 0;
  if (EVP_DigestFinal_ex(d.ctx, key.data(), &len) != 1 || len != key.size()) return io::fail(crypto_error("SHA-256"));
  return key;
}

// ---- SevenZKeyCache -------------------------------------------------------------

io::Result<SevenZAesKey> SevenZKeyCache::key(std::span<const std::uint8_t> salt, unsigned cycles_power) {
  std::lock_guard hold(lock_);
  for (const auto& k : known_)
    if (k.power == cycles_power && std::ranges::equal(k.salt, salt)) return k.key;
  auto derived = derive_sevenz_key(password_, salt, cycles_power);
  if (!derived) return derived;
  known_.push_back(Known{{salt.begin(), salt.end()}, cycles_power, *derived});
  return derived;
}

// ---- AesCbc ---------------------------------------------------------------------

struct AesCbc::State {
  EVP_CIPHER_CTX* ctx = nullptr;
  ~State() { EVP_CIPHER_CTX_free(ctx); }
};

AesCbc::AesCbc(std::unique_ptr<State> s) : s_(std::move(s)) {}
AesCbc::AesCbc(AesCbc&&) noexcept = default;
AesCbc& AesCbc::operator=(AesCbc&&) noexcept = default;
AesCbc::~AesCbc() = default;

io::Result<AesCbc> AesCbc::create(const SevenZAesKey& key, const SevenZAesIv& iv, Direction direction) {
  auto s = std::make_unique<State>();
  s->ctx = EVP_CIPHER_CTX_new();
  const int enc = direction == Direction::Encrypt ? 1 : 0;
  if (!s->ctx || EVP_CipherInit_ex(s->ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data(), enc) != 1)
    return io::fail(crypto_error("cipher set-up"));
  EVP_CIPHER_CTX_set_padding(s->ctx, 0);
  return AesCbc(std::move(s));
}

io::Status AesCbc::process(std::span<std::uint8_t> data) {
  if (data.size() % kSevenZAesBlock != 0) return io::fail(io::ErrorKind::InvalidInput, "AES: not whole blocks");
  // In place is allowed by OpenSSL for CBC; pieces keep the int length in range.
  for (std::size_t at = 0; at < data.size(); at += kPiece) {
    const std::size_t n = std::min(kPiece, data.size() - at);
    int out_len = 0;
    if (EVP_CipherUpdate(s_->ctx, data.data() + at, &out_len, data.data() + at, static_cast<int>(n)) != 1 ||
        out_len != static_cast<int>(n))
      return io::fail(crypto_error("block cipher"));
  }
  return {};
}

// ---- decoder ----------------------------------------------------------------------

namespace {

class SevenZAesDecoder final : public io::Reader {
 public:
  SevenZAesDecoder(io::ReaderBox input, AesCbc cipher)
      : input_(std::move(input)), cipher_(std::move(cipher)), buf_(kPiece) {}

  io::Result<std::size_t> read(std::span<std::uint8_t> out) override {
    if (out.empty()) return 0;
    if (pos_ == plain_) {
      if (auto r = refill(); !r) return io::fail(r.error());
      if (plain_ == 0) return 0;
    }
    const std::size_t n = std::min(out.size(), plain_ - pos_);
    std::memcpy(out.data(), buf_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  // The buffer holds decrypted bytes [pos_, plain_) and, after them, raw
  // bytes [plain_, have_) of a block not yet complete.
  io::Status refill() {
    std::memmove(buf_.data(), buf_.data() + plain_, have_ - plain_);
    have_ -= plain_;
    pos_ = plain_ = 0;
    while (!ended_ && have_ < buf_.size()) {
      auto n = io::read_some(*input_, std::span(buf_).subspan(have_));
      if (!n) return io::fail(n.error());
      if (*n == 0) ended_ = true;
      have_ += *n;
      if (have_ >= kSevenZAesBlock && have_ % kSevenZAesBlock == 0) break;
    }
    const std::size_t whole = have_ - have_ % kSevenZAesBlock;
    if (whole == 0 && ended_ && have_ != 0)
      return io::fail(io::ErrorKind::InvalidData, "AES: encrypted data does not end on a block boundary");
    if (auto r = cipher_.process(std::span(buf_).first(whole)); !r) return r;
    plain_ = whole;
    return {};
  }

  io::ReaderBox input_;
  AesCbc cipher_;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0, plain_ = 0, have_ = 0;
  bool ended_ = false;
};

}  // namespace

io::ReaderBox sevenz_aes_decoder(io::ReaderBox input, AesCbc cipher) {
  return std::make_unique<SevenZAesDecoder>(std::move(input), std::move(cipher));
}

// ---- encrypting writer ----------------------------------------------------------------

SevenZAesEncryptWriter::SevenZAesEncryptWriter(io::Writer& inner, AesCbc cipher)
    : inner_(inner), cipher_(std::move(cipher)) {
  buf_.reserve(kPiece);
}

io::Status SevenZAesEncryptWriter::drain() {
  const std::size_t whole = buf_.size() - buf_.size() % kSevenZAesBlock;
  if (whole == 0) return {};
  if (auto r = cipher_.process(std::span(buf_).first(whole)); !r) return r;
  if (auto r = io::write_all(inner_, std::span(buf_).first(whole)); !r) return r;
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(whole));
  return {};
}

io::Result<std::size_t> SevenZAesEncryptWriter::write(std::span<const std::uint8_t> data) {
  const std::size_t n = std::min(data.size(), kPiece - buf_.size());
  buf_.insert(buf_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
  if (buf_.size() == kPiece) {
    if (auto r = drain(); !r) return io::fail(r.error());
  }
  taken_ += n;
  return n;
}

io::Status SevenZAesEncryptWriter::finish() {
  if (buf_.size() % kSevenZAesBlock) buf_.resize(buf_.size() + kSevenZAesBlock - buf_.size() % kSevenZAesBlock, 0);
  if (auto r = drain(); !r) return r;
  return inner_.flush();
}

}  // namespace pz::crypto
