// The folders that a walk over a 7z archive's entries reads, in order, and
// their decoded data: each folder opened and decoded in its turn, or, for an
// extraction of more than a little data, decoded ahead on a thread of its own
// (StreamsAhead), so that decoding goes on while the files already decoded
// are written.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "job.hpp"
#include "sevenz/archive.hpp"
#include "streams_ahead.hpp"

namespace pz::sevenz {

// One folder as a walk reads it: the files it is given, in order (all of the
// folder's, or those up to the last one wanted).
struct FolderVisit {
  std::size_t folder = 0;
  std::span<const std::size_t> members;
  bool whole = false;  // every file of the folder: its end is checked after the last
  // Why the folder cannot be decoded at all (a coder's method has no
  // decoder): it is not opened, and each of its files fails with this.
  std::optional<SevenZError> unreadable;
};

// The folders holding a file that `wanted` accepts (every folder without
// `wanted`), each up to its last wanted file.
std::vector<FolderVisit> folder_visits(const Archive& archive, const std::function<bool(const FileEntry&)>& wanted);

class FolderReaders {
 public:
  // `ahead`: decode ahead, the job's cancel flag tested before each piece;
  // null: open each folder in its turn. Both outlive this.
  FolderReaders(Archive& archive, std::span<const FolderVisit> visits, const Job* ahead);

  // The decoded data of the next readable visit's folder (the unreadable
  // ones are passed over), from its start. Its reader is dropped before the
  // next call.
  Result<io::ReaderBox> next();

 private:
  // Opens the folder of the k-th readable visit on the reading thread; null,
  // with the error kept, when it cannot be opened.
  io::ReaderBox open_ahead(std::size_t k);

  Archive& archive_;
  std::vector<std::size_t> folders_;  // of the readable visits, in order
  std::size_t next_ = 0;
  // Why a folder could not be opened, kept by the reading thread.
  std::vector<std::optional<SevenZError>> open_errors_;
  std::optional<StreamsAhead> ahead_;
};

}  // namespace pz::sevenz
