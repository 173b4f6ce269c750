#include "rar/full_names.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "crypto/sevenz_aes.hpp"
#include "rar/raw_blocks.hpp"
#include "rar/wide_text.hpp"
#include "utf8.hpp"

namespace pz::rar {

namespace {

using namespace raw;

// A self-extracting archive's program before the archive: as far as the
// library looks for the signature.
constexpr std::uint64_t kSearchMax = 4u << 20;
constexpr std::size_t kSearchStep = 1u << 20;
constexpr std::uint8_t kHostWindows5 = 0;

// The first "Rar!" signature in the first kSearchMax bytes: where the
// blocks begin, and whether they are RAR 5 ones.
struct Start {
  std::uint64_t blocks = 0;
  bool rar5 = false;
};

io::Result<std::optional<Start>> find_start(io::ReadSeek& input, std::uint64_t len) {
  const std::uint64_t end = std::min(len, kSearchMax + kSignature5.size());
  for (std::uint64_t at = 0; at < end; at += kSearchStep) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kSearchStep + kSignature5.size(), end - at));
    auto bytes = bytes_at(input, at, n);
    if (!bytes) return io::fail(bytes.error());
    for (std::size_t i = 0; i + kSignature4.size() <= bytes->size(); ++i) {
      const std::span<const std::uint8_t> rest = std::span(*bytes).subspan(i);
      if (std::memcmp(rest.data(), kSignature4.data(), kSignature4.size() - 1) != 0) continue;
      if (rest[kSignature4.size() - 1] == 0) return Start{at + i + kSignature4.size(), false};
      if (rest.size() >= kSignature5.size() && std::memcmp(rest.data(), kSignature5.data(), kSignature5.size()) == 0)
        return Start{at + i + kSignature5.size(), true};
    }
  }
  return std::nullopt;
}

// A RAR 1.5-4 Unicode name as the library decodes it: an 8-bit name, a zero
// byte, then the wide name coded against it. Each code takes two bits of a
// flag byte: 0 a low byte alone, 1 a low byte with the name's high byte, 2
// both bytes, 3 a run copied from the 8-bit name (with a correction when its
// length byte has bit 7 set). Copied bytes keep the library's sign extension.
std::wstring decode_packed_name(std::span<const std::uint8_t> narrow, std::span<const std::uint8_t> coded) {
  std::wstring out;
  std::size_t at = 0;
  if (coded.empty()) return out;
  const std::uint32_t high = static_cast<std::uint32_t>(coded[at++]) << 8;
  std::uint8_t flags = 0;
  int flag_bits = 0;
  while (at < coded.size()) {
    if (flag_bits == 0) {
      flags = coded[at++];
      flag_bits = 8;
      if (at >= coded.size()) break;
    }
    switch (flags >> 6) {
      case 0: out += static_cast<wchar_t>(coded[at++]); break;
      case 1: out += static_cast<wchar_t>(coded[at++] + high); break;
      case 2:
        if (at + 1 >= coded.size()) return out;
        out += static_cast<wchar_t>(coded[at] | (coded[at + 1] << 8));
        at += 2;
        break;
      case 3: {
        std::uint8_t length = coded[at++];
        if (length & 0x80) {
          if (at >= coded.size()) return out;
          const std::uint8_t correction = coded[at++];
          for (int n = (length & 0x7F) + 2; n > 0 && out.size() < narrow.size(); --n)
            out += static_cast<wchar_t>(((narrow[out.size()] + correction) & 0xFF) + high);
        } else {
          for (int n = length + 2; n > 0 && out.size() < narrow.size(); --n)
            out += static_cast<wchar_t>(static_cast<signed char>(narrow[out.size()]));
        }
        break;
      }
    }
    flags = static_cast<std::uint8_t>(flags << 2);
    flag_bits -= 2;
  }
  return out;
}

void replace_all(std::string& text, char from, char to) { std::ranges::replace(text, from, to); }

// The name field of a RAR 1.5-4 file header as the library reads it, with
// "/" for its "\" separators.
std::string old_name(std::span<const std::uint8_t> field, bool unicode) {
  const auto zero = std::ranges::find(field, std::uint8_t{0});
  std::string out;
  if (unicode && zero != field.end()) {
    const auto split = static_cast<std::size_t>(zero - field.begin());
    out = utf8_from_wide(decode_packed_name(field.first(split), field.subspan(split + 1)));
  } else {
    out = lossy_utf8(std::string_view(reinterpret_cast<const char*>(field.data()), field.size()));
  }
  replace_all(out, '\\', '/');
  return out;
}

}  // namespace

