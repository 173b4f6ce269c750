#include "read/tar_paths.hpp"

#include "read/below_dest.hpp"
#include "read/tar_unpack.hpp"
#include "utf8.hpp"

namespace pz::read {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kTestPiece = 8192;
constexpr const char* kRestOfArchive = "(rest of archive)";

io::Status drain(io::Reader& r) {
  std::uint8_t buf[kTestPiece];
  for (;;) {
    auto n = io::read_some(r, buf);
    if (!n) return io::fail(n.error());
    if (*n == 0) return {};
  }
}

}  // namespace

CoreResult<std::vector<Entry>> list_tar_entries(tar::TarReader& reader) {
  std::vector<Entry> out;
  for (;;) {
    auto next = reader.next();
    if (!next) return fail(CoreError::from_io(next.error()));
    if (!*next) return out;
    const auto& e = **next;
    out.push_back(Entry{normalized_name(lossy_utf8(e.path)), e.size, 0, e.is_dir(), false});
  }
}

io::Status test_tar_entries(tar::TarReader& reader, TestReport& report, std::string& label, Job& job) {
  for (;;) {
    auto next = reader.next();
    if (!next) return io::fail(next.error());
    // The decoder checks its own trailer only when it is read to the end.
    if (!*next) return reader.read_rest_of_stream();
    label = lossy_utf8((*next)->path);
    job.set_current(label);
    if (auto d = drain(reader.data()); !d) return d;
    if (!(*next)->is_dir()) ++report.ok;
  }
}

CoreResult<TestReport> test_tar(io::Reader& decoded, Job& job) {
  tar::TarReader reader(decoded);
  TestReport report;
  std::string label = "(archive)";
  if (auto r = test_tar_entries(reader, report, label, job); !r) {
    const CoreError e = CoreError::from_io(r.error());
    if (e.kind == CoreError::Kind::Cancelled) return fail(e);
    report.bad.emplace_back(label, e.display());
  }
  return report;
}

CoreResult<std::vector<Failure>> extract_tar(io::Reader& decoded, const fs::path& dest, const Selection& selection,
                                             const ExtractOptions& options, Job& job) {
  const ExtractRoot root(dest);
  tar::TarReader reader(decoded);
  std::vector<Failure> failures;
  // A failure of one entry: recorded under keep_going, else the end. A
  // cancellation always ends, and takes the cut-short file with it.
  auto entry_failed = [&](const std::string& name, const io::Error& e, const fs::path* written) -> CoreStatus {
    if (e.is_cancellation() || job.is_cancelled()) {
      if (written) discard_partial_file(*written, e);
      return fail(CoreError::cancelled());
    }
    if (!options.keep_going) {
      if (written) return fail(discard_partial_file(*written, e));
      return fail(CoreError::from_io(e));
    }
    failures.push_back({name, e.message()});
    return {};
  };

  auto walk_failed = [&](const io::Error& e) -> CoreResult<std::vector<Failure>> {
    if (job.is_cancelled() || e.is_cancellation()) return fail(CoreError::cancelled());
    if (!options.keep_going) return fail(CoreError::from_io(e));
    failures.push_back({kRestOfArchive, e.message()});
    return failures;
  };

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
    const tar::TarEntry& entry = **next;
    const std::string name = lossy_utf8(entry.path);
    if (!is_selected(selection, name)) continue;
    const auto joined = safe_join(dest, name);
    if (!joined) continue;
    job.set_current(name);

    if (entry.is_dir()) {
      if (auto r = create_entry_folder(*joined); !r) {
        if (!is_link_in_the_way(r.error())) return fail(CoreError::from_io(r.error()));
        if (auto s = entry_failed(name, r.error(), nullptr); !s) return fail(s.error());
      }
      continue;
    }
    const auto target = unique_path(*joined, options.overwrite);
    if (!target) continue;
    if (auto r = create_entry_folder(target->parent_path()); !r) {
      if (!is_link_in_the_way(r.error())) return fail(CoreError::from_io(r.error()));
      if (auto s = entry_failed(name, r.error(), nullptr); !s) return fail(s.error());
      continue;
    }
    if (auto r = unpack_tar_entry(entry, reader.data(), dest, *target, job); !r) {
      const fs::path* written = entry.is_regular() ? &*target : nullptr;
      if (auto s = entry_failed(name, r.error(), written); !s) return fail(s.error());
    }
  }
}

CoreResult<std::vector<std::uint8_t>> read_tar_entry(tar::TarReader& reader, const std::string& wanted,
                                                     std::uint64_t max_bytes) {
  for (;;) {
    auto next = reader.next();
    if (!next) return fail(CoreError::from_io(next.error()));
    if (!*next) return fail(CoreError::other("Entry not found"));
    const auto& e = **next;
    if (normalized_name(lossy_utf8(e.path)) != wanted) continue;
    if (e.size > max_bytes) return fail(too_large_error());
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(e.size));
    if (auto r = io::read_to_end(reader.data(), out); !r) return fail(CoreError::from_io(r.error()));
    return out;
  }
}

}  // namespace pz::read
