#include "tar/tar_paths.hpp"

#include <algorithm>

#include "name_chars.hpp"
#include "read/entry_failures.hpp"
#include "read/entry_names.hpp"
#include "utf8.hpp"

namespace pz::tar {

namespace {

constexpr const char* kRestOfArchive = "(rest of archive)";

// Reads the stored data; holes are passed over, not made.
io::Status drain(io::HoleReader& r) {
  std::uint8_t buf[read::kTestPiece];
  for (;;) {
    if (r.hole_ahead() > 0) {
      r.pass_hole();
      continue;
    }
    auto n = io::read_some(r, buf);
    if (!n) return io::fail(n.error());
    if (*n == 0) return {};
  }
}

constexpr const char* kWholeArchive = "(archive)";

// Reads every member's data to its end, then the rest of the stream; the
// error that stops the walk is returned. `label` is whom it blames: the
// member whose data is being read, else the archive. A member read whole is
// counted, and what fails after it (the next header, the stream's own check
// at its end) is not tied to it: such damage cannot be placed in any member.
io::Status test_entries(TarReader& reader, TestReport& report, std::string& label, Job& job) {
  for (;;) {
    auto next = reader.next();
    if (!next) return io::fail(next.error());
    // The decoder checks its own trailer only when it is read to the end.
    if (!*next) return reader.read_rest_of_stream();
    label = lossy_utf8((*next)->path);
    job.set_current(label);
    if (auto d = drain(reader.data()); !d) return d;
    if (!(*next)->is_dir()) ++report.ok;
    label = kWholeArchive;
  }
}

}  // namespace

CoreResult<std::vector<Entry>> list_entries(TarReader& reader) {
  std::vector<Entry> out;
  for (;;) {
    auto next = reader.next();
    if (!next) return fail(CoreError::from_io(next.error()));
    if (!*next) return out;
    const auto& e = **next;
    out.push_back(Entry{read::normalized_name(lossy_utf8(e.path)), e.size, 0, e.is_dir(), false});
  }
}

CoreResult<TestReport> test_archive(io::Reader& tar_stream, Job& job) {
  TarReader reader(tar_stream);
  TestReport report;
  std::string label = kWholeArchive;
  if (auto r = test_entries(reader, report, label, job); !r) {
    const CoreError e = CoreError::from_io(r.error());
    if (e.kind == CoreError::Kind::Cancelled) return fail(e);
    report.bad.emplace_back(label, e.display());
  }
  return report;
}

CoreResult<std::vector<Failure>> extract_archive(io::Reader& tar_stream, read::Destination& dest,
                                                 const Selection& selection, const ExtractOptions& options, Job& job) {
  TarReader reader(tar_stream);
  std::vector<Failure> failures;
  auto entry_failed = [&](const std::string& name, const io::Error& e) {
    return read::entry_failed(failures, options.keep_going, job, name, e);
  };
  auto folder_failed = [&](const std::string& name, const io::Error& e) {
    return read::folder_failed(failures, options.keep_going, job, name, e);
  };

  auto walk_failed = [&](const io::Error& e) -> CoreResult<std::vector<Failure>> {
    if (job.is_cancelled() || e.is_cancellation()) return fail(CoreError::cancelled());
    if (!options.keep_going) return fail(CoreError::from_io(e));
    failures.push_back({kRestOfArchive, e.message()});
    return failures;
  };

  const auto on_read_error = options.keep_going ? read::OnReadError::KeepPartial : read::OnReadError::Discard;
  for (;;) {
    auto next = reader.next();
    if (!next) return walk_failed(next.error());
    if (!*next) {
      // A compressed stream's checksum is the only check of tar data: read
      // on to its end so that damage there is not passed as success.
      if (auto rest = reader.read_rest_of_stream(); !rest) return walk_failed(rest.error());
      return failures;
    }
    if (job.is_cancelled()) return fail(CoreError::cancelled());
    const TarEntry& entry = **next;
    const std::string name = lossy_utf8(entry.path);
    if (!read::is_selected(selection, name)) continue;
    job.set_current(name);
    if (entry.unsafe_name) {
      const std::string& bad = has_control_char(entry.path) ? entry.path : entry.link_name;
      if (auto s = entry_failed(name, read::refused(read::Refusal::ControlChar, bad)); !s) return fail(s.error());
      continue;
    }

    if (entry.is_dir()) {
      if (auto r = dest.make_folder(name); !r)
        if (auto s = folder_failed(name, r.error()); !s) return fail(s.error());
      continue;
    }
    // Devices, FIFOs and other special members are passed over.
    if (!entry.is_regular() && !entry.is_symlink() && !entry.is_hard_link()) continue;
    auto target = dest.plan(name, options.overwrite, job);
    if (!target) {
      if (auto s = folder_failed(name, target.error()); !s) return fail(s.error());
      continue;
    }
    if (!*target) continue;
    // A member whose data cannot be read is that member's failure; the
    // members after it are still found.
    if (entry.damage) {
      if (auto s = entry_failed(name, *entry.damage); !s) return fail(s.error());
      continue;
    }
    // A time of 0 becomes 1.
    const auto mtime = static_cast<std::int64_t>(std::clamp<std::uint64_t>(entry.mtime, 1, INT64_MAX));
    io::Status done;
    if (entry.is_symlink()) {
      done = dest.make_symlink(**target, entry.link_name, read::FileMeta{std::nullopt, mtime});
    } else if (entry.is_hard_link()) {
      done = dest.make_hard_link(**target, lossy_utf8(entry.link_name));
    } else {
      done = dest.write_file(**target, reader.data(), job, read::FileMeta{entry.mode & 0777, mtime}, on_read_error);
    }
    if (!done)
      if (auto s = entry_failed(name, done.error()); !s) return fail(s.error());
  }
}

CoreResult<std::vector<std::uint8_t>> read_entry(TarReader& reader, const std::string& wanted,
                                                 std::uint64_t max_bytes) {
  for (;;) {
    auto next = reader.next();
    if (!next) return fail(CoreError::from_io(next.error()));
    if (!*next) return fail(CoreError::other("Entry not found"));
    const auto& e = **next;
    if (read::normalized_name(lossy_utf8(e.path)) != wanted) continue;
    if (e.size > max_bytes) return fail(read::too_large_error());
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(e.size));
    if (auto r = io::read_to_end(reader.data(), out); !r)
      return fail(read::about_entry(CoreError::from_io(r.error()), wanted));
    return out;
  }
}

}  // namespace pz::tar
