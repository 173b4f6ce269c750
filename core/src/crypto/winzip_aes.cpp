/*
 * Implements WinZip AES encryption for ZIP entries on top of OpenSSL. derive_aes_keys stretches a
 * password and salt into an encryption key, an HMAC key and a two-byte verifier. AesCipher turns
 * those into a counter-mode keystream plus an HMAC-SHA1 over the ciphertext. open_aes_entry reads
 * the salt and verifier, turns a wrong password away by the verifier and yields the cipher.
 * AesDecryptReader then decrypts the ciphertext as it is read and compares the stored ten-byte
 * code as soon as the ciphertext ends.
 */
#include "crypto/winzip_aes.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

namespace pz::crypto {
namespace {

constexpr std::size_t kBlock = 16;
// The ECB context is fed 256 counter blocks in one call, which produces 4096 keystream bytes per
// refill.
constexpr std::size_t kBatchBlocks = 256;  // keystream made 4 KiB at a time
constexpr int kPbkdf2Iterations = 1000;

io::Error crypto_error(const char* what) {
  return io::Error(io::ErrorKind::Other, std::string("AES: ") + what + " failed");
}

// No IV is passed to these ciphers: counter mode is built by hand in State::refill, and ECB only
// encrypts the counter blocks.
const EVP_CIPHER* ecb_cipher(AesStrength s) {
  switch (s) {
    case AesStrength::Aes128: return EVP_aes_128_ecb();
    case AesStrength::Aes192: return EVP_aes_192_ecb();
    case AesStrength::Aes256: return EVP_aes_256_ecb();
  }
  return nullptr;
}

}  // namespace

std::size_t aes_key_len(AesStrength s) {
  switch (s) {
    case AesStrength::Aes128: return 16;
    case AesStrength::Aes192: return 24;
    case AesStrength::Aes256: return 32;
  }
  return 32;
}

// Half the key length: 16, 24 and 32 give salts of 8, 12 and 16 bytes.
std::size_t aes_salt_len(AesStrength s) { return aes_key_len(s) / 2; }

bool aes_strength_from_byte(std::uint8_t b, AesStrength& out) {
  // The enum's values are the extra field's bytes 1 to 3, so a byte in range casts straight to a
  // strength.
  if (b < 1 || b > 3) return false;
  out = static_cast<AesStrength>(b);
  return true;
}

io::Result<AesKeys> derive_aes_keys(std::string_view password, std::span<const std::uint8_t> salt,
                                    AesStrength strength) {
  const std::size_t key_len = aes_key_len(strength);
  if (salt.size() != aes_salt_len(strength)) return io::fail(io::ErrorKind::InvalidInput, "AES: wrong salt length");
  // For Aes256 this is 66 bytes: 0–31 become the encryption key, 32–63 the HMAC key and 64–65 the
  // verifier.
  std::vector<std::uint8_t> derived(2 * key_len + kAesVerifierLen);
  if (PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()), salt.data(),
                             static_cast<int>(salt.size()), kPbkdf2Iterations, static_cast<int>(derived.size()),
                             derived.data()) != 1)
    return io::fail(crypto_error("key derivation"));
  AesKeys keys;
  keys.strength = strength;
  keys.encryption.assign(derived.begin(), derived.begin() + key_len);
  keys.authentication.assign(derived.begin() + key_len, derived.begin() + 2 * key_len);
  std::copy(derived.begin() + 2 * key_len, derived.end(), keys.verifier.begin());
  return keys;
}

io::Result<std::vector<std::uint8_t>> random_aes_salt(AesStrength strength) {
  std::vector<std::uint8_t> salt(aes_salt_len(strength));
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) return io::fail(crypto_error("random salt"));
  return salt;
}

// ---- AesCipher --------------------------------------------------------------

struct AesCipher::State {
  EVP_CIPHER_CTX* ecb = nullptr;
  EVP_MAC* mac = nullptr;
  EVP_MAC_CTX* hmac = nullptr;
  // Starts at 1, so the first keystream block is AES of 01 followed by fifteen zero bytes; the low
  // word carries into the high word when it wraps.
  std::uint64_t counter_lo = 1, counter_hi = 0;  // little-endian 128-bit block counter
  std::array<std::uint8_t, kBlock * kBatchBlocks> counters{};
  std::array<std::uint8_t, kBlock * kBatchBlocks> keystream{};
  std::size_t ks_pos = 0, ks_len = 0;
  bool finished = false;

