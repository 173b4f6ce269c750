#include "format.hpp"

#include <algorithm>
#include <cstring>

#include "concat.hpp"
#include "pz/error.hpp"
#include "read.hpp"
#include "tar/tar_header.hpp"
#include "zip/locate.hpp"

namespace pz {

namespace {
struct FormatInfo {
  std::string_view name;
  std::string_view extension;
};
constexpr FormatInfo kInfo[] = {
    {"zip", "zip"},         {"7z", "7z"},           {"rar", "rar"},         {"tar", "tar"},
    {"tar-gz", "tar.gz"},   {"tar-xz", "tar.xz"},   {"tar-zst", "tar.zst"}, {"tar-bz2", "tar.bz2"},
    {"gz", "gz"},           {"xz", "xz"},           {"zst", "zst"},         {"bz2", "bz2"},
};
}  // namespace

std::string_view format_name(ArchiveFormat f) { return kInfo[static_cast<int>(f)].name; }
std::string_view format_extension(ArchiveFormat f) { return kInfo[static_cast<int>(f)].extension; }

std::optional<ArchiveFormat> format_from_name(std::string_view name) {
  for (auto f : kAllFormats)
    if (format_name(f) == name) return f;
  return std::nullopt;
}

bool is_single_stream(ArchiveFormat f) { return f >= ArchiveFormat::Gz; }
bool is_compressed_tar(ArchiveFormat f) { return f >= ArchiveFormat::TarGz && f <= ArchiveFormat::TarBz2; }
bool is_tar_family(ArchiveFormat f) { return f >= ArchiveFormat::Tar && f <= ArchiveFormat::TarBz2; }

}  // namespace pz

