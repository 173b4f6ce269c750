// Reading one RAR entry into memory for the preview.
#include "read.hpp"
#include "read/entry_failures.hpp"
#include "rar/rar_format.hpp"
#include "rar/unrar_archive.hpp"
#include "rar/whole_archive.hpp"

namespace pz::rar {

CoreResult<std::vector<std::uint8_t>> RarFormat::read_entry(const ArchiveSource& source, const std::string& entry,
                                                            const std::optional<std::string>& password,
                                                            std::uint64_t max_bytes, Job& job) const {
  const std::string wanted = read::normalized_name(entry);
  auto whole = WholeArchive::open(source.path, &job);
  if (!whole) return fail(CoreError::from_io(whole.error()));
  auto archive = Archive::open(whole->path(), OpenMode::Process, password);
  if (!archive) return fail(rar::core_error(archive.error()));
  for (;;) {
    if (job.is_cancelled()) return fail(CoreError::cancelled());
    auto header = archive->next_header();
    if (!header) return fail(rar::core_error(header.error()));
    if (!*header) return fail(CoreError::other("Entry not found"));
    const Header& h = **header;
    if (!h.continued && read::normalized_name(h.name) == wanted) {
      if (h.size > max_bytes) return fail(read::too_large_error());
      // The header's size is the archive's word; the data is held to the limit too.
      std::vector<std::uint8_t> out;
      bool over_limit = false;
      const DataSink sink = [&](std::span<const std::uint8_t> data) {
        if (job.is_cancelled()) return false;
        if (data.size() > max_bytes - out.size()) {
          over_limit = true;
          return false;
        }
        out.insert(out.end(), data.begin(), data.end());
        return true;
      };
      auto tested = archive->test(sink);
      if (job.is_cancelled()) return fail(CoreError::cancelled());
      if (over_limit) return fail(read::too_large_error());
      if (!tested) return fail(read::about_entry(rar::core_error(tested.error()), h.name));
      return out;
    }
    // Entries before the wanted one are decoded in a solid archive; their
    // damage is not the wanted entry's, which is checked on its own.
    auto skipped = archive->skip([&job] { return job.is_cancelled(); });
    if (job.is_cancelled()) return fail(CoreError::cancelled());
    if (!skipped && !is_data_damage(skipped.error())) return fail(rar::core_error(skipped.error()));
  }
}

}  // namespace pz::rar
