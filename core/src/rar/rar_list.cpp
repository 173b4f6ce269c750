// Listing a RAR archive from its headers.
#include "read.hpp"
#include "rar/rar_format.hpp"
#include "rar/unrar_archive.hpp"
#include "rar/whole_archive.hpp"

namespace pz::rar {

CoreResult<Listing> RarFormat::list(const ArchiveSource& source, const std::optional<std::string>& password,
                                    Job& job) const {
  // Gives one path the library can open; the job lets the joining of split pieces see a cancel.
  auto whole = WholeArchive::open(source.path, &job);
  if (!whole) return fail(CoreError::from_io(whole.error()));
  auto archive = Archive::open(whole->path(), OpenMode::List, password);
  if (!archive) return fail(core_error(archive.error()));
  Listing listing;
  listing.solid = archive->solid();
  for (;;) {
    // Cancellation is checked once per header, before the next one is read.
    if (job.is_cancelled()) return fail(CoreError::cancelled());
    auto header = archive->next_header();
    if (!header) return fail(core_error(header.error()));
    if (!*header) break;
    const Header& h = **header;
    // Names are normalized so they compare with the names extraction and the preview look for; the
    // packed size is always listed as 0.
    listing.entries.push_back(Entry{read::normalized_name(h.name), h.size, 0, h.is_dir, h.encrypted});
    listing.encrypted = listing.encrypted || h.encrypted;
    // In List mode the data is only passed over to reach the next header; any failure ends the
    // listing with no partial result.
    if (auto skipped = archive->skip(); !skipped) return fail(core_error(skipped.error()));
  }
  return listing;
}

}  // namespace pz::rar
