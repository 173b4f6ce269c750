// Walking the entries of a 7z archive with their data: each folder decoded
// once, from its start, in order.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "io.hpp"
#include "job.hpp"
#include "sevenz/header.hpp"
#include "sevenz/archive.hpp"

namespace pz::sevenz {

// What the walk does with the part of an entry's data that the step left.
enum class AfterEntry {
  ReadRest,  // read it and test the entry's CRC-32
  SkipRest,  // decode it and drop it, untested
};

// One entry's bytes of its folder's data, with their CRC-32. The folder's
// last entry ends the folder: where its data ends, the folder's must end
// too, and a folder that decodes to more than it declares makes the end
// of that entry's data a read error.
class EntryData final : public io::Reader {
 public:
  EntryData(io::Reader& folder, const FileEntry& file, bool ends_folder = false)
      : folder_(folder), file_(file), remaining_(file.size), ends_folder_(ends_folder) {}
  io::Result<std::size_t> read(std::span<std::uint8_t> buf) override;
  // Makes the end of the data a read error when the CRC-32 does not match,
  // so that a reader that stops at the end learns it first.
  void test_at_end() { test_at_end_ = true; }
  bool checksum_mismatch() const { return checksum_mismatch_; }
  // Reads what is left, then tests the CRC-32 (ReadRest) or not (SkipRest).
  Result<void> finish(AfterEntry after);

 private:
  bool crc_matches() const { return !file_.crc || crc_ == *file_.crc; }
  io::Status check_folder_end();

  io::Reader& folder_;
  const FileEntry& file_;
  std::uint64_t remaining_;
  bool ends_folder_;
  bool folder_end_checked_ = false;
  std::uint32_t crc_ = 0;
  bool test_at_end_ = false;
  bool checksum_mismatch_ = false;
};

// The step given each entry: its index in the file list, its record and a
// reader of its data. An error ends the walk with it.
using EntryStep = std::function<Result<AfterEntry>(std::size_t index, const FileEntry& file, EntryData& data)>;

// Which entries with data a walk is for; the others are offered only where
// the folder must be decoded through them to reach a wanted one.
using WantedEntry = std::function<bool(const FileEntry& file)>;

// The entries of each folder in turn, then the entries without data (each
// with an empty reader). Errors of the walk itself (a folder that cannot be
// decoded, a CRC-32 that does not match) end it. With `wanted`, a folder
// that holds no wanted entry is not decoded at all, and a folder's decoding
// stops after its last wanted entry.
Result<void> for_each_entry(Archive& archive, const EntryStep& step, const WantedEntry& wanted = {});

// Reads `data` to its end in pieces of `piece` bytes and drops it.
io::Status read_through(io::Reader& data, std::size_t piece);

// The job's cancellation as a step hands it to the walk.
SevenZError cancellation();

// The data of file `index`, its CRC-32 tested; the files before it in its
// folder are decoded and dropped. The job's cancel flag is tested every 64 KiB
// of data decoded.
Result<std::vector<std::uint8_t>> read_file_data(Archive& archive, std::size_t index, const Job& job);

}  // namespace pz::sevenz
