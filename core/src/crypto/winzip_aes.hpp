// WinZip AES encryption of ZIP entries (AE-1/AE-2): key derivation from the
// password, AES in WinZip's counter mode and the HMAC-SHA1 authentication code.
//
// An encrypted entry's data is: salt, 2-byte password verifier, ciphertext,
// 10-byte authentication code. The code covers the ciphertext only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "io.hpp"

namespace pz::crypto {

// The strength byte of the 0x9901 extra field.
enum class AesStrength : std::uint8_t { Aes128 = 1, Aes192 = 2, Aes256 = 3 };

inline constexpr std::size_t kAesVerifierLen = 2;
inline constexpr std::size_t kAesAuthCodeLen = 10;
// The code is checked only once the password has passed its verification
// value, so a mismatch is damage of the data.
inline constexpr const char* kAesAuthFailure = "the file's authentication code does not match";

// Key length in bytes: 16, 24 or 32.
std::size_t aes_key_len(AesStrength s);
// Salt length in bytes: 8, 12 or 16.
std::size_t aes_salt_len(AesStrength s);
// Salt, verifier and authentication code together: what encryption adds to the data.
inline std::size_t aes_overhead(AesStrength s) { return aes_salt_len(s) + kAesVerifierLen + kAesAuthCodeLen; }
// A strength from the extra field's byte, or nothing for an unknown value.
bool aes_strength_from_byte(std::uint8_t b, AesStrength& out);

struct AesKeys {
  AesStrength strength = AesStrength::Aes256;
  std::vector<std::uint8_t> encryption;  // key_len bytes
  std::vector<std::uint8_t> authentication;  // key_len bytes
  std::array<std::uint8_t, kAesVerifierLen> verifier{};
};

// PBKDF2-HMAC-SHA1, 1,000 iterations, 2 * key_len + 2 bytes. `salt` must be
// aes_salt_len(strength) bytes long.
io::Result<AesKeys> derive_aes_keys(std::string_view password, std::span<const std::uint8_t> salt,
                                    AesStrength strength);

// A fresh random salt for `strength`.
io::Result<std::vector<std::uint8_t>> random_aes_salt(AesStrength strength);

// The running state of one entry: the counter-mode keystream and the HMAC over
// the ciphertext. Feed the data in any number of pieces, in order.
class AesCipher {
 public:
  static io::Result<AesCipher> create(const AesKeys& keys);
  AesCipher(AesCipher&&) noexcept;
  AesCipher& operator=(AesCipher&&) noexcept;
  ~AesCipher();

  // Plaintext in, ciphertext out (in place); the ciphertext is authenticated.
  io::Status encrypt(std::span<std::uint8_t> data);
  // Ciphertext in (authenticated first), plaintext out (in place).
  io::Status decrypt(std::span<std::uint8_t> data);
  // The first 10 bytes of the HMAC over all ciphertext fed so far. Call once.
  io::Result<std::array<std::uint8_t, kAesAuthCodeLen>> auth_code();

 private:
  struct State;
  explicit AesCipher(std::unique_ptr<State> s);
  io::Status apply_keystream(std::span<std::uint8_t> data);
  std::unique_ptr<State> s_;
};

// Reads an AES-encrypted entry's data as plaintext. `inner` yields exactly
// the entry's stored bytes after the salt and verifier: ciphertext followed by
// the 10-byte code. At the end of the ciphertext the code is read and compared;
// a mismatch fails with AuthenticationFailed and kAesAuthFailure.
class AesDecryptReader final : public io::Reader {
 public:
  // `ciphertext_len` = stored size - salt - verifier - code.
  AesDecryptReader(io::ReaderBox inner, AesCipher cipher, std::uint64_t ciphertext_len);
  io::Result<std::size_t> read(std::span<std::uint8_t> buf) override;

 private:
  io::Status check_code();
  io::ReaderBox inner_;
  AesCipher cipher_;
  std::uint64_t remaining_;
  bool checked_ = false;
};

// Reads the salt and verifier from `r`, derives the keys and checks the
// verifier. Returns the cipher, or nothing when the verifier does not match
// (a wrong password). I/O errors pass up.
io::Result<std::optional<AesCipher>> open_aes_entry(io::Reader& r, std::string_view password,
                                                      AesStrength strength);

}  // namespace pz::crypto
