#include "zip/writer.hpp"

#include <zlib.h>

#include <algorithm>
#include <ctime>

#include "crypto/winzip_aes.hpp"
#include "zip/signatures.hpp"
#include "zip/writer_codecs.hpp"

namespace pz::zip {
namespace {

constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint16_t kAesExtraId = 0x9901;
constexpr std::uint16_t kAesMethod = 99;
constexpr std::uint16_t kFlagEncrypted = 1 << 0;
constexpr std::uint16_t kFlagUtf8 = 1 << 11;
constexpr std::uint16_t kMadeByUnix = (3 << 8) | 63;
constexpr std::uint32_t kMax32 = 0xFFFFFFFF;

void put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  put16(b, static_cast<std::uint16_t>(v));
  put16(b, static_cast<std::uint16_t>(v >> 16));
}
void put64(std::vector<std::uint8_t>& b, std::uint64_t v) {
  put32(b, static_cast<std::uint32_t>(v));
  put32(b, static_cast<std::uint32_t>(v >> 32));
}
void set32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void set64(std::uint8_t* p, std::uint64_t v) {
  set32(p, static_cast<std::uint32_t>(v));
  set32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

bool is_ascii(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The archive file behind a write buffer that knows its absolute position and
// can patch bytes already written: inside the buffer in place, before it
// straight into the file.
class Output {
 public:
  Output(std::unique_ptr<io::WriteSeek> file, std::size_t capacity) : file_(std::move(file)) {
    buf_.reserve(capacity);
  }

  std::uint64_t position() const { return flushed_ + buf_.size(); }

  io::Status write(std::span<const std::uint8_t> data) {
    if (buf_.size() + data.size() > buf_.capacity()) {
      if (auto r = flush_buffer(); !r) return r;
      if (data.size() >= buf_.capacity()) {
        if (auto r = io::write_all(*file_, data); !r) return r;
        flushed_ += data.size();
        file_end_ = std::max(file_end_, flushed_);
        return {};
      }
    }
    buf_.insert(buf_.end(), data.begin(), data.end());
    return {};
  }

  io::Status patch(std::uint64_t offset, std::span<const std::uint8_t> data) {
    if (offset >= flushed_) {
      std::copy(data.begin(), data.end(), buf_.begin() + static_cast<std::ptrdiff_t>(offset - flushed_));
      return {};
    }
    const std::size_t in_file = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), flushed_ - offset));
    if (auto r = file_->seek(io::SeekFrom::start(offset)); !r) return io::fail(r.error());
    if (auto r = io::write_all(*file_, data.first(in_file)); !r) return r;
    if (auto r = file_->seek(io::SeekFrom::start(flushed_)); !r) return io::fail(r.error());
    if (in_file < data.size()) std::copy(data.begin() + static_cast<std::ptrdiff_t>(in_file), data.end(), buf_.begin());
    return {};
  }

  // Goes back to `offset` (not after the position): what lies after it is
  // written over, and cut off by flush() if nothing comes to cover it.
  io::Status rewind(std::uint64_t offset) {
    if (offset >= flushed_) {
      buf_.resize(static_cast<std::size_t>(offset - flushed_));
      return {};
    }
    buf_.clear();
    if (auto r = file_->seek(io::SeekFrom::start(offset)); !r) return io::fail(r.error());
    flushed_ = offset;
    return {};
  }

  io::Status flush() {
    if (auto r = flush_buffer(); !r) return r;
    if (file_end_ > flushed_) {
      if (auto r = file_->set_len(flushed_); !r) return r;
      file_end_ = flushed_;
    }
    return file_->flush();
  }

 private:
  io::Status flush_buffer() {
    if (buf_.empty()) return {};
    if (auto r = io::write_all(*file_, buf_); !r) return r;
    flushed_ += buf_.size();
    file_end_ = std::max(file_end_, flushed_);
    buf_.clear();
    return {};
  }

