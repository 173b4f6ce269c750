// The ZIP paths of listing, testing, extraction and the preview read.
#include <filesystem>

#include "pz/huge_pages.hpp"
#include "read.hpp"
#include "read/destination.hpp"
#include "read/entry_failures.hpp"
#include "read/entry_names.hpp"
#include "zip/archive.hpp"
#include "zip/zip_format.hpp"

namespace pz::zip {

namespace {

io::Status read_through(io::Reader& r) {
  std::uint8_t buf[read::kTestPiece];
  for (;;) {
    auto n = r.read(buf);
    if (!n) return io::fail(n.error());
    if (*n == 0) return {};
  }
}

// How a failure names entry i: by its name, or by its index when it has none.
std::string failure_name(const EntryInfo& e, std::size_t i) {
  return e.name.empty() ? "#" + std::to_string(i) : e.name;
}

}  // namespace

CoreResult<Listing> ZipFormat::list(const ArchiveSource& source, const std::optional<std::string>&, Job& job) const {
  auto archive = open_archive(source, &job);
  if (!archive) return fail(archive.error());
  // Every entry of the central directory is listed, also one whose local
  // header is damaged or lies: that is the entry's own failure, told when it
  // is tested or extracted, and no reason to hide the others.
  // The archive has no more use for its entries: their names move into the listing.
  std::vector<EntryInfo> entries = std::move(*archive).take_entries();
  Listing listing;
  listing.entries.reserve(entries.size());
  advise_huge_pages(listing.entries.data(), entries.size() * sizeof(Entry));
  for (EntryInfo& e : entries) {
    Entry& out = listing.entries.emplace_back();
    out.is_dir = e.is_dir();
    out.path = std::move(e.name);
    read::normalize_name(out.path);
    out.size = e.uncompressed_size;
    out.packed = e.compressed_size;
    out.encrypted = e.encrypted();
    listing.encrypted = listing.encrypted || out.encrypted;
  }
  return listing;
}

CoreResult<TestReport> ZipFormat::test(const ArchiveSource& source, const std::optional<std::string>& password,
                                       const JobRef& job) const {
  const auto pw = read::effective_password(password);
  TestReport report;
  auto archive = open_archive(source, job.get());
  if (!archive) {
    const CoreError& e = archive.error();
    if (e.kind == CoreError::Kind::Cancelled) return fail(e);
    report.bad.emplace_back("(archive index)", e.display());
    return report;
  }
  archive->count_progress(job);
  if (const auto& damage = archive->directory_damage())
    report.bad.emplace_back("(archive index)", zip::core_error(*damage).display());
  for (std::size_t j = 0; j < archive->size(); ++j) {
    if (job->is_cancelled()) return fail(CoreError::cancelled());
    const EntryInfo& e = archive->entry(j);
    const std::string name = failure_name(e, j);
    job->set_current(name);
    std::optional<CoreError> failure;
    if (auto reader = archive->open_entry(j, pw); !reader) {
      failure = zip::core_error(reader.error());
    } else if (auto ok = read_through(**reader); !ok) {
      failure = CoreError::from_io(ok.error());
    } else if (!e.is_dir()) {
      ++report.ok;
    }
    if (failure) {
      if (read::ends_the_operation(*failure)) return fail(*failure);
      report.bad.emplace_back(name, failure->display());
    }
  }
  return report;
}

CoreResult<std::vector<Failure>> ZipFormat::extract(const ArchiveSource& source, read::Destination& dest,
                                                    const Selection& selection, const ExtractOptions& options,
                                                    const JobRef& job) const {
  const auto pw = read::effective_password(options.password);
  auto archive = open_archive(source, job.get());
  if (!archive) return fail(archive.error());
  std::vector<Failure> failures;
  // A misstated directory is reported once every entry it holds is out.
  std::optional<CoreError> directory_damage;
  if (archive->directory_damage()) directory_damage = zip::core_error(*archive->directory_damage());
  if (directory_damage && options.keep_going) failures.push_back(Failure{"(archive index)", directory_damage->display()});
  archive->count_progress(job);
  for (std::size_t i = 0; i < archive->size(); ++i) {
    if (job->is_cancelled()) return fail(CoreError::cancelled());
    const EntryInfo& e = archive->entry(i);
    // An entry left out of the selection is not opened: its password, its
    // damage and its method are none of this extraction's business.
    if (!read::is_selected(selection, e.name)) continue;
    job->set_current(e.name);
    std::optional<io::Error> failed;
    std::optional<CoreError> failure;
    if (e.unsafe_name) {
      failed = read::refused(read::Refusal::ControlChar, e.name);
    } else if (e.is_dir()) {
      if (auto reader = archive->open_entry(i, pw); !reader) {
        failure = zip::core_error(reader.error());
      } else if (auto ok = dest.make_folder(e.name); !ok) {
        failed = ok.error();
      }
    } else if (auto target = dest.plan(e.name, options.overwrite, *job); !target) {
      failed = target.error();
    } else if (!*target) {
      // Skip: something stands at the name. The entry is passed over unopened,
      // so neither its password nor its damage is asked about.
    } else if (auto reader = archive->open_entry(i, pw); !reader) {
      failure = zip::core_error(reader.error());
    } else if (auto ok = dest.write_file(**target, **reader, *job, read::FileMeta{e.unix_mode(), std::nullopt}); !ok) {
      failed = ok.error();
    }
    if (failed && read::record_refusal(failures, e.name, *failed)) continue;
    if (failed) failure = CoreError::from_io(*failed);
    if (failure) {
      if (!options.keep_going || read::ends_the_operation(*failure))
        return fail(read::about_entry(std::move(*failure), e.name));
      failures.push_back(Failure{failure_name(e, i), failure->display()});
    }
  }
  if (directory_damage && !options.keep_going) return fail(*directory_damage);
  return failures;
}

CoreResult<std::vector<std::uint8_t>> ZipFormat::read_entry(const ArchiveSource& source, const std::string& entry,
                                                            const std::optional<std::string>& password,
                                                            std::uint64_t max_bytes, Job& job) const {
  const auto pw = read::effective_password(password);
  auto archive = open_archive(source, &job);
  if (!archive) return fail(archive.error());
  const std::string wanted = read::normalized_name(entry);
  // The first entry of the name that can be read; the damage of one that
  // cannot (its local header, or data over another entry or the central
  // directory) is told only when no other of its name can be read.
  std::optional<ZipError> blamed;
  for (std::size_t i = 0; i < archive->size(); ++i) {
    const EntryInfo& e = archive->entry(i);
    if (read::normalized_name(e.name) != wanted) continue;
    if (auto damage = archive->damage(i)) {
      if (!blamed) blamed = std::move(*damage);
      continue;
    }
    auto reader = archive->open_entry(i, pw);
    if (!reader) return fail(read::about_entry(zip::core_error(reader.error()), e.name));
    if (e.uncompressed_size > max_bytes) return fail(read::too_large_error());
    std::vector<std::uint8_t> bytes;
    bytes.reserve(static_cast<std::size_t>(e.uncompressed_size));
    Cancellable data(**reader, job);
    if (auto ok = io::read_to_end(data, bytes); !ok)
      return fail(read::about_entry(CoreError::from_io(ok.error()), e.name));
    return bytes;
  }
  if (blamed) return fail(read::about_entry(zip::core_error(*blamed), wanted));
  return fail(CoreError::other("Entry not found"));
}

}  // namespace pz::zip