io::Status FullNames::open(const std::string& volume) {
  volume_ = volume;
  file_.reset();
  header_key_.reset();
  unreadable_ = true;
  passed_[0] = passed_[1] = 0;
  auto file = io::File::open_read(volume);
  if (!file) return io::fail(file.error());
  auto len = file->size();
  if (!len) return io::fail(len.error());
  auto start = find_start(*file, *len);
  if (!start) return io::fail(start.error());
  if (!*start) return {};
  file_ = std::move(*file);
  len_ = *len;
  next_ = (*start)->blocks;
  rar5_ = (*start)->rar5;
  unreadable_ = false;
  return {};
}

io::Result<std::optional<FullNames::Found>> FullNames::next_file() {
  io::File& in = *file_;
  auto give_up = [this]() -> io::Result<std::optional<Found>> {
    unreadable_ = true;
    return std::nullopt;
  };
  for (;;) {
    if (next_ >= len_) return std::nullopt;
    const std::uint64_t left = len_ - next_;
    if (rar5_) {
      auto block = header5();
      if (!block) return io::fail(block.error());
      if (!*block) return give_up();
      const std::span<const std::uint8_t> header((*block)->header);
      if (crc32_of(header.subspan(4)) != le32(header, 0)) return give_up();
      std::size_t p = 4;
      if (!vint(header, p)) return give_up();
      const std::span<const std::uint8_t> body = header.subspan(p);
      p = 0;
      const auto type = vint(body, p), flags = vint(body, p);
      if (!type || !flags) return give_up();
      if (*flags & kHasExtra5)
        if (!vint(body, p)) return give_up();
      std::uint64_t data = 0;
      if (*flags & kHasData5) {
        const auto d = vint(body, p);
        if (!d) return give_up();
        data = *d;
      }
      if ((*block)->size > left || data > left - (*block)->size) return give_up();
      next_ += (*block)->size + data;
      if (*type == kCryptHead5) {
        auto keyed = header_key_ ? io::Result<bool>(false) : take_header_key(body, p);
        if (!keyed) return io::fail(keyed.error());
        if (!*keyed) return give_up();
        continue;
      }
      if (*type == kEndHead5) return std::nullopt;
      if (*type != kFileHead5) continue;
      const auto file_flags = vint(body, p);
      if (!file_flags || !vint(body, p) || !vint(body, p)) return give_up();  // sizes, attributes
      p += ((*file_flags & 0x02) ? 4 : 0) + ((*file_flags & 0x04) ? 4 : 0);  // time, CRC-32
      std::optional<std::uint64_t> host, name_size;
      if (p > body.size() || !vint(body, p) || !(host = vint(body, p)) || !(name_size = vint(body, p)) ||
          *name_size > body.size() - p)
        return give_up();
      const auto field = body.subspan(p, static_cast<std::size_t>(*name_size));
      std::string name = lossy_utf8(std::string_view(reinterpret_cast<const char*>(field.data()), field.size()));
      // A "\" in a name made on Windows is no separator.
      if (*host == kHostWindows5) replace_all(name, '\\', '_');
      return Found{(*flags & kSplitBefore5) != 0, std::move(name)};
    }

    if (left < kBlockHead) return give_up();
    auto head = bytes_at(in, next_, kBlockHead);
    if (!head) return io::fail(head.error());
    const std::uint8_t type = (*head)[2];
    const std::uint16_t flags = le16(*head, 3), size = le16(*head, 5);
    if (size < kBlockHead || size > left) return give_up();
    auto bytes = bytes_at(in, next_, size);
    if (!bytes) return io::fail(bytes.error());
    const std::span<const std::uint8_t> block(*bytes);
    const bool file = type == kTypeFile || type == kTypeService;
    const std::size_t fields = kFileFields + ((flags & kFileLarge) ? 8 : 0);
    std::uint64_t data = 0;
    if (file) {
      if (size < fields) return give_up();
      data = le32(block, kBlockHead);
      if (flags & kFileLarge) data |= static_cast<std::uint64_t>(le32(block, kFileFields)) << 32;
    } else if (type == kTypeOldService || type == kTypeProtect || (flags & kLongBlock)) {
      if (size < kBlockHead + 4) return give_up();
      data = le32(block, kBlockHead);
    }
    if (type == kTypeMain && (flags & kMainEncrypted)) return give_up();
    if (data > left - size) return give_up();
    next_ += size + data;
    if (type == kTypeEnd) return std::nullopt;
    if (type != kTypeFile) continue;
    const std::size_t name_size = le16(block, kFileNameSize);
    if (name_size > size - fields) return give_up();
    return Found{(flags & kFileSplitBefore) != 0,
                 old_name(block.subspan(fields, name_size), (flags & kFileUnicode) != 0)};
  }
}

