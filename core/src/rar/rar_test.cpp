// The integrity test of a RAR archive: the library unpacks every entry and
// checks it; nothing is written.
#include "read.hpp"
#include "rar/rar_format.hpp"
#include "rar/unrar_archive.hpp"
#include "rar/whole_archive.hpp"

namespace pz::rar {

namespace {

bool ends_operation(const CoreError& e) {
  return e.kind == CoreError::Kind::NeedPassword || e.kind == CoreError::Kind::WrongPassword;
}

}  // namespace

CoreResult<TestReport> RarFormat::test(const ArchiveSource& source, const std::optional<std::string>& password,
                                       const JobRef& job) const {
  auto whole = WholeArchive::open(source.path, job.get());
  if (!whole) return fail(CoreError::from_io(whole.error()));
  // The library reads the archive itself: progress counts the unpacked size
  // of each entry tested against the sum of the listed sizes, as the
  // extraction counts it. An archive that cannot be listed to its end (a
  // volume missing, damage) keeps the total of its length and shows none.
  bool counting = false;
  if (auto listing = list(ArchiveSource{whole->path(), source.format}, password, *job)) {
    std::uint64_t total = 0;
    for (const auto& e : listing->entries) total += e.size;
    job->set_done(0);
    job->set_total(total);
    counting = true;
  } else if (listing.error().kind == CoreError::Kind::Cancelled) {
    return fail(listing.error());
  }
  auto archive = Archive::open(whole->path(), OpenMode::Process, password);
  if (!archive) return fail(rar::core_error(archive.error()));
  if (job->is_cancelled()) return fail(CoreError::cancelled());

  TestReport report;
  // Answering "stop" to the data ends a large entry promptly once cancelled.
  const DataSink sink = [&job](std::span<const std::uint8_t>) { return !job->is_cancelled(); };
  for (;;) {
    auto header = archive->next_header();
    if (!header) {
      const CoreError e = rar::core_error(header.error());
      if (ends_operation(e)) return fail(e);
      report.bad.emplace_back("(archive header)", e.display());
      return report;
    }
    if (!*header) return report;
    const Header& h = **header;

    // The rest of a file begun before the first volume opened: not an entry.
    RarResult<void> done;
    if (h.continued) {
      done = archive->skip([&job] { return job->is_cancelled(); });
    } else {
      job->set_current(h.name);
      done = archive->test(sink);
    }
    if (counting && !h.continued) job->add_done(h.size);
    if (!done) {
      if (job->is_cancelled()) return fail(CoreError::cancelled());
      const CoreError e = rar::core_error(done.error());
      if (ends_operation(e)) return fail(e);
      report.bad.emplace_back(h.name, e.display());
      // Data that fails its checksum is that entry's failure; the library
      // has passed it, and the entries after it are tested too.
      if (!is_data_damage(done.error())) return report;
      continue;
    }
    if (!h.is_dir && !h.continued) ++report.ok;
    if (job->is_cancelled()) return fail(CoreError::cancelled());
  }
}

}  // namespace pz::rar
