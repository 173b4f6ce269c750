// Compressing a list of items into a ZIP archive with the engine's ZIP writer.
// Entries are compressed on every requested thread and written in the
// items' order; a file larger than one piece is compressed in independent
// pieces (Deflate pieces that join into one stream, or one Zstandard frame
// per piece) so that a large file keeps every thread busy and no piece of
// work holds more than a piece of data.
#include <libdeflate.h>
#include <sys/stat.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <deque>

#include "codec/deflate_pieces.hpp"
#include "ordered_work.hpp"
#include "write.hpp"
#include "zip/writer.hpp"
#include "zip/zip_format.hpp"

namespace pz::zip {
namespace {

constexpr std::size_t kWriteBuffer = 1 << 20;
// Files up to this size are one piece of work, larger ones are cut into
// pieces of this size. Zstandard keeps longer matches, so its pieces are larger.
constexpr std::uint64_t kDeflatePiece = 1 << 20;
constexpr std::uint64_t kZstdPiece = 4 << 20;
// Pieces of work held at once, per thread.
constexpr std::size_t kWindowPerThread = 4;

// What one piece of work hands to the writing thread.
struct Packed {
  CoreStatus status;
  ByteBuffer bytes;  // packed data (sealed when the entry is whole and encrypted)
  std::uint32_t crc = 0;
  std::uint64_t size = 0;  // uncompressed bytes
  std::optional<std::uint32_t> bits;  // the permission bits, when they could be read
};

struct Plan {
  Method method;
  int level;
  std::optional<std::string> password;
  std::uint64_t piece;
};

// The permission bits of a file or folder (following links).
std::optional<std::uint32_t> bits_of(const struct stat& st) { return static_cast<std::uint32_t>(st.st_mode) & 0777; }

io::Status compress_into(const Plan& plan, std::span<const std::uint8_t> data, bool last,
                         ByteBuffer& out) {
  if (plan.method == Method::Zstd) {
    thread_local std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(nullptr, ZSTD_freeCCtx);
    if (!cctx) cctx.reset(ZSTD_createCCtx());
    if (!cctx) return io::fail(io::ErrorKind::Other, "Zstandard: set-up failed");
    ZSTD_CCtx_reset(cctx.get(), ZSTD_reset_session_and_parameters);
    std::size_t rc = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, plan.level);
    if (!ZSTD_isError(rc)) {
      out.resize(ZSTD_compressBound(data.size()));
      rc = ZSTD_compress2(cctx.get(), out.data(), out.size(), data.data(), data.size());
    }
    if (ZSTD_isError(rc)) return io::fail(io::ErrorKind::Other, std::string("Zstandard: ") + ZSTD_getErrorName(rc));
    out.resize(rc);
    return {};
  }
  thread_local std::unique_ptr<codec::DeflatePieceCompressor> deflater;
  if (!deflater || deflater->level() != plan.level) deflater = std::make_unique<codec::DeflatePieceCompressor>(plan.level);
  return deflater->compress(data, last, out);
}

// Reads `length` bytes at `offset` of the file (fewer when it has shrunk);
// with `to_end`, everything from `offset` to the end of the file.
CoreResult<ByteBuffer> read_range(const Item& item, std::uint64_t offset, std::uint64_t length,
                                                 bool to_end, std::optional<std::uint32_t>& bits, const JobRef& job) {
  auto file = io::File::open_read(item.path);
  if (!file) return fail(CoreError::from_io(file.error()));
  struct stat st{};
  if (::fstat(file->fd(), &st) == 0) {
    if (offset == 0) bits = bits_of(st);
    // A file that has shrunk since it was listed: no buffer for what is gone.
    const auto now = static_cast<std::uint64_t>(st.st_size);
    if (S_ISREG(st.st_mode)) length = std::min(length, now > offset ? now - offset : 0);
  }
  if (offset != 0) {
    if (auto r = file->seek(io::SeekFrom::start(offset)); !r) return fail(CoreError::from_io(r.error()));
  }
  Counting input(std::make_unique<io::File>(std::move(*file)), job);
  ByteBuffer data(static_cast<std::size_t>(length));
  auto n = io::read_full(input, data);
  if (!n) return fail(CoreError::from_io(n.error()));
  data.resize(*n);
  // A file that has grown since it was listed is read to its end.
  if (to_end && *n == length) {
    std::uint8_t more[16 * 1024];
    for (;;) {
      auto got = io::read_some(input, more);
      if (!got) return fail(CoreError::from_io(got.error()));
      if (*got == 0) break;
      const std::size_t had = data.size();
      data.resize(had + *got);
      std::memcpy(data.data() + had, more, *got);
    }
  }
  return data;
}

Packed pack_folder(const Item& item) {
  Packed p;
  struct stat st{};
  if (::stat(item.path.c_str(), &st) == 0) p.bits = bits_of(st);
  return p;
}

// Piece `index` of `pieces` of a file; one piece is the whole file.
Packed pack_piece(const Item& item, std::uint64_t index, std::uint64_t pieces, const Plan& plan, const JobRef& job) {
  Packed p;
  const std::uint64_t offset = index * plan.piece;
  const bool whole = pieces == 1;
  auto data = read_range(item, offset, whole ? item.size : std::min(plan.piece, item.size - offset), whole, p.bits, job);
  if (!data) {
    p.status = fail(data.error());
    return p;
  }
  p.size = data->size();
  p.crc = libdeflate_crc32(0, data->data(), data->size());
  if (auto r = compress_into(plan, *data, index + 1 == pieces, p.bytes); !r) {
    p.status = fail(CoreError::from_io(r.error()));
    return p;
  }
  if (whole && plan.password) {
    auto sealed = aes_seal(p.bytes, *plan.password);
    if (!sealed) {
      p.status = fail(CoreError::from_io(sealed.error()));
      return p;
    }
    p.bytes.resize(sealed->size());
    std::memcpy(p.bytes.data(), sealed->data(), sealed->size());
  }
  return p;
}

// One piece of work in the order of writing.
struct Step {
  const Item* item;
  std::uint64_t index, pieces;
};

}  // namespace

