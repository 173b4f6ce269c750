// Reading archives: listing, integrity test, extraction and single-entry
// reads, for every format the engine reads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pz/error.hpp"
#include "pz/format.hpp"
#include "pz/job.hpp"

namespace pz {

// One member of an archive. Field order is the JSON order.
struct Entry {
  std::string path;  // "/"-separated
  std::uint64_t size = 0;
  std::uint64_t packed = 0;
  bool is_dir = false;
  bool encrypted = false;
  bool operator==(const Entry&) const = default;
};

// Field order is the JSON order.
struct Listing {
  ArchiveFormat format = ArchiveFormat::Zip;
  std::vector<Entry> entries;
  bool encrypted = false;
  bool solid = false;
  std::uint64_t archive_size = 0;
};

struct TestReport {
  std::uint64_t ok = 0;
  std::vector<std::pair<std::string, std::string>> bad;  // (name or label, message)
};

enum class Overwrite { Replace, Skip, Rename };

struct ExtractOptions {
  std::optional<std::string> password;
  std::optional<std::vector<std::string>> only;
  Overwrite overwrite = Overwrite::Replace;
  bool keep_going = false;
};

struct Failure {
  std::string name;
  std::string message;
  bool operator==(const Failure&) const = default;
};

}  // namespace pz

namespace pz::read {

// A listing or a preview read takes a job only for its cancel flag (it keeps
// no progress); the flag is tested at least every 64 KiB of input read or of
// data decoded, and every few thousand entries. Without a job it runs to its end.
CoreResult<Listing> list(const std::filesystem::path& path, const std::optional<std::string>& password,
                         const JobRef& job = Job::create());
CoreResult<TestReport> test(const std::filesystem::path& path, const std::optional<std::string>& password,
                            const JobRef& job);
CoreResult<std::vector<Failure>> extract(const std::filesystem::path& path, const std::filesystem::path& dest,
                                         const ExtractOptions& options, const JobRef& job);
CoreResult<std::vector<std::uint8_t>> read_entry(const std::filesystem::path& path, const std::string& entry,
                                                 const std::optional<std::string>& password, std::uint64_t max_bytes,
                                                 const JobRef& job = Job::create());

}  // namespace pz::read
