// The 7z paths of the engine's operations. The common opening steps (format
// detection, opening the input, `total`, the counting wrapper, the selection
// set, the destination) are done by the caller in read.cpp.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "pz/error.hpp"
#include "job.hpp"
#include "read.hpp"
#include "read/destination.hpp"
#include "sevenz/archive.hpp"

namespace pz::sevenz {

// Entries, the encrypted and solid flags; the caller fills format and archive_size.
CoreResult<Listing> list_entries(io::ReadSeek& input, std::uint64_t len, const std::optional<std::string>& password);

CoreResult<TestReport> test_archive(Counting& input, std::uint64_t len, const std::optional<std::string>& password,
                                    const JobRef& job);

CoreResult<std::vector<Failure>> extract_archive(Counting& input, std::uint64_t len, read::Destination& dest,
                                                 const Selection& selection, const ExtractOptions& options,
                                                 const JobRef& job);

// The job's cancel flag is tested as the data is decoded.
CoreResult<std::vector<std::uint8_t>> read_entry(io::ReadSeek& input, std::uint64_t len, const std::string& entry,
                                                 const std::optional<std::string>& password, std::uint64_t max_bytes,
                                                 const Job& job);

}  // namespace pz::sevenz

namespace pz::read {

// Whether any coder of any folder of the archive is AES (06 F1 07 01).
bool sevenz_uses_aes(const sevenz::Archive& archive);

// With an encrypted archive, a password in use and no entry's data come
// through yet, every error but NeedPassword and Cancelled is taken to be a
// wrong password.
CoreError as_password_error(CoreError error, bool encrypted, bool password_in_use, bool data_seen);

// An i/o error of the test's per-entry step as a reader error that converts
// to WrongPassword.
sevenz::SevenZError sevenz_password_error(const io::Error& error);

// A reader error of the preview read: converted, then, with a password in use
// on an archive with AES, anything but NeedPassword and Cancelled becomes
// WrongPassword.
CoreError sevenz_error_with_password(const sevenz::SevenZError& error, bool uses_aes, bool password_in_use);

}  // namespace pz::read
