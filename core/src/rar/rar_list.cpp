// Listing a RAR archive from its headers.
#include "rar/rar_paths.hpp"
#include "rar/unrar_archive.hpp"
#include "rar/whole_archive.hpp"

namespace pz::rar {

CoreResult<Listing> list_entries(const std::filesystem::path& path, const std::optional<std::string>& password,
                                 Job& job) {
  auto whole = WholeArchive::open(path, &job);
  if (!whole) return fail(CoreError::from_io(whole.error()));
  auto archive = Archive::open(whole->path(), OpenMode::List, password);
  if (!archive) return fail(CoreError::from_rar(archive.error()));
  Listing listing;
  listing.solid = archive->solid();
  for (;;) {
    if (job.is_cancelled()) return fail(CoreError::cancelled());
    auto header = archive->next_header();
    if (!header) return fail(CoreError::from_rar(header.error()));
    if (!*header) break;
    const Header& h = **header;
    listing.entries.push_back(Entry{read::normalized_name(h.name), h.size, 0, h.is_dir, h.encrypted});
    listing.encrypted = listing.encrypted || h.encrypted;
    if (auto skipped = archive->skip(); !skipped) return fail(CoreError::from_rar(skipped.error()));
  }
  return listing;
}

}  // namespace pz::rar
