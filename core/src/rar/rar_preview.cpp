// Reading one RAR entry into memory for the preview.
#include "rar/rar_paths.hpp"
#include "rar/unrar_archive.hpp"
#include "rar/whole_archive.hpp"

namespace pz::rar {

CoreResult<std::vector<std::uint8_t>> read_entry(const std::filesystem::path& path, const std::string& wanted,
                                                 const std::optional<std::string>& password, std::uint64_t max_bytes,
                                                 Job& job) {
  auto whole = WholeArchive::open(path, &job);
  if (!whole) return fail(CoreError::from_io(whole.error()));
  auto archive = Archive::open(whole->path(), OpenMode::Process, password);
  if (!archive) return fail(CoreError::from_rar(archive.error()));
  for (;;) {
    if (job.is_cancelled()) return fail(CoreError::cancelled());
    auto header = archive->next_header();
    if (!header) return fail(CoreError::from_rar(header.error()));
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
      if (!tested) return fail(CoreError::from_rar(tested.error()));
      return out;
    }
    auto skipped = archive->skip([&job] { return job.is_cancelled(); });
    if (job.is_cancelled()) return fail(CoreError::cancelled());
    if (!skipped) return fail(CoreError::from_rar(skipped.error()));
  }
}

}  // namespace pz::rar
