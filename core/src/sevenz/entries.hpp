// Walking the entries of a 7z archive with their data: each folder decoded
// once, from its start, in order.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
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

// One entry's bytes of its folder's data, with their CRC-32. The read that
// finds the end of the data fails when the CRC-32 does not match, so that a
// reader that stops at the end learns it first; the folder's decoding is
// sound after that, and the next entry can be read. The folder's last entry
// ends the folder: where its data ends, the folder's must end too, and a
// folder that decodes to more than it declares makes the end of that
// entry's data a read error.
//
// An error of the folder's decoding (damaged data, data cut short) ends the
// folder: the decoder is not read again, and every later read of this
// entry fails with the same error.
class EntryData final : public io::Reader {
 public:
  EntryData(io::Reader& folder, const FileEntry& file, bool ends_folder = false)
      : folder_(folder), file_(file), remaining_(file.size), ends_folder_(ends_folder) {}
  // An entry that lies after the place where its folder's decoding failed:
  // every read fails, and the folder is not touched.
  static EntryData after_damage(io::Reader& folder, const FileEntry& file);
  // An entry whose folder cannot be decoded at all, for `why`: every read
  // fails with it, and `folder` is not touched.
  static EntryData unreadable(io::Reader& folder, const FileEntry& file, io::Error why);
  io::Result<std::size_t> read(std::span<std::uint8_t> buf) override;
  // Reads what is left, then tests the CRC-32 (ReadRest) or not (SkipRest).
  Result<void> finish(AfterEntry after);
  // The error that ended the folder's decoding inside this entry's data (or
  // before it), once met.
  const io::Error* folder_error() const { return folder_error_ ? &*folder_error_ : nullptr; }

 private:
  bool crc_matches() const { return !file_.crc || crc_ == *file_.crc; }
  io::Status check_folder_end();
  io::Error folder_failed(io::Error e);

  io::Reader& folder_;
  const FileEntry& file_;
  std::uint64_t remaining_;
  bool ends_folder_;
  bool folder_end_checked_ = false;
  std::uint32_t crc_ = 0;
  std::optional<io::Error> folder_error_;
};

// The step given each entry: its index in the file list, its record and a
// reader of its data. An error ends the walk with it. A failure of the
// entry's data is the entry's own: a step that records it and goes on gets
// the next entry, in the same folder as far as its decoding goes on, and in
// the next folders.
using EntryStep = std::function<Result<AfterEntry>(std::size_t index, const FileEntry& file, EntryData& data)>;

// Which entries with data a walk is for; the others are offered only where
// the folder must be decoded through them to reach a wanted one.
using WantedEntry = std::function<bool(const FileEntry& file)>;

// The entries of each folder in turn, then the entries without data (each
// with an empty reader). Where a folder's decoding fails, the entries after
// that place in the folder are still offered, each with data that fails at
// once (EntryData::after_damage), and the walk goes on with the next folder.
// A folder with a coder whose method has no decoder is not opened: each of
// its entries is offered with data that fails with the unsupported method
// (EntryData::unreadable), and the walk goes on. Errors of the walk itself
// (a folder whose coders cannot be set up, the checksum of a whole folder, a
// cancellation) end it. With `wanted`, a folder that holds no wanted entry
// is not decoded at all, and a folder's decoding stops after its last wanted
// entry. With `decode_ahead`, the folders are decoded on a thread of their
// own ahead of the steps (its cancel flag tested there too), in a bounded
// amount; the steps see the same data and errors.
Result<void> for_each_entry(Archive& archive, const EntryStep& step, const WantedEntry& wanted = {},
                            const Job* decode_ahead = nullptr);
// Reads `data` to its end in pieces of `piece` bytes and drops it.
io::Status read_through(io::Reader& data, std::size_t piece);

// The job's cancellation as a step hands it to the walk.
SevenZError cancellation();

// The data of file `index`, its CRC-32 tested; the files before it in its
// folder are decoded and dropped. The job's cancel flag is tested every 64 KiB
// of data decoded.
Result<std::vector<std::uint8_t>> read_file_data(Archive& archive, std::size_t index, const Job& job);

}  // namespace pz::sevenz