  std::unique_ptr<io::WriteSeek> file_;
  std::vector<std::uint8_t> buf_;
  std::uint64_t flushed_ = 0;
  std::uint64_t file_end_ = 0;  // the furthest the file was ever written
};

struct CentralRecord {
  std::string name;
  std::uint16_t version_needed = 20;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;  // as stored: 99 for AES
  DosTime time;
  std::uint32_t crc = 0;
  std::uint64_t packed = 0, size = 0, offset = 0;
  std::uint32_t external = 0;
  std::optional<std::uint16_t> aes_inner_method;
};

void put_aes_extra(std::vector<std::uint8_t>& b, std::uint16_t inner_method) {
  put16(b, kAesExtraId);
  put16(b, 7);
  put16(b, 2);  // AE-2: no CRC, the authentication code alone checks the data
  b.push_back('A');
  b.push_back('E');
  b.push_back(static_cast<std::uint8_t>(crypto::AesStrength::Aes256));
  put16(b, inner_method);
}

}  // namespace

DosTime dos_time_now() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  DosTime t;
  const int year = std::clamp(tm.tm_year + 1900, 1980, 2107);
  t.date = static_cast<std::uint16_t>(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  t.time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (std::min(tm.tm_sec, 59) / 2));
  return t;
}

struct ZipWriter::Impl final : PackedSink {
  Output out;
  WriterSettings settings;
  std::vector<CentralRecord> records;
  bool finished = false;

  // The entry in progress.
  bool open = false;
  CentralRecord cur;
  bool cur_large = false;
  std::uint64_t cur_header_end = 0;  // where the data starts
  std::uint64_t cur_zip64_extra = 0;  // where the local ZIP64 sizes sit, when present
  std::uint32_t crc = 0;
  EntryCompressor* compressor = nullptr;
  std::optional<crypto::AesCipher> aes;

  std::unique_ptr<EntryCompressor> stored, deflate, zstd;

  Impl(std::unique_ptr<io::WriteSeek> file, WriterSettings s)
      : out(std::move(file), s.buffer_capacity), settings(s) {}

  io::Status put(std::span<std::uint8_t> packed) override {
    if (aes) {
      if (auto r = aes->encrypt(packed); !r) return r;
    }
    return out.write(packed);
  }

  EntryCompressor& compressor_for(Method m) {
    switch (m) {
      case Method::Stored:
        if (!stored) stored = make_stored();
        return *stored;
      case Method::Zstd:
        if (!zstd) zstd = make_zstd();
        return *zstd;
      case Method::Deflate:
        break;
    }
    if (!deflate)
      deflate = settings.deflate == DeflateEngine::Libdeflate ? make_libdeflate(settings.libdeflate_whole_limit)
                                                              : make_zlib_deflate();
    return *deflate;
  }

  // How an entry's data arrives: none (a folder), raw through write() and
  // the compressor, packed pieces that the writer encrypts when it must, or
  // packed and already encrypted.
  enum class Feed { Folder, Raw, Packed, Sealed };

