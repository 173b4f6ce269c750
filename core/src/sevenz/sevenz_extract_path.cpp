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
  // Whether a file of an encrypted block has come through: until one has,
  // a failure in an encrypted block may come from a wrong password.
  bool decrypted_seen = false;
  // The walk ended with the failure of one entry, already judged.
  bool entry_ended_walk = false;
  std::vector<Failure> failures;

  // A failure of one entry: a refused entry is recorded and passed over; a
  // failure in an encrypted block before any file of one has come through
  // is a wrong password; another failure is recorded under keep_going, else
  // it ends the walk. A block that cannot be decoded at all says nothing of
  // the password.
  auto entry_failed = [&](std::size_t index, const FileEntry& file, const io::Error& e) -> Result<AfterEntry> {
    if (e.is_cancellation()) return fail(io_error(e, {}));
    if (read::record_refusal(failures, file.name, e)) return AfterEntry::SkipRest;
    const bool maybe_password =
        pw && !decrypted_seen && archive->encrypted_data(index) && e.kind != io::ErrorKind::Unsupported;
    if (options.keep_going && !maybe_password) {
      failures.push_back(Failure{file.name, CoreError::from_io(e).display()});
      return AfterEntry::SkipRest;
    }
    entry_ended_walk = true;
    if (maybe_password) return fail(read::sevenz_password_error(e));
    return fail(entry_io_error(e, file.name));
  };

  // read::extract_sevenz_entry
  auto extract_sevenz_entry = [&](std::size_t index, const FileEntry& file, EntryData& data) -> Result<AfterEntry> {
    if (job->is_cancelled()) return fail(cancellation());
    const bool selected = read::is_selected(selection, file.name);
    if (file.is_dir) {
      if (!selected) return AfterEntry::ReadRest;
      if (auto ok = dest.make_folder(file.name); !ok) {
        if (read::is_refusal(ok.error())) return entry_failed(index, file, ok.error());
        return fail(io_error(ok.error(), "mkdir"));
      }
      return AfterEntry::ReadRest;
    }
    // An anti item marks a deletion in an update: there is nothing to write.
    std::optional<read::Target> target;
    if (selected && !file.is_anti) {
      job->set_current(file.name);
      auto planned = dest.plan(file.name, options.overwrite, *job);
      if (!planned) return entry_failed(index, file, planned.error());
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
    if (!done) return entry_failed(index, file, done.error());
    if (file.size != 0 && archive->encrypted_data(index)) decrypted_seen = true;
    return AfterEntry::ReadRest;
  };

  // Only the folders that hold a file that will be written are decoded, each
  // up to the last such file; decoded ahead, while the files are written. A
  // file whose name is taken under Skip is not written, so its data is not
  // decoded (nor decrypted) for it.
  auto written_file = [&](const FileEntry& file) {
    return !file.is_anti && read::is_selected(selection, file.name) && !dest.will_skip(file.name, options.overwrite);
  };
  if (auto walked = for_each_entry(*archive, extract_sevenz_entry, written_file, job.get()); !walked) {
    CoreError e = sevenz::core_error(walked.error());
    if (!entry_ended_walk) e = read::as_password_error(e, encrypted, pw.has_value(), decrypted_seen);
    using K = CoreError::Kind;
    if (!options.keep_going || e.kind == K::NeedPassword || e.kind == K::WrongPassword || e.kind == K::Unsupported ||
        e.kind == K::Cancelled)
      return fail(e);
    failures.push_back(Failure{"(rest of archive)", e.display()});
  }
  return failures;
}

}  // namespace pz::sevenz
