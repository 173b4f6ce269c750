// Compressing a list of items into a ZIP archive with the engine's ZIP writer.
#include <sys/stat.h>

#include "write.hpp"
#include "zip/writer.hpp"
#include "zip/zip_paths.hpp"

namespace pz::zip {
namespace {

constexpr std::size_t kWriteBuffer = 1 << 20;
constexpr std::size_t kReadBuffer = 1 << 20;
constexpr std::size_t kPiece = 8192;

// The permission bits of `path` (following links), or nothing when they cannot be read.
std::optional<std::uint32_t> permission_bits(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint32_t>(st.st_mode) & 0777;
}

CoreStatus copy_file_into(ZipWriter& zip, const Item& item, const JobRef& job) {
  auto file = io::File::open_read(item.path);
  if (!file) return fail(CoreError::from_io(file.error()));
  Counting input(std::make_unique<io::BufReader>(std::make_unique<io::File>(std::move(*file)), kReadBuffer), job);
  std::vector<std::uint8_t> piece(kPiece);
  for (;;) {
    auto n = io::read_some(input, piece);
    if (!n) return fail(CoreError::from_io(n.error()));
    if (*n == 0) return {};
    if (auto r = io::write_all(zip, std::span(piece).first(*n)); !r) return fail(CoreError::from_io(r.error()));
  }
}

}  // namespace

CoreStatus write_archive(const std::filesystem::path& partial_path, const CompressOptions& options,
                         const std::vector<Item>& items, const JobRef& job) {
  auto file = io::File::create(partial_path);
  if (!file) return fail(CoreError::from_io(file.error()));
  ZipWriter zip(std::make_unique<io::File>(std::move(*file)), WriterSettings{.buffer_capacity = kWriteBuffer});

  const std::uint32_t c = write::clamped_level(options.level);
  const bool encrypt = options.password && !options.password->empty();
  for (const Item& item : items) {
    if (auto r = check_cancel(*job); !r) return fail(CoreError::from_io(r.error()));
    job->set_current(item.name);
    EntryOptions entry;
    entry.method = options.zip_zstd ? Method::Zstd : Method::Deflate;
    entry.level = options.zip_zstd ? write::zstd_level(c) : static_cast<int>(c);
    entry.time = dos_time_now();
    entry.large_file = item.size > kLargeFileThreshold;
    const auto bits = permission_bits(item.path);
    if (encrypt) entry.password = options.password;
    if (item.is_dir) {
      entry.unix_mode = bits ? (0040000 | *bits) : 0040755;
      if (auto r = zip.add_directory(item.name + "/", entry); !r) return fail(CoreError::from_io(r.error()));
      continue;
    }
    if (bits) entry.unix_mode = 0100000 | *bits;
    if (auto r = zip.start_file(item.name, entry); !r) return fail(CoreError::from_io(r.error()));
    if (auto r = copy_file_into(zip, item, job); !r) return r;
  }
  if (auto r = zip.finish(); !r) return fail(CoreError::from_io(r.error()));
  return {};
}

}  // namespace pz::zip
