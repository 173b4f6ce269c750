// The ZIP reader over a seekable input: the end records, the central
// directory, and each entry's local header and data.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "io.hpp"
#include "job.hpp"
#include "zip/entry_info.hpp"
#include "zip/locate.hpp"
#include "zip/zip_error.hpp"

namespace pz::zip {

class ZipArchive {
 public:
  // Finds the end records and reads the whole central directory. The input
  // is borrowed and must outlive the archive and every reader it opens. A
  // job's cancel flag is tested every few thousand entries of the directory.
  static std::expected<ZipArchive, ZipError> open(io::ReadSeek& input, std::uint64_t len,
                                                  const Job* job = nullptr);
  // The same over an end record and a central directory already read from
  // `input`.
  static std::expected<ZipArchive, ZipError> open(io::ReadSeek& input, std::uint64_t len, const EndRecord& end,
                                                  const CentralDirectory& cd, const Job* job = nullptr);

  std::size_t size() const { return entries_.size(); }
  const EntryInfo& entry(std::size_t i) const { return entries_[i]; }
  const std::vector<EntryInfo>& entries() const { return entries_; }
  // Hands the entries over; the archive is of no further use.
  std::vector<EntryInfo> take_entries() && { return std::move(entries_); }

  // Reads entry i's local header; answers where its stored data starts.
  std::expected<std::uint64_t, ZipError> locate_data(std::size_t i);

  // Why entry i cannot be read, if it cannot: its local header does not
  // parse where the directory says, its header or data reaches into the
  // central directory, or it lies across another entry (below). Every
  // entry's verdict is worked out on the first call, the local headers read
  // in file order through a window of bytes.
  //
  // Entries that lie across each other are blamed as few as can be: those
  // kept are the most entries whose headers and data do not overlap, and
  // between equal choices the one that starts first. An entry whose offset
  // points into another's data is blamed, never the other; data that runs
  // over the headers of several sound entries blames its own entry. Of
  // records that share one local header, one whose CRC-32 agrees with the
  // header is kept before one that does not.
  std::optional<ZipError> damage(std::size_t i);
  // Whether entry i's local header parses where the directory says.
  bool local_header_found(std::size_t i);

  // Opens entry i for reading, unless damage() blames it; then the
  // decryption set-up. The reader borrows the input; open one entry at a
  // time.
  std::expected<io::ReaderBox, ZipError> open_entry(std::size_t i, const std::optional<std::string>& password);

  // From here on the archive's bytes count in `job`'s progress as they are
  // used, each byte once: the central directory with the end records at
  // once, then an entry's local header when the entry is opened and its
  // stored data as it is read. The reads that find the end records, the
  // directory and the local headers count nothing: an entry's bytes count
  // when it is read, not when its neighbour's header is looked at.
  void count_progress(JobRef job);

  // Damage of the directory that does not keep the entries from being read:
  // an end record that counts fewer entries than the central directory
  // holds (all of them are read).
  const std::optional<ZipError>& directory_damage() const { return directory_damage_; }

 private:
  enum class State : std::uint8_t { Sound, BadHeader, IntoDirectory, Overlaps };
  struct Verdict {
    std::uint64_t data = 0;  // where the stored data starts, once the header parsed
    State state = State::Sound;
    bool agrees = false;     // the local header's CRC-32 is the record's
  };

  ZipArchive(io::ReadSeek& input, std::uint64_t len) : input_(&input), len_(len) {}
  std::expected<std::uint64_t, ZipError> read_local_header(std::size_t i, std::span<std::uint8_t, kLocalHeaderSize> h);
  void work_out_verdicts();
  void read_local_headers();
  void blame_overlaps();
  // Reads the input from `at` into `window` (at most its size); answers the count read.
  std::size_t read_window(std::uint64_t at, std::vector<std::uint8_t>& window, std::size_t want);

  io::ReadSeek* input_;
  std::uint64_t len_;
  std::uint64_t cd_offset_ = 0;
  std::vector<EntryInfo> entries_;
  std::vector<Verdict> verdicts_;              // empty until first needed
  std::map<std::size_t, ZipError> bad_headers_;  // why a local header did not parse
  std::optional<ZipError> directory_damage_;
  JobRef progress_;  // none: nothing is counted
};

// Parses the first `count` headers of the central directory bytes (already
// checked to walk) into entries; `prefix` is added to every local header
// offset. Stops early, with the entries so far, once `job` is cancelled.
std::vector<EntryInfo> parse_central_directory(const std::vector<std::uint8_t>& cd, std::uint64_t count,
                                               std::uint64_t prefix, const Job* job = nullptr);

}  // namespace pz::zip