namespace pz::format {

namespace fs = std::filesystem;

io::Result<OpenedInput> open_input(const fs::path& path) {
  auto parts = concat::volume_parts(path);
  const std::string name = path.filename().native();
  const auto dot = name.rfind('.');
  const bool first_part = dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "001";
  if (parts && (parts->size() > 1 || first_part)) {
    auto reader = concat::ConcatReader::open(*parts);
    if (!reader) return io::fail(reader.error());
    const std::uint64_t len = reader->len();
    return OpenedInput{std::make_unique<concat::ConcatReader>(std::move(*reader)), len};
  }
  auto file = io::File::open_read(path);
  if (!file) return io::fail(file.error());
  auto size = file->size();
  if (!size) return io::fail(size.error());
  return OpenedInput{std::make_unique<io::File>(std::move(*file)), *size};
}

std::vector<std::uint8_t> read_head(io::Reader& r) {
  std::vector<std::uint8_t> head(512);
  std::size_t got = 0;
  while (got < head.size()) {
    auto n = r.read(std::span(head).subspan(got));
    if (!n) {
      if (n.error().is_os_interrupt()) continue;
      break;
    }
    if (*n == 0) break;
    got += *n;
  }
  head.resize(got);
  return head;
}

namespace {

bool starts_with(const std::vector<std::uint8_t>& h, std::initializer_list<std::uint8_t> magic) {
  return h.size() >= magic.size() && std::equal(magic.begin(), magic.end(), h.begin());
}

// A tar header first: the "ustar" magic, or (for the old formats that have
// none) a full first block whose checksum is right.
bool starts_as_tar(const std::vector<std::uint8_t>& h) {
  if (h.size() >= 262 && std::memcmp(h.data() + 257, "ustar", 5) == 0) return true;
  if (h.size() < tar::kHeaderBlock) return false;
  tar::HeaderBlock block;
  std::copy_n(h.begin(), block.size(), block.begin());
  return tar::header_checksum_matches(block);
}

// An empty tar: nothing but zero blocks (up to a size worth reading whole).
constexpr std::uint64_t kLargestEmptyTar = 1 << 20;
io::Result<bool> is_empty_tar(io::ReadSeek& input, std::uint64_t len, const std::vector<std::uint8_t>& head) {
  if (len == 0 || len % tar::kHeaderBlock != 0 || len > kLargestEmptyTar) return false;
  if (std::any_of(head.begin(), head.end(), [](std::uint8_t b) { return b != 0; })) return false;
  if (auto at = input.seek(io::SeekFrom::start(head.size())); !at) return io::fail(at.error());
  std::vector<std::uint8_t> rest;
  if (auto r = io::read_to_end(input, rest); !r) return io::fail(r.error());
  return std::all_of(rest.begin(), rest.end(), [](std::uint8_t b) { return b == 0; });
}

// A Zstandard frame, or a skippable frame (magic 0x184D2A50 to 0x184D2A5F),
// which the decoder passes over.
bool starts_as_zstd(const std::vector<std::uint8_t>& h) {
  if (starts_with(h, {0x28, 0xB5, 0x2F, 0xFD})) return true;
  return h.size() >= 4 && (h[0] & 0xF0) == 0x50 && h[1] == 0x2A && h[2] == 0x4D && h[3] == 0x18;
}

bool ends_with(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The path as UTF-8 text, invalid bytes replaced, then lower-cased.
std::string lower_path(const fs::path& path) { return unicode_lower(path.native()); }

}  // namespace

io::Result<std::optional<ArchiveFormat>> detect(const fs::path& path) { return detect(path, *Job::create()); }

io::Result<std::optional<ArchiveFormat>> detect(const fs::path& path, const Job& job) {
  auto opened = open_input(path);
  if (!opened) return io::fail(opened.error());
  Cancellable input(*opened->input, job);

  std::vector<std::uint8_t> head(512);
  std::size_t n = 0;
  while (n < head.size()) {
    auto got = input.read(std::span(head).subspan(n));
    if (!got) return io::fail(got.error());
    if (*got == 0) break;
    n += *got;
  }
  head.resize(n);

  const std::string lower = lower_path(path);
  const bool tar_hint = lower.find(".tar.") != std::string::npos || ends_with(lower, ".tgz") ||
                        ends_with(lower, ".txz") || ends_with(lower, ".tbz2") || ends_with(lower, ".tzst");

  std::optional<ArchiveFormat> stream;
  if (starts_with(head, {0x50, 0x4B, 0x03, 0x04}) || starts_with(head, {0x50, 0x4B, 0x05, 0x06}) ||
      starts_with(head, {0x50, 0x4B, 0x07, 0x08}))
    return ArchiveFormat::Zip;
  if (starts_with(head, {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C})) return ArchiveFormat::SevenZ;
  if (starts_with(head, {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07})) return ArchiveFormat::Rar;
  if (starts_as_tar(head)) return ArchiveFormat::Tar;
  if (starts_with(head, {0x1F, 0x8B}))
    stream = ArchiveFormat::Gz;
  else if (starts_with(head, {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00}))
    stream = ArchiveFormat::Xz;
  else if (starts_as_zstd(head))
    stream = ArchiveFormat::Zst;
  else if (starts_with(head, {'B', 'Z', 'h'}))
    stream = ArchiveFormat::Bz2;

  if (stream) {
    auto back = input.seek(io::SeekFrom::start(0));
    if (!back) return io::fail(back.error());
    const auto paired_tar = static_cast<ArchiveFormat>(static_cast<int>(*stream) - 4);
    if (tar_hint) return paired_tar;
    auto decoder = read::open_stream_decoder(*stream, std::make_unique<io::BorrowedReader>(input));
    std::vector<std::uint8_t> inner_head;
    if (decoder) inner_head = read_head(**decoder);
    return starts_as_tar(inner_head) ? paired_tar : *stream;
  }

  auto empty_tar = is_empty_tar(input, opened->len, head);
  if (!empty_tar) return io::fail(empty_tar.error());
  if (*empty_tar) return ArchiveFormat::Tar;

  if (ends_with(lower, ".zip") || ends_with(lower, ".exe")) {
    auto again = open_input(path);
    if (!again) return io::fail(again.error());
    Cancellable checked(*again->input, job);
    if (zip::can_open(checked, again->len)) return ArchiveFormat::Zip;
  }
  return std::nullopt;
}

}  // namespace pz::format
