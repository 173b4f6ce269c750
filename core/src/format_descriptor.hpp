// One archive format as the engine's operations see it: how an input is
// recognized as it, and its listing, test, extraction, preview read and
// writing. Each format folder defines one descriptor; format_table.cpp lists
// them once. The operations (read.cpp, write.cpp) and detection (format.cpp)
// go through this interface and know no format by name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "pz/error.hpp"
#include "io.hpp"
#include "job.hpp"

namespace pz {

// Defined in format.hpp, read.hpp, write.hpp and read/destination.hpp; the
// interface needs only their names.
enum class ArchiveFormat;
struct Listing;
struct TestReport;
struct ExtractOptions;
struct Failure;
struct CompressOptions;
struct Item;
using Selection = std::optional<std::unordered_set<std::string>>;
namespace read {
class Destination;
}

// What a format worked out while it recognized an input (a ZIP's located
// central directory, say), handed on to the operation so that it is not
// worked out twice.
struct ProbeFindings {
  virtual ~ProbeFindings() = default;
};

struct Recognized {
  ArchiveFormat format;
  std::unique_ptr<ProbeFindings> findings;
};

// What a format looks at to recognize an input.
struct ProbeInput {
  std::string_view lower_name;         // the path as lower-cased UTF-8
  std::span<const std::uint8_t> head;  // the first bytes, at most 512
  io::ReadSeek& input;                 // the whole input; its reads test the job's cancel flag
  std::uint64_t len = 0;
};

// An opened archive, as one operation reads it.
struct ArchiveSource {
  const std::filesystem::path& path;
  ArchiveFormat format;
  // At its start; counts its reads in the job (test, extract, unless the
  // format counts its progress itself) or tests the job's cancel flag
  // (listing, preview). None where the format reads the archive by its path.
  io::ReadSeek* input = nullptr;
  std::uint64_t len = 0;
  ProbeFindings* findings = nullptr;
};

class FormatDescriptor {
 public:
  virtual ~FormatDescriptor() = default;

  // Whether this descriptor reads and writes `format`.
  virtual bool handles(ArchiveFormat format) const = 0;
  // The input by its first bytes and its name: which of this descriptor's
  // formats it holds, or none. Only input/output errors are reported.
  virtual io::Result<std::optional<Recognized>> probe(const ProbeInput& in) const = 0;
  // Asked of every format once none knew the first bytes: a look further
  // into the input (the end of a ZIP with data in front, an empty tar).
  virtual io::Result<std::optional<Recognized>> probe_further(const ProbeInput&) const { return std::nullopt; }
  // Whether the operations read the archive by its path themselves: the
  // opened input is closed before them and `ArchiveSource::input` is none.
  virtual bool reads_by_path() const { return false; }
  // Whether a test and an extraction count the archive's bytes in the job's
  // progress themselves, each byte once: their input then tests the job's
  // cancel flag but counts nothing.
  virtual bool counts_own_progress() const { return false; }

  // The entries and the solid flag; the caller fills format, archive_size
  // and the encrypted flag. A listing and a preview read test the job's
  // cancel flag as they go. Passwords are none or not empty.
  virtual CoreResult<Listing> list(const ArchiveSource& archive, const std::optional<std::string>& password,
                                   Job& job) const = 0;
  virtual CoreResult<TestReport> test(const ArchiveSource& archive, const std::optional<std::string>& password,
                                      const JobRef& job) const = 0;
  // Every folder, file and link is made through `dest`.
  virtual CoreResult<std::vector<Failure>> extract(const ArchiveSource& archive, read::Destination& dest,
                                                   const Selection& selection, const ExtractOptions& options,
                                                   const JobRef& job) const = 0;
  // The data of the first entry whose normalized name is `entry`'s.
  virtual CoreResult<std::vector<std::uint8_t>> read_entry(const ArchiveSource& archive, const std::string& entry,
                                                           const std::optional<std::string>& password,
                                                           std::uint64_t max_bytes, Job& job) const = 0;
  // Writes the archive of `items` into `output`, a new empty file that the
  // writer owns from here on.
  virtual CoreStatus write(io::File output, const CompressOptions& options, const std::vector<Item>& items,
                           const JobRef& job) const = 0;
  // Why `options` cannot be written before any input is walked, if they cannot.
  virtual CoreStatus can_write(const CompressOptions&) const { return {}; }
};

// Every format, in the order in which they are asked to recognize an input.
std::span<const FormatDescriptor* const> format_descriptors();
// The descriptor that handles `format`.
const FormatDescriptor& descriptor_of(ArchiveFormat format);

}  // namespace pz
