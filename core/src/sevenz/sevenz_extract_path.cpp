// The 7z path of extraction.
#include "read.hpp"
#include "read/destination.hpp"
#include "read/entry_failures.hpp"
#include "read/entry_names.hpp"
#include "sevenz/archive.hpp"
#include "sevenz/entries.hpp"
#include "sevenz/read_errors.hpp"
#include "sevenz/sevenz_format.hpp"

namespace pz::sevenz {

namespace {

constexpr std::size_t kPiece = 64 * 1024;

}  // namespace

CoreResult<std::vector<Failure>> SevenZFormat::extract(const ArchiveSource& source, read::Destination& dest,
                                                       const Selection& selection, const ExtractOptions& options,
                                                       const JobRef& job) const {
  const auto pw = read::effective_password(options.password);
  auto archive = open_archive(source, pw);
  if (!archive) return fail(archive.error());
  const bool encrypted = archive->uses_aes();
  bool data_seen = false;
  std::vector<Failure> failures;

  // A failure of one entry: a refused entry is recorded and passed over;
  // another failure is recorded under keep_going (unless it may come from a
  // wrong password), else it ends the walk.
  auto entry_failed = [&](const FileEntry& file, const io::Error& e) -> Result<AfterEntry> {
    if (e.is_cancellation()) return fail(io_error(e, {}));
    if (read::record_refusal(failures, file.name, e)) return AfterEntry::SkipRest;
    if (options.keep_going && (data_seen || !encrypted)) {
      failures.push_back(Failure{file.name, CoreError::from_io(e).display()});
      return AfterEntry::SkipRest;
    }
    return fail(entry_io_error(e, file.name));
  };

  // read::extract_sevenz_entry
  auto extract_sevenz_entry = [&](std::size_t, const FileEntry& file, EntryData& data) -> Result<AfterEntry> {
    if (job->is_cancelled()) return fail(cancellation());
    const bool selected = read::is_selected(selection, file.name);
    if (file.is_dir) {
      if (!selected) return AfterEntry::ReadRest;
      if (auto ok = dest.make_folder(file.name); !ok) {
        if (read::is_refusal(ok.error())) return entry_failed(file, ok.error());
        return fail(io_error(ok.error(), "mkdir"));
      }
      return AfterEntry::ReadRest;
    }
    // An anti item marks a deletion in an update: there is nothing to write.
    std::optional<read::Target> target;
    if (selected && !file.is_anti) {
      job->set_current(file.name);
      auto planned = dest.plan(file.name, options.overwrite, *job);
      if (!planned) return entry_failed(file, planned.error());
      target = std::move(*planned);
    }
    io::Status done;
    if (!target) {
      done = read_through(data, kPiece);
    } else {
      // The checksum is tested as the data ends, so that a file whose data
      // fails it is dropped rather than moved into place; that is the
      // entry's failure, and the walk goes on with the next entry.
      done = dest.write_file(*target, data, *job);
    }
    if (!done) return entry_failed(file, done.error());
    if (file.size != 0) data_seen = true;
    return AfterEntry::ReadRest;
  };

  // Only the folders that hold a selected file are decoded, each up to its
  // last selected file; decoded ahead, while the files are written.
  auto selected_file = [&](const FileEntry& file) { return !file.is_anti && read::is_selected(selection, file.name); };
  if (auto walked = for_each_entry(*archive, extract_sevenz_entry, selected_file, job.get()); !walked) {
    const CoreError e =
        read::as_password_error(sevenz::core_error(walked.error()), encrypted, pw.has_value(), data_seen);
    using K = CoreError::Kind;
    if (!options.keep_going || e.kind == K::NeedPassword || e.kind == K::WrongPassword || e.kind == K::Unsupported ||
        e.kind == K::Cancelled)
      return fail(e);
    failures.push_back(Failure{"(rest of archive)", e.display()});
  }
  return failures;
}

}  // namespace pz::sevenz
