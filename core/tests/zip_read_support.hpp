// Shortcuts for the ZIP reading tests: each opens the archive the way the
// engine's reading operations do and calls the ZIP path.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "io.hpp"
#include "job.hpp"
#include "read.hpp"
#include "read/destination.hpp"
#include "test_support.hpp"
#include "zip/zip_format.hpp"

namespace pz::test {

// Pairs the opened archive with its length. The File sits behind a unique_ptr so that the raw
// pointer handed to the format keeps a fixed address while this struct lives.
struct OpenedZip {
  std::unique_ptr<io::File> file;
  std::uint64_t len = 0;
};

// Throws instead of returning an error, so a missing fixture ends the test at once.
inline OpenedZip open_zip(const std::filesystem::path& p) {
  auto f = io::File::open_read(p);
  if (!f) throw std::runtime_error("cannot open " + p.string());
  OpenedZip o;
  o.len = *f->size();
  o.file = std::make_unique<io::File>(std::move(*f));
  return o;
}

inline CoreResult<Listing> zip_list(const std::filesystem::path& p) {
  auto o = open_zip(p);
  // The Job made here lives until the end of this full expression, which covers the whole list
  // call.
  return zip::zip_format().list({p, ArchiveFormat::Zip, o.file.get(), o.len}, std::nullopt, *Job::create());
}

inline CoreResult<TestReport> zip_test(const std::filesystem::path& p, std::optional<std::string> password = {},
                                       JobRef job = Job::create()) {
  auto o = open_zip(p);
  // The total is the archive's byte length, so progress is counted in bytes of the input.
  job->set_total(o.len);
  // checked wraps the file and the job, and its address is passed below, so it must outlive the
  // test call.
  Cancellable checked(std::move(o.file), *job);  // the ZIP paths count their own progress
  return zip::zip_format().test({p, ArchiveFormat::Zip, &checked, o.len}, read::effective_password(password), job);
}

inline CoreResult<std::vector<Failure>> zip_extract(const std::filesystem::path& p, const std::filesystem::path& dest,
                                                    ExtractOptions options = {}, JobRef job = Job::create()) {
  // The destination is opened first, so a bad destination returns its I/O error before the archive
  // is opened.
  auto destination = read::Destination::open(dest);
  if (!destination) return std::unexpected(CoreError::from_io(destination.error()));
  auto o = open_zip(p);
  job->set_total(o.len);
  Cancellable checked(std::move(o.file), *job);
  return zip::zip_format().extract({p, ArchiveFormat::Zip, &checked, o.len}, *destination,
                                   read::make_selection(options.only), options, job);
}

// max_bytes caps how much of one entry is read, 200 MiB by default.
inline CoreResult<std::string> zip_read(const std::filesystem::path& p, const std::string& entry,
                                        std::optional<std::string> password = {},
                                        std::uint64_t max_bytes = 200 * 1024 * 1024) {
  auto o = open_zip(p);
  auto bytes = zip::zip_format().read_entry({p, ArchiveFormat::Zip, o.file.get(), o.len}, entry,
                                            read::effective_password(password), max_bytes, *Job::create());
  if (!bytes) return std::unexpected(bytes.error());
  return std::string(bytes->begin(), bytes->end());
}

inline std::vector<std::string> entry_paths(const Listing& l) {
  std::vector<std::string> out;
  for (const auto& e : l.entries) out.push_back(e.path);
  return out;
}

// Runs a Python script with the system interpreter (its zipfile module).
inline int run_python(const std::string& script, const std::filesystem::path& cwd) {
  // The script is written as make.py in cwd, replacing any earlier one, and run with an absolute
  // interpreter path.
  write_file(cwd / "make.py", script);
  return run("/usr/bin/python3 make.py", cwd);
}

}  // namespace pz::test
