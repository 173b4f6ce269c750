// The 7z format's descriptor: 7z archives recognized by their signature;
// listing, test, extraction, the preview read and writing; and the rules by
// which the reader's errors become engine errors when a password is in use.
#pragma once

#include "format_descriptor.hpp"
#include "sevenz/sevenz_error.hpp"

namespace pz::sevenz {

class SevenZFormat final : public FormatDescriptor {
 public:
  bool handles(ArchiveFormat format) const override;
  io::Result<std::optional<Recognized>> probe(const ProbeInput& in) const override;

  // The entries and the solid flag; an entry's data is encrypted when any
  // coder of the archive is AES.
  CoreResult<Listing> list(const ArchiveSource& archive, const std::optional<std::string>& password,
                           Job& job) const override;
  CoreResult<TestReport> test(const ArchiveSource& archive, const std::optional<std::string>& password,
                              const JobRef& job) const override;
  CoreResult<std::vector<Failure>> extract(const ArchiveSource& archive, read::Destination& dest,
                                           const Selection& selection, const ExtractOptions& options,
                                           const JobRef& job) const override;
  // The job's cancel flag is tested as the data is decoded.
  CoreResult<std::vector<std::uint8_t>> read_entry(const ArchiveSource& archive, const std::string& entry,
                                                   const std::optional<std::string>& password,
                                                   std::uint64_t max_bytes, Job& job) const override;
  CoreStatus write(io::File output, const CompressOptions& options, const std::vector<Item>& items,
                   const JobRef& job) const override;
};

const SevenZFormat& sevenz_format();

class Archive;
// The archive over the source's input; its errors converted.
CoreResult<Archive> open_archive(const ArchiveSource& source, const std::optional<std::string>& password);

}  // namespace pz::sevenz

namespace pz::read {

// With an encrypted archive, a password in use and no entry's data come
// through yet, every error but NeedPassword and Cancelled is taken to be a
// wrong password.
CoreError as_password_error(CoreError error, bool encrypted, bool password_in_use, bool data_seen);

// An i/o error of the test's per-entry step as a reader error that converts
// to WrongPassword.
sevenz::SevenZError sevenz_password_error(const io::Error& error);

// A reader error of the preview read: converted, then, with a password in use
// on an entry whose block is encrypted (AES), anything but NeedPassword and
// Cancelled becomes WrongPassword.
CoreError sevenz_error_with_password(const sevenz::SevenZError& error, bool encrypted, bool password_in_use);

}  // namespace pz::read