  io::Status start(const std::string& name, const EntryOptions& o, Feed feed) {
    const bool is_dir = feed == Feed::Folder;
    if (finished) return io::fail(io::ErrorKind::InvalidInput, "the ZIP archive is already finished");
    if (auto r = end_entry(); !r) return r;
    if (name.size() > 0xFFFF)
      return io::fail(io::Error(io::ErrorKind::InvalidInput, "file name too long for ZIP").with_subject(name));

    const bool encrypted = !is_dir && o.password && !o.password->empty();
    const Method method = is_dir ? Method::Stored : o.method;
    cur = CentralRecord{};
    cur.name = name;
    cur.time = o.time;
    cur.offset = out.position();
    cur.flags = is_ascii(name) ? 0 : kFlagUtf8;
    cur.method = static_cast<std::uint16_t>(method);
    std::uint16_t needed = is_dir || method == Method::Deflate ? 20 : 10;
    if (method == Method::Zstd) needed = 63;
    cur_large = !is_dir && o.large_file;
    if (cur_large) needed = std::max<std::uint16_t>(needed, 45);
    if (encrypted) {
      cur.flags |= kFlagEncrypted;
      cur.aes_inner_method = cur.method;
      cur.method = kAesMethod;
      needed = std::max<std::uint16_t>(needed, 51);
    }
    cur.version_needed = needed;
    const std::uint32_t default_mode = is_dir ? 0040755 : 0100644;
    cur.external = (o.unix_mode.value_or(default_mode) << 16) | (is_dir ? 0x10 : 0);

    std::vector<std::uint8_t> h;
    h.reserve(30 + name.size() + 32);
    put32(h, kLocalHeaderSig);
    put16(h, cur.version_needed);
    put16(h, cur.flags);
    put16(h, cur.method);
    put16(h, cur.time.time);
    put16(h, cur.time.date);
    put32(h, 0);  // CRC-32, sizes: filled in after the data
    put32(h, cur_large ? kMax32 : 0);
    put32(h, cur_large ? kMax32 : 0);
    put16(h, static_cast<std::uint16_t>(name.size()));
    const std::uint16_t extra_len = static_cast<std::uint16_t>((cur_large ? 20 : 0) + (encrypted ? 11 : 0));
    put16(h, extra_len);
    h.insert(h.end(), name.begin(), name.end());
    if (cur_large) {
      cur_zip64_extra = cur.offset + h.size() + 4;
      put16(h, kZip64ExtraId);
      put16(h, 16);
      put64(h, 0);
      put64(h, 0);
    }
    if (encrypted) put_aes_extra(h, *cur.aes_inner_method);
    if (auto r = out.write(h); !r) return r;
    cur_header_end = out.position();
    crc = 0;
    open = true;

    if (encrypted && feed != Feed::Sealed) {
      auto salt = crypto::random_aes_salt(crypto::AesStrength::Aes256);
      if (!salt) return io::fail(salt.error());
      auto keys = crypto::derive_aes_keys(*o.password, *salt, crypto::AesStrength::Aes256);
      if (!keys) return io::fail(keys.error());
      auto cipher = crypto::AesCipher::create(*keys);
      if (!cipher) return io::fail(cipher.error());
      if (auto r = out.write(*salt); !r) return r;
      if (auto r = out.write(keys->verifier); !r) return r;
      aes.emplace(std::move(*cipher));
    }
    if (feed != Feed::Raw) {
      compressor = nullptr;
      return {};
    }
    compressor = &compressor_for(method);
    return compressor->reset(o.level);
  }

  io::Status write(std::span<const std::uint8_t> data) {
    if (!open || !compressor) return io::fail(io::ErrorKind::InvalidInput, "no ZIP file entry in progress");
    if (data.empty()) return {};
    cur.size += data.size();
    crc = static_cast<std::uint32_t>(::crc32_z(crc, data.data(), data.size()));
    return compressor->write(data, *this);
  }

  io::Status write_packed(std::span<std::uint8_t> packed, std::uint32_t piece_crc, std::uint64_t piece_size) {
    if (!open || compressor) return io::fail(io::ErrorKind::InvalidInput, "no packed ZIP file entry in progress");
    crc = static_cast<std::uint32_t>(::crc32_combine64(crc, piece_crc, static_cast<z_off64_t>(piece_size)));
    cur.size += piece_size;
    return put(packed);
  }

  io::Status write_sealed(std::span<const std::uint8_t> stored, std::uint32_t entry_crc, std::uint64_t size) {
    crc = entry_crc;
    cur.size = size;
    return out.write(stored);
  }