  ~State() {
    EVP_CIPHER_CTX_free(ecb);
    EVP_MAC_CTX_free(hmac);
    EVP_MAC_free(mac);
  }

  io::Status refill() {
    for (std::size_t b = 0; b < kBatchBlocks; ++b) {
      std::uint8_t* c = counters.data() + b * kBlock;
      for (int i = 0; i < 8; ++i) c[i] = static_cast<std::uint8_t>(counter_lo >> (8 * i));
      for (int i = 0; i < 8; ++i) c[8 + i] = static_cast<std::uint8_t>(counter_hi >> (8 * i));
      // The counter advances once per block and is never reset, so each refill continues where the
      // last batch ended.
      if (++counter_lo == 0) ++counter_hi;
    }
    int out_len = 0;
    // Padding is off, so a 4096-byte input must give exactly 4096 bytes; any other length is
    // treated as a failure.
    if (EVP_EncryptUpdate(ecb, keystream.data(), &out_len, counters.data(), static_cast<int>(counters.size())) != 1 ||
        out_len != static_cast<int>(keystream.size()))
      return io::fail(crypto_error("block encryption"));
    ks_pos = 0;
    ks_len = keystream.size();
    return {};
  }
};

AesCipher::AesCipher(std::unique_ptr<State> s) : s_(std::move(s)) {}
AesCipher::AesCipher(AesCipher&&) noexcept = default;
AesCipher& AesCipher::operator=(AesCipher&&) noexcept = default;
AesCipher::~AesCipher() = default;

io::Result<AesCipher> AesCipher::create(const AesKeys& keys) {
  auto s = std::make_unique<State>();
  s->ecb = EVP_CIPHER_CTX_new();
  if (!s->ecb || EVP_EncryptInit_ex(s->ecb, ecb_cipher(keys.strength), nullptr, keys.encryption.data(), nullptr) != 1)
    return io::fail(crypto_error("cipher set-up"));
  // Without this, ECB would add a padding block and the output length check in refill would fail.
  EVP_CIPHER_CTX_set_padding(s->ecb, 0);
  s->mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!s->mac) return io::fail(crypto_error("HMAC set-up"));
  s->hmac = EVP_MAC_CTX_new(s->mac);
  // A writable array because OSSL_PARAM_construct_utf8_string takes a non-const char pointer.
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  if (!s->hmac || EVP_MAC_init(s->hmac, keys.authentication.data(), keys.authentication.size(), params) != 1)
    return io::fail(crypto_error("HMAC set-up"));
  return AesCipher(std::move(s));
}

io::Status AesCipher::apply_keystream(std::span<std::uint8_t> data) {
  std::size_t i = 0;
  while (i < data.size()) {
    // The position persists across calls, so pieces of any size continue one stream: 10 bytes
    // followed by 4086 bytes use exactly one batch, and byte 4097 triggers a refill.
    if (s_->ks_pos == s_->ks_len) {
      if (auto r = s_->refill(); !r) return r;
    }
    const std::size_t n = std::min(data.size() - i, s_->ks_len - s_->ks_pos);
    const std::uint8_t* k = s_->keystream.data() + s_->ks_pos;
    std::uint8_t* d = data.data() + i;
    for (std::size_t j = 0; j < n; ++j) d[j] ^= k[j];
    s_->ks_pos += n;
    i += n;
  }
  return {};
}

io::Status AesCipher::encrypt(std::span<std::uint8_t> data) {
  if (auto r = apply_keystream(data); !r) return r;
  // Encryption authenticates the output, so the HMAC is fed after the keystream has turned the
  // data into ciphertext.
  if (EVP_MAC_update(s_->hmac, data.data(), data.size()) != 1) return io::fail(crypto_error("HMAC"));
  return {};
}