CoreStatus ZipFormat::write(io::File output, const CompressOptions& options, const std::vector<Item>& items,
                            const JobRef& job) const {
  ZipWriter zip(std::make_unique<io::File>(std::move(output)), WriterSettings{.buffer_capacity = kWriteBuffer});

  const std::uint32_t c = write::clamped_level(options.level);
  Plan plan;
  plan.method = options.zip_zstd ? Method::Zstd : Method::Deflate;
  plan.level = options.zip_zstd ? write::zstd_level(c) : static_cast<int>(c);
  if (options.password && !options.password->empty()) plan.password = options.password;
  plan.piece = options.zip_zstd ? kZstdPiece : kDeflatePiece;

  const unsigned threads = write::requested_threads(options.threads);
  OrderedWork<Packed> work(threads, kWindowPerThread * threads);
  std::deque<Step> steps;

  const auto write_next = [&]() -> CoreStatus {
    const Step step = steps.front();
    steps.pop_front();
    auto taken = work.take();
    if (!taken) return fail(CoreError::from_io(taken.error()));
    Packed& p = *taken;
    if (!p.status) return p.status;
    if (auto r = check_cancel(*job); !r) return fail(CoreError::from_io(r.error()));
    const Item& item = *step.item;
    if (step.index > 0) {
      if (auto r = zip.write_packed(p.bytes, p.crc, p.size); !r) return fail(CoreError::from_io(r.error()));
      return {};
    }
    job->set_current(item.name);
    EntryOptions entry;
    entry.method = plan.method;
    entry.level = plan.level;
    entry.time = dos_time_now();
    entry.large_file = item.size > kLargeFileThreshold;
    entry.password = plan.password;
    io::Status written;
    if (item.is_dir) {
      entry.unix_mode = p.bits ? (0040000 | *p.bits) : 0040755;
      written = zip.add_directory(item.name + "/", entry);
    } else {
      if (p.bits) entry.unix_mode = 0100000 | *p.bits;
      if (step.pieces == 1) {
        written = zip.add_packed_file(item.name, entry, p.crc, p.size, p.bytes);
      } else if (written = zip.start_packed_file(item.name, entry); written) {
        written = zip.write_packed(p.bytes, p.crc, p.size);
      }
    }
    if (!written) return fail(CoreError::from_io(written.error()));
    return {};
  };

  for (const Item& item : items) {
    if (auto r = check_cancel(*job); !r) return fail(CoreError::from_io(r.error()));
    const std::uint64_t pieces = item.is_dir || item.size <= plan.piece ? 1 : (item.size + plan.piece - 1) / plan.piece;
    for (std::uint64_t index = 0; index < pieces; ++index) {
      while (!work.has_room()) {
        if (auto r = write_next(); !r) return r;
      }
      if (item.is_dir) {
        work.submit([&item] { return pack_folder(item); });
      } else {
        work.submit([&item, index, pieces, &plan, &job] { return pack_piece(item, index, pieces, plan, job); });
      }
      steps.push_back({&item, index, pieces});
    }
  }
  while (!work.empty()) {
    if (auto r = write_next(); !r) return r;
  }
  if (auto r = zip.finish(); !r) return fail(CoreError::from_io(r.error()));
  return {};
}

}  // namespace pz::zip