io::Result<std::optional<FullNames::Block5>> FullNames::header5() {
  io::File& in = *file_;
  const std::uint64_t left = len_ - next_;
  std::size_t at = 4;  // the header's size follows its CRC-32
  if (!header_key_) {
    if (left < 4 + 1) return std::nullopt;
    auto head = bytes_at(in, next_, static_cast<std::size_t>(std::min<std::uint64_t>(left, 4 + kSizeBytes5)));
    if (!head) return io::fail(head.error());
    const auto size = vint(std::span(*head), at);
    if (!size || *size == 0 || *size > kHeaderMax5 || *size > left - at) return std::nullopt;
    auto whole = bytes_at(in, next_, static_cast<std::size_t>(at + *size));
    if (!whole) return io::fail(whole.error());
    return Block5{std::move(*whole), at + *size};
  }
  // An IV, then the header encrypted in whole AES blocks.
  constexpr std::size_t kAesBlock = crypto::kSevenZAesBlock;
  if (left < 2 * kAesBlock) return std::nullopt;
  auto start = bytes_at(in, next_, 2 * kAesBlock);
  if (!start) return io::fail(start.error());
  crypto::SevenZAesIv iv{};
  std::copy_n(start->begin(), kAesBlock, iv.begin());
  auto decrypted = [&](std::span<std::uint8_t> bytes) -> io::Status {
    auto cipher = crypto::AesCbc::create(*header_key_, iv, crypto::AesCbc::Direction::Decrypt);
    if (!cipher) return io::fail(cipher.error());
    return cipher->process(bytes);
  };
  const std::span<std::uint8_t> first = std::span(*start).subspan(kAesBlock);
  if (auto d = decrypted(first); !d) return io::fail(d.error());
  const auto size = vint(first.first(4 + kSizeBytes5), at);
  if (!size || *size == 0 || *size > kHeaderMax5) return std::nullopt;
  const std::uint64_t whole = at + *size;
  const std::uint64_t padded = (whole + kAesBlock - 1) / kAesBlock * kAesBlock;
  if (padded > left - kAesBlock) return std::nullopt;
  auto header = bytes_at(in, next_ + kAesBlock, static_cast<std::size_t>(padded));
  if (!header) return io::fail(header.error());
  if (auto d = decrypted(*header); !d) return io::fail(d.error());
  header->resize(static_cast<std::size_t>(whole));
  return Block5{std::move(*header), kAesBlock + padded};
}

io::Result<bool> FullNames::take_header_key(std::span<const std::uint8_t> body, std::size_t at) {
  constexpr std::uint64_t kAes256 = 0;
  constexpr unsigned kMaxKdfPower = 24;
  constexpr std::size_t kSaltSize = 16;
  const auto version = vint(body, at);
  if (!version || *version != kAes256 || !vint(body, at)) return false;  // and the flags
  if (at >= body.size() || body[at] > kMaxKdfPower || body.size() - at - 1 < kSaltSize) return false;
  if (password_.empty()) return false;
  const unsigned power = body[at];
  const auto salt = body.subspan(at + 1, kSaltSize);
  std::array<std::uint8_t, 32> key{};
  if (PKCS5_PBKDF2_HMAC(password_.data(), static_cast<int>(password_.size()), salt.data(),
                        static_cast<int>(salt.size()), 1 << power, EVP_sha256(), static_cast<int>(key.size()),
                        key.data()) != 1)
    return io::fail(io::Error(io::ErrorKind::Other, "RAR header key derivation failed"));
  header_key_ = key;
  return true;
}

io::Result<std::optional<std::string>> FullNames::name(const std::string& volume, bool continued,
                                                       std::size_t ordinal) {
  const int kind = continued ? 1 : 0;
  if (volume != volume_ || passed_[kind] > ordinal)
    if (auto o = open(volume); !o) return io::fail(o.error());
  while (!unreadable_) {
    auto found = next_file();
    if (!found) return io::fail(found.error());
    if (!*found) return std::nullopt;
    const int found_kind = (*found)->split_before ? 1 : 0;
    if (passed_[found_kind]++ == ordinal && found_kind == kind) return std::move((*found)->name);
  }
  return std::nullopt;
}

}  // namespace pz::rar
