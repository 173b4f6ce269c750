// The 7z paths of listing, testing, extraction and the preview read.
#include "read.hpp"
#include "sevenz/archive.hpp"
#include "sevenz/entries.hpp"
#include "read/entry_failures.hpp"
#include "sevenz/read_errors.hpp"
#include "sevenz/sevenz_format.hpp"

namespace pz::read {

// Returns a wrong password only when all three hold: the archive is encrypted, a password is in
// use and no entry's data has come through yet. NeedPassword and Cancelled keep their kind, so a
// missing password is still asked for and a cancel still ends as cancelled.
CoreError as_password_error(CoreError error, bool encrypted, bool password_in_use, bool data_seen) {
  using K = CoreError::Kind;
  if (encrypted && password_in_use && !data_seen && error.kind != K::NeedPassword && error.kind != K::Cancelled)
    return CoreError::wrong_password();
  return error;
}

// A cancellation stays a cancellation; any other i/o error keeps its description behind the note
// about the password and is marked as maybe a bad password.
sevenz::SevenZError sevenz_password_error(const io::Error& error) {
  if (error.is_cancellation()) return sevenz::SevenZError::cancelled();
  return sevenz::SevenZError::maybe_bad_password("the password may be wrong: " + sevenz::io_error(error, {}).description);
}

// Unlike as_password_error there is no data-seen test. The preview reads a single entry, so any
// failure of encrypted data under a password is reported as a wrong password, except NeedPassword
// and Cancelled.
CoreError sevenz_error_with_password(const sevenz::SevenZError& error, bool encrypted, bool password_in_use) {
  const CoreError e = sevenz::core_error(error);
  if (password_in_use && encrypted && e.kind != CoreError::Kind::NeedPassword && e.kind != CoreError::Kind::Cancelled)
    return CoreError::wrong_password();
  return e;
}

}  // namespace pz::read

namespace pz::sevenz {

// Opens the archive with the effective password and converts the reader's error to a CoreError.
// Listing, testing and the preview read all open through here.
CoreResult<Archive> open_archive(const ArchiveSource& source, const std::optional<std::string>& password) {
  auto archive = Archive::open(*source.input, source.len, read::effective_password(password));
  if (!archive) return fail(core_error(archive.error()));
  return std::move(*archive);
}

CoreResult<Listing> SevenZFormat::list(const ArchiveSource& source, const std::optional<std::string>& password,
                                       Job&) const {
  auto archive = open_archive(source, password);
  if (!archive) return fail(archive.error());
  // Encryption is judged for the whole archive: when any folder uses AES, every entry is marked
  // encrypted, including those in folders without AES.
  const bool encrypted = archive->uses_aes();
  Listing listing;
  const auto& files = archive->files();
  listing.entries.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const FileEntry& f = files[i];
    // packed_size is asked by index, so `i` must follow the order of `files`.
    listing.entries.push_back(Entry{read::normalized_name(f.name), f.size, archive->packed_size(i), f.is_dir, encrypted});
  }
  // An encrypted archive with no files is not listed as encrypted.
  listing.encrypted = encrypted && !files.empty();
  listing.solid = archive->solid();
  return listing;
}

CoreResult<TestReport> SevenZFormat::test(const ArchiveSource& source, const std::optional<std::string>& password,
                                          const JobRef& job) const {
  const auto pw = read::effective_password(password);
  TestReport report;
  auto archive = open_archive(source, pw);
  // A header that fails without ending the operation becomes one bad line, "(archive header)", in
  // an otherwise empty report.
  if (!archive) {
    const CoreError& e = archive.error();
    if (read::ends_the_operation(e)) return fail(e);
    report.bad.emplace_back("(archive header)", e.display());
    return report;
  }
  const bool encrypted = archive->uses_aes();
  const bool pw_in_use = pw.has_value();
  // Files of encrypted blocks that passed: until one has, a failure in an
  // encrypted block may come from a wrong password.
  std::uint64_t decrypted_ok = 0;

  // read::test_sevenz_entry
  auto test_sevenz_entry = [&](std::size_t index, const FileEntry& file, EntryData& data) -> Result<AfterEntry> {
    // Checked before each entry, so a cancel also stops the test between entries, not only inside
    // reads.
    if (job->is_cancelled()) return fail(cancellation());
    job->set_current(file.name);
    const bool decrypted = archive->encrypted_data(index);
    // The read that ends the data tests its checksum: an entry is counted
    // only once it matched, and one that fails is named and passed over. A
    // block that cannot be decoded at all says nothing of the password.
    if (auto ok = read_through(data, read::kTestPiece); !ok) {
      const io::Error& e = ok.error();
      if (e.is_cancellation()) return fail(SevenZError::cancelled());
      // Only before any encrypted file has passed: once one has decoded and matched its checksum,
      // the password was right and later failures are damage. Unsupported is left out because an
      // unknown method says nothing of the password.
      if (pw_in_use && decrypted && decrypted_ok == 0 && e.kind != io::ErrorKind::Unsupported)
        return fail(read::sevenz_password_error(e));
      report.bad.emplace_back(file.name, CoreError::from_io(e).display());
      return AfterEntry::SkipRest;
    }
    // Folders count neither as passed nor as proof that decryption works.
    if (!file.is_dir) ++report.ok;
    if (!file.is_dir && decrypted) ++decrypted_ok;
    return AfterEntry::ReadRest;
  };

  // An error of the walk itself follows the same password rule as the entries, with no exception
  // for Unsupported. Otherwise it is recorded as "(archive)" unless it ends the operation.
  if (auto walked = for_each_entry(*archive, test_sevenz_entry); !walked) {
    const SevenZError& err = walked.error();
    if (pw_in_use && encrypted && decrypted_ok == 0 && err.kind != SevenZError::Kind::Cancelled)
      return fail(CoreError::wrong_password());
    const CoreError e = sevenz::core_error(err);
    if (read::ends_the_operation(e)) return fail(e);
    report.bad.emplace_back("(archive)", e.display());
  }
  return report;
}

CoreResult<std::vector<std::uint8_t>> SevenZFormat::read_entry(const ArchiveSource& source,
                                                               const std::string& entry,
                                                               const std::optional<std::string>& password,
                                                               std::uint64_t max_bytes, Job& job) const {
  const auto pw = read::effective_password(password);
  auto archive = open_archive(source, pw);
  if (!archive) return fail(archive.error());
  const std::string wanted = read::normalized_name(entry);
  const auto& files = archive->files();
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Names are compared after normalizing both sides, and the first match wins.
    if (read::normalized_name(files[i].name) != wanted) continue;
    // The declared size is checked before any decoding. For example, with max_bytes 1000000 an
    // entry declaring 2000000 bytes fails at once without being read.
    if (files[i].size > max_bytes) return fail(read::too_large_error());
    auto bytes = read_file_data(*archive, i, job);
    if (!bytes)
      return fail(read::sevenz_error_with_password(bytes.error(), archive->encrypted_data(i), pw.has_value()));
    return std::move(*bytes);
  }
  // Reached when no entry matches, including on an archive with no files.
  return fail(CoreError::other("Entry not found"));
}

}  // namespace pz::sevenz