  io::Status end_entry() {
    if (!open) return {};
    open = false;
    if (compressor) {
      if (auto r = compressor->finish(*this); !r) return r;
      compressor = nullptr;
    }
    if (aes) {
      auto code = aes->auth_code();
      aes.reset();
      if (!code) return io::fail(code.error());
      if (auto r = out.write(*code); !r) return r;
    }
    cur.packed = out.position() - cur_header_end;
    cur.crc = cur.aes_inner_method ? 0 : crc;

    std::uint8_t fields[12];
    set32(fields, cur.crc);
    if (cur_large) {
      set32(fields + 4, kMax32);
      set32(fields + 8, kMax32);
      std::uint8_t sizes[16];
      set64(sizes, cur.size);
      set64(sizes + 8, cur.packed);
      if (auto r = out.patch(cur_zip64_extra, sizes); !r) return r;
    } else {
      if (cur.size >= kMax32 || cur.packed >= kMax32)
        return io::fail(io::ErrorKind::InvalidInput, "Large file option has not been set");
      set32(fields + 4, static_cast<std::uint32_t>(cur.packed));
      set32(fields + 8, static_cast<std::uint32_t>(cur.size));
    }
    if (auto r = out.patch(cur.offset + 14, fields); !r) return r;
    records.push_back(std::move(cur));
    return {};
  }

  io::Status discard() {
    if (!open || !compressor) return io::fail(io::ErrorKind::InvalidInput, "no ZIP file entry in progress");
    open = false;
    compressor = nullptr;  // reset when the next entry starts
    aes.reset();
    return out.rewind(cur.offset);
  }

  void put_central(std::vector<std::uint8_t>& b, const CentralRecord& e) const {
    const std::uint64_t limit = std::min<std::uint64_t>(settings.zip64_threshold, kMax32);
    const bool big_size = e.size >= kMax32, big_packed = e.packed >= kMax32, big_offset = e.offset >= limit;
    const std::uint16_t zip64_len = static_cast<std::uint16_t>(8 * (big_size + big_packed + big_offset));
    std::uint16_t needed = e.version_needed;
    if (zip64_len) needed = std::max<std::uint16_t>(needed, 45);
    put32(b, kCentralHeaderSig);
    put16(b, kMadeByUnix);
    put16(b, needed);
    put16(b, e.flags);
    put16(b, e.method);
    put16(b, e.time.time);
    put16(b, e.time.date);
    put32(b, e.crc);
    put32(b, big_packed ? kMax32 : static_cast<std::uint32_t>(e.packed));
    put32(b, big_size ? kMax32 : static_cast<std::uint32_t>(e.size));
    put16(b, static_cast<std::uint16_t>(e.name.size()));
    put16(b, static_cast<std::uint16_t>((zip64_len ? 4 + zip64_len : 0) + (e.aes_inner_method ? 11 : 0)));
    put16(b, 0);  // comment
    put16(b, 0);  // disk
    put16(b, 0);  // internal attributes
    put32(b, e.external);
    put32(b, big_offset ? kMax32 : static_cast<std::uint32_t>(e.offset));
    b.insert(b.end(), e.name.begin(), e.name.end());
    if (zip64_len) {
      put16(b, kZip64ExtraId);
      put16(b, zip64_len);
      if (big_size) put64(b, e.size);
      if (big_packed) put64(b, e.packed);
      if (big_offset) put64(b, e.offset);
    }
    if (e.aes_inner_method) put_aes_extra(b, *e.aes_inner_method);
  }

