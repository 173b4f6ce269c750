/*
 * Provides the archive operations (listing, testing, extraction, reading one entry) and the
 * normalizing of entry names. Each operation first detects the input's format and opens it once.
 * The opened input is then wrapped in a reader that checks the job for cancellation, or one that
 * also counts bytes read. The format's descriptor gets an ArchiveSource pointing at that wrapper
 * and does the work. For a format that reads the archive by its path, the opened stream is closed
 * and no wrapper is made.
 */
#include "read.hpp"

#include <algorithm>

#include "read/destination.hpp"

namespace pz::read {

void normalize_name(std::string& name) {
  // Backslashes become slashes before the trailing slashes are stripped, so "dir\sub\" ends as
  // "dir/sub". A name made only of slashes ends empty.
  std::replace(name.begin(), name.end(), '\\', '/');
  while (!name.empty() && name.back() == '/') name.pop_back();
}

std::string normalized_name(std::string_view name) {
  std::string out(name);
  normalize_name(out);
  return out;
}

}  // namespace pz::read

namespace pz::read {

namespace fs = std::filesystem;
using format::DetectedInput;

namespace {

// The input opened and recognized once; the operation reads it through a
// wrapper of its own (below) and opens nothing again.
struct OpenedArchive {
  DetectedInput detected;
  // Stays null when the format reads by path. The descriptor then gets a null input.
  std::unique_ptr<io::ReadSeek> input;  // the wrapper over detected.opened.input

  const FormatDescriptor& format() const { return *detected.descriptor; }
  ArchiveSource source(const fs::path& path) const {
    // The source holds a raw pointer to `input`, so it is valid only while this OpenedArchive
    // lives.
    return ArchiveSource{path, detected.format, input.get(), detected.opened.len, detected.findings.get()};
  }
};

CoreResult<DetectedInput> detect_and_open(const fs::path& path, const Job& job) {
  auto detected = format::open_detected(path, job);
  if (!detected) return fail(CoreError::from_io(detected.error()));
  // An error means the file could not be opened or read. An empty result means no format
  // recognized it, which is reported as unsupported.
  if (!*detected) return fail(CoreError::unsupported());
  return std::move(**detected);
}

// The input wrapped in `wrap`, unless the format reads the archive by its
// path: then it is closed here.
template <class Wrap>
OpenedArchive wrapped(DetectedInput detected, Wrap wrap) {
  OpenedArchive archive{std::move(detected), nullptr};
  // The detected stream is dropped and `input` stays null, leaving only the path for the format to
  // read.
  if (archive.format().reads_by_path())
    archive.detected.opened.input.reset();
  else
    archive.input = wrap(std::move(archive.detected.opened.input));
  return archive;
}

// For a test or an extraction: the job's `total` set, the reads counted
// (or only checked, where the format counts its progress itself).
OpenedArchive counted(DetectedInput detected, const JobRef& job) {
  job->set_total(detected.opened.len);
  // A format that counts its own progress gets only cancellation checks, so its bytes are not also
  // counted by the wrapper.
  const bool counts_itself = detected.descriptor->counts_own_progress();
  return wrapped(std::move(detected), [&](io::ReadSeekBox in) -> io::ReadSeekBox {
    if (counts_itself) return std::make_unique<Cancellable>(std::move(in), *job);
    return std::make_unique<Counting>(std::move(in), job);
  });
}

// For a listing or a preview read: the reads checked against the job.
OpenedArchive checked(DetectedInput detected, const Job& job) {
  return wrapped(std::move(detected), [&](io::ReadSeekBox in) { return std::make_unique<Cancellable>(std::move(in), job); });
}

}  // namespace

CoreResult<Listing> list(const fs::path& path, const std::optional<std::string>& password, const JobRef& job) {
  auto detected = detect_and_open(path, *job);
  if (!detected) return fail(detected.error());
  // A cancel that came during detection ends the listing before the format starts reading.
  if (job->is_cancelled()) return fail(CoreError::cancelled());
  const OpenedArchive archive = checked(std::move(*detected), *job);

  auto listing = archive.format().list(archive.source(path), effective_password(password), *job);
  if (!listing) return fail(listing.error());
  listing->format = archive.detected.format;
  listing->archive_size = archive.detected.opened.len;
  // An archive with no entries is reported as not encrypted.
  listing->encrypted = std::ranges::any_of(listing->entries, [](const Entry& e) { return e.encrypted; });
  return listing;
}

CoreResult<TestReport> test(const fs::path& path, const std::optional<std::string>& password, const JobRef& job) {
  auto detected = detect_and_open(path, *job);
  if (!detected) return fail(detected.error());
  const OpenedArchive archive = counted(std::move(*detected), job);
  return archive.format().test(archive.source(path), effective_password(password), job);
}

CoreResult<std::vector<Failure>> extract(const fs::path& path, const fs::path& dest, const ExtractOptions& options,
                                         const JobRef& job) {
  auto detected = detect_and_open(path, *job);
  if (!detected) return fail(detected.error());
  // The selection and destination are prepared before `counted` sets the job's total. A
  // destination that cannot be opened fails with the total untouched.
  const Selection selection = make_selection(options.only);
  auto destination = Destination::open(dest);
  if (!destination) return fail(CoreError::from_io(destination.error()));
  const OpenedArchive archive = counted(std::move(*detected), job);
  return archive.format().extract(archive.source(path), *destination, selection, options, job);
}

CoreResult<std::vector<std::uint8_t>> read_entry(const fs::path& path, const std::string& entry,
                                                 const std::optional<std::string>& password, std::uint64_t max_bytes,
                                                 const JobRef& job) {
  auto detected = detect_and_open(path, *job);
  if (!detected) return fail(detected.error());
  if (job->is_cancelled()) return fail(CoreError::cancelled());
  const OpenedArchive archive = checked(std::move(*detected), *job);
  return archive.format().read_entry(archive.source(path), entry, effective_password(password), max_bytes, *job);
}

}  // namespace pz::read
