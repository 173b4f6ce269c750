/*
 * Names the archive formats and detects which one an input holds. open_input opens a plain file or
 * joins a split set into one seekable stream. open_detected reads up to 512 head bytes and asks
 * each format descriptor in table order, first by those bytes and then by a deeper look. It
 * rewinds the input and hands it on, with the format's findings, so the operation opens nothing
 * again.
 */
#include "format.hpp"


#include "concat.hpp"
#include "pz/error.hpp"

namespace pz {

namespace {
struct FormatInfo {
  std::string_view name;
  std::string_view extension;
};
// Indexed by the ArchiveFormat value, so its rows must stay in the enum's order.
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

// Relies on the enum order: Gz and every value after it are single compressed streams without an
// archive inside.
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
  // "a.001" counts as a first part even when volume_parts finds only one part; a name such as
  // ".001", with the dot at index 0, does not.
  const bool first_part = dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "001";
  if (parts && (parts->size() > 1 || first_part)) {
    auto reader = concat::ConcatReader::open(*parts);
    if (!reader) return io::fail(reader.error());
    const std::uint64_t len = reader->len();
    return OpenedInput{std::make_unique<concat::ConcatReader>(std::move(*reader)), len, true};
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
    // Loops because a read may return fewer bytes than asked; an interrupted read is retried,
    // while any other error or end of input stops with what was read.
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

// The path as UTF-8 text, invalid bytes replaced, then lower-cased.
std::string lower_path(const fs::path& path) { return unicode_lower(path.native()); }

}  // namespace

// Uses a fresh job, so nothing can cancel this detection.
io::Result<std::optional<ArchiveFormat>> detect(const fs::path& path) { return detect(path, *Job::create()); }

io::Result<std::optional<ArchiveFormat>> detect(const fs::path& path, const Job& job) {
  auto detected = open_detected(path, job);
  if (!detected) return io::fail(detected.error());
  if (!*detected) return std::nullopt;
  return (*detected)->format;
}

io::Result<std::optional<DetectedInput>> open_detected(const fs::path& path, const Job& job) {
  auto opened = open_input(path);
  if (!opened) return io::fail(opened.error());
  std::optional<DetectedInput> detected;
  {
    // Kept inside this block so the cancel-testing wrapper is gone before the opened input is
    // moved out below.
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
    const ProbeInput probe{lower, head, input, opened->len};

    // First by the first bytes, in the table's order; then, when no format
    // knows them, by a look further into the input.
    const auto formats = format_descriptors();
    // The outer loop stops at the first pass that recognizes the input, so probe_further is asked
    // only when every probe has declined.
    for (auto ask : {&FormatDescriptor::probe, &FormatDescriptor::probe_further}) {
      for (const FormatDescriptor* descriptor : formats) {
        auto recognized = (descriptor->*ask)(probe);
        if (!recognized) return io::fail(recognized.error());
        if (!*recognized) continue;
        detected = DetectedInput{descriptor, (*recognized)->format, {}, std::move((*recognized)->findings)};
        break;
      }
      if (detected) break;
    }
    if (!detected) return std::nullopt;
  }
  // Probing has moved the read position, and DetectedInput promises the input at its start.
  if (auto back = opened->input->seek(io::SeekFrom::start(0)); !back) return io::fail(back.error());
  detected->opened = std::move(*opened);
  return detected;
}

}  // namespace pz::format
