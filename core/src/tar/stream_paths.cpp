/*
 * Handles the archives that hold one compressed stream and so one entry, named by
 * `read::stream_entry_name(path)`. Listing reads the undecoded input, and only gzip gives a size,
 * from its trailer. Testing, extraction and the preview each take the decoded reader: testing
 * reads it to its end, extraction writes it through the destination, and the preview reads it into
 * memory under a cap.
 */
#include "tar/stream_paths.hpp"

#include <limits>

#include "read/entry_failures.hpp"

namespace pz::tar {

namespace fs = std::filesystem;

CoreResult<Entry> list_stream_entry(ArchiveFormat format, const fs::path& path, io::ReadSeek& input,
                                    std::uint64_t len) {
  // The size field stays 0 unless a gzip trailer supplies it; `len`, the archive's own length,
  // fills the third field.
  Entry e{read::stream_entry_name(path), 0, len, false, false};
  // At least four bytes are needed for the trailer, and `len > 3` also keeps `len - 4` from
  // wrapping below zero.
  if (format == ArchiveFormat::Gz && len > 3) {
    // The gzip trailer's size field: the last member's size modulo 2^32.
    std::uint8_t tail[4];
    if (auto s = input.seek(io::SeekFrom::start(len - 4)); !s) return fail(CoreError::from_io(s.error()));
    if (auto r = io::read_exact(input, tail); !r) return fail(CoreError::from_io(r.error()));
    // The four bytes are little-endian, so the tail bytes 10 00 00 00 give a size of 16.
    e.size = std::uint64_t{tail[0]} | std::uint64_t{tail[1]} << 8 | std::uint64_t{tail[2]} << 16 |
             std::uint64_t{tail[3]} << 24;
  }
  return e;
}

CoreResult<TestReport> test_stream(const fs::path& path, io::Reader& decoded) {
  TestReport report;
  std::uint8_t buf[8192];
  for (;;) {
    // Every decoded byte is read and thrown away; only the decoder's own checks can find damage.
    auto n = io::read_some(decoded, buf);
    if (!n) {
      const CoreError e = CoreError::from_io(n.error());
      // Cancellation ends the test as an error, while any other read error becomes the entry's bad
      // line with `ok` left at 0.
      if (e.kind == CoreError::Kind::Cancelled) return fail(e);
      report.bad.emplace_back(read::stream_entry_name(path), e.display());
      return report;
    }
    if (*n == 0) break;
  }
  report.ok = 1;
  return report;
}

CoreResult<std::vector<Failure>> extract_stream(const fs::path& path, io::Reader& decoded, read::Destination& dest,
                                                const ExtractOptions& options, Job& job) {
  const std::string name = read::stream_entry_name(path);
  job.set_current(name);
  // Under keep_going the failure is recorded and what was decoded before it
  // stays (where it replaces nothing): that is what a salvage keeps.
  auto failed = [&](const io::Error& e) -> CoreResult<std::vector<Failure>> {
    if (e.is_cancellation() || job.is_cancelled()) return fail(CoreError::cancelled());
    std::vector<Failure> failures;
    // A refusal is returned as a recorded failure whether or not keep_going is set.
    if (read::record_refusal(failures, name, e)) return failures;
    if (!options.keep_going) return fail(read::about_entry(CoreError::from_io(e), name));
    return std::vector<Failure>{{name, e.message()}};
  };
  auto target = dest.plan(name, options.overwrite, job);
  if (!target) return failed(target.error());
  // A plan without a target means nothing is written here, which counts as no failure.
  if (!*target) return std::vector<Failure>{};
  const auto on_read_error = options.keep_going ? read::OnReadError::KeepPartial : read::OnReadError::Discard;
  if (auto w = dest.write_file(**target, decoded, job, {}, on_read_error); !w) return failed(w.error());
  return std::vector<Failure>{};
}

CoreResult<std::vector<std::uint8_t>> read_stream(io::Reader& decoded, std::uint64_t max_bytes) {
  // One byte over the cap is allowed in, so that a stream longer than `max_bytes` can be told
  // apart from one of exactly that size. With a cap of 100, 101 bytes are read and refused. The
  // largest value is kept as it is, so the +1 does not wrap to 0.
  const std::uint64_t limit =
      max_bytes == std::numeric_limits<std::uint64_t>::max() ? max_bytes : max_bytes + 1;
  Limited capped(decoded, limit);
  std::vector<std::uint8_t> out;
  if (auto r = io::read_to_end(capped, out); !r) return fail(CoreError::from_io(r.error()));
  if (out.size() > max_bytes) return fail(read::too_large_error());
  return out;
}

}  // namespace pz::tar