io::Status AesCipher::decrypt(std::span<std::uint8_t> data) {
  // The HMAC must see the ciphertext before the keystream overwrites it in place with plaintext.
  if (EVP_MAC_update(s_->hmac, data.data(), data.size()) != 1) return io::fail(crypto_error("HMAC"));
  return apply_keystream(data);
}

io::Result<std::array<std::uint8_t, kAesAuthCodeLen>> AesCipher::auth_code() {
  // The HMAC can be finalized only once, so a second call is refused instead of reaching
  // EVP_MAC_final again.
  if (s_->finished) return io::fail(io::ErrorKind::Other, "AES: authentication code already taken");
  s_->finished = true;
  // HMAC-SHA1 yields 20 bytes, and only the first kAesAuthCodeLen of them form the stored code.
  std::array<std::uint8_t, 20> full{};
  std::size_t len = 0;
  if (EVP_MAC_final(s_->hmac, full.data(), &len, full.size()) != 1 || len != full.size())
    return io::fail(crypto_error("HMAC"));
  std::array<std::uint8_t, kAesAuthCodeLen> code{};
  std::copy_n(full.begin(), kAesAuthCodeLen, code.begin());
  return code;
}

// ---- AesDecryptReader --------------------------------------------------------

AesDecryptReader::AesDecryptReader(io::ReaderBox inner, AesCipher cipher, std::uint64_t ciphertext_len)
    : inner_(std::move(inner)), cipher_(std::move(cipher)), remaining_(ciphertext_len) {}

io::Status AesDecryptReader::check_code() {
  // Set before reading, so the code is read from the inner reader at most once, whatever the
  // outcome.
  checked_ = true;
  std::array<std::uint8_t, kAesAuthCodeLen> stored{};
  if (auto r = io::read_exact(*inner_, stored); !r) return r;
  auto computed = cipher_.auth_code();
  if (!computed) return io::fail(computed.error());
  if (*computed != stored) return io::fail(io::ErrorKind::AuthenticationFailed, kAesAuthFailure);
  return {};
}

io::Result<std::size_t> AesDecryptReader::read(std::span<std::uint8_t> buf) {
  // An empty buffer returns before the end-of-ciphertext check, so it never consumes the stored
  // code.
  if (buf.empty()) return 0;
  if (remaining_ == 0) {
    if (!checked_) {
      if (auto r = check_code(); !r) return io::fail(r.error());
    }
    return 0;
  }
  // Capped by the ciphertext still due, so a read never takes any of the code bytes that follow
  // it.
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), remaining_));
  auto n = inner_->read(buf.first(want));
  if (!n) return n;
  // The inner reader ended before the declared ciphertext length, which means the entry is
  // truncated.
  if (*n == 0) return io::fail(io::Error::unexpected_eof());
  if (auto r = cipher_.decrypt(buf.first(*n)); !r) return io::fail(r.error());
  remaining_ -= *n;
  // Check the code as soon as the ciphertext ends, so a reader that stops at
  // the known plaintext size still sees a failed authentication.
  if (remaining_ == 0) {
    if (auto r = check_code(); !r) return io::fail(r.error());
  }
  return *n;
}

io::Result<std::optional<AesCipher>> open_aes_entry(io::Reader& r, std::string_view password, AesStrength strength) {
  std::vector<std::uint8_t> salt(aes_salt_len(strength));
  std::array<std::uint8_t, kAesVerifierLen> verifier{};
  // Salt then verifier, in stream order; on success `r` is left at the first ciphertext byte.
  if (auto st = io::read_exact(r, salt); !st) return io::fail(st.error());
  if (auto st = io::read_exact(r, verifier); !st) return io::fail(st.error());
  auto keys = derive_aes_keys(password, salt, strength);
  if (!keys) return io::fail(keys.error());
  // A verifier mismatch is not an error here but an empty result, which the caller takes as a
  // wrong password.
  if (keys->verifier != verifier) return std::optional<AesCipher>{};
  auto cipher = AesCipher::create(*keys);
  if (!cipher) return io::fail(cipher.error());
  return std::optional<AesCipher>(std::move(*cipher));
}

}  // namespace pz::crypto