  io::Status finish() {
    if (finished) return {};
    if (auto r = end_entry(); !r) return r;
    finished = true;
    const std::uint64_t cd_offset = out.position();
    std::vector<std::uint8_t> b;
    for (const auto& e : records) {
      put_central(b, e);
      if (b.size() >= (1u << 16)) {
        if (auto r = out.write(b); !r) return r;
        b.clear();
      }
    }
    if (auto r = out.write(b); !r) return r;
    b.clear();
    const std::uint64_t cd_end = out.position();
    const std::uint64_t cd_size = cd_end - cd_offset;
    const std::uint64_t count = records.size();
    const std::uint64_t limit = std::min<std::uint64_t>(settings.zip64_threshold, kMax32);
    const bool zip64 = count >= 0xFFFF || cd_offset >= limit || cd_size >= limit;
    if (zip64) {
      put32(b, kZip64EndOfCentralSig);
      put64(b, 44);
      put16(b, kMadeByUnix);
      put16(b, 45);
      put32(b, 0);
      put32(b, 0);
      put64(b, count);
      put64(b, count);
      put64(b, cd_size);
      put64(b, cd_offset);
      put32(b, kZip64LocatorSig);
      put32(b, 0);
      put64(b, cd_end);
      put32(b, 1);
    }
    const std::uint16_t count16 = count >= 0xFFFF ? 0xFFFF : static_cast<std::uint16_t>(count);
    put32(b, kEndOfCentralSig);
    put16(b, 0);
    put16(b, 0);
    put16(b, count16);
    put16(b, count16);
    put32(b, cd_size >= limit ? kMax32 : static_cast<std::uint32_t>(cd_size));
    put32(b, cd_offset >= limit ? kMax32 : static_cast<std::uint32_t>(cd_offset));
    put16(b, 0);
    if (auto r = out.write(b); !r) return r;
    return out.flush();
  }
};

ZipWriter::ZipWriter(std::unique_ptr<io::WriteSeek> out, WriterSettings settings)
    : impl_(std::make_unique<Impl>(std::move(out), settings)) {}
ZipWriter::~ZipWriter() = default;

io::Status ZipWriter::start_file(const std::string& name, const EntryOptions& options) {
  return impl_->start(name, options, Impl::Feed::Raw);
}

io::Result<std::size_t> ZipWriter::write(std::span<const std::uint8_t> data) {
  if (auto r = impl_->write(data); !r) return io::fail(r.error());
  return data.size();
}

io::Status ZipWriter::discard_file() { return impl_->discard(); }

io::Status ZipWriter::add_packed_file(const std::string& name, const EntryOptions& options, std::uint32_t crc,
                                      std::uint64_t size, std::span<const std::uint8_t> stored) {
  if (auto r = impl_->start(name, options, Impl::Feed::Sealed); !r) return r;
  if (auto r = impl_->write_sealed(stored, crc, size); !r) return r;
  return impl_->end_entry();
}

io::Status ZipWriter::start_packed_file(const std::string& name, const EntryOptions& options) {
  return impl_->start(name, options, Impl::Feed::Packed);
}

io::Status ZipWriter::write_packed(std::span<std::uint8_t> packed, std::uint32_t crc, std::uint64_t size) {
  return impl_->write_packed(packed, crc, size);
}

io::Status ZipWriter::add_directory(const std::string& name, const EntryOptions& options) {
  if (auto r = impl_->start(name, options, Impl::Feed::Folder); !r) return r;
  return impl_->end_entry();
}

io::Status ZipWriter::finish() { return impl_->finish(); }

std::uint64_t ZipWriter::entry_count() const { return impl_->records.size(); }

io::Result<std::vector<std::uint8_t>> aes_seal(std::span<std::uint8_t> packed, const std::string& password) {
  constexpr auto strength = crypto::AesStrength::Aes256;
  auto salt = crypto::random_aes_salt(strength);
  if (!salt) return io::fail(salt.error());
  auto keys = crypto::derive_aes_keys(password, *salt, strength);
  if (!keys) return io::fail(keys.error());
  auto cipher = crypto::AesCipher::create(*keys);
  if (!cipher) return io::fail(cipher.error());
  if (auto r = cipher->encrypt(packed); !r) return io::fail(r.error());
  auto code = cipher->auth_code();
  if (!code) return io::fail(code.error());
  std::vector<std::uint8_t> sealed;
  sealed.reserve(salt->size() + keys->verifier.size() + packed.size() + code->size());
  sealed.insert(sealed.end(), salt->begin(), salt->end());
  sealed.insert(sealed.end(), keys->verifier.begin(), keys->verifier.end());
  sealed.insert(sealed.end(), packed.begin(), packed.end());
  sealed.insert(sealed.end(), code->begin(), code->end());
  return sealed;
}

}  // namespace pz::zip
