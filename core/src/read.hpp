// Reading archives: listing, integrity test, extraction and single-entry
// reads, for every format the engine reads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "error.hpp"
#include "format.hpp"
#include "io.hpp"
#include "job.hpp"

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

using Selection = std::optional<std::unordered_set<std::string>>;

}  // namespace pz

namespace pz::read {

// Every "\" becomes "/", then trailing "/" are removed.
std::string normalized_name(std::string_view name);
// The same, in place.
void normalize_name(std::string& name);
// The single entry name of a single-stream archive.
std::string stream_entry_name(const std::filesystem::path& path);

// The decompressing reader of a stream format (tar formats and single
// streams); Tar returns `input` itself; Zip, SevenZ and Rar are Unsupported.
CoreResult<io::ReaderBox> open_stream_decoder(ArchiveFormat format, io::ReaderBox input);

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

// Shared extraction rules. Extraction writes through read::Destination
// (read/destination.hpp), which joins names by the same rule as safe_join.
Selection make_selection(const std::optional<std::vector<std::string>>& only);
bool is_selected(const Selection& selection, std::string_view name);
// `name` joined below `dest`; none when the name is absolute, holds "..", holds
// a control character, or names nothing below `dest`.
std::optional<std::filesystem::path> safe_join(const std::filesystem::path& dest, std::string_view name);
CoreError too_large_error();

// A password that is absent or empty counts as none.
inline std::optional<std::string> effective_password(const std::optional<std::string>& p) {
  if (p && !p->empty()) return p;
  return std::nullopt;
}

}  // namespace pz::read
