// Joining a RAR archive cut into numbered pieces (archive.rar.001, .002, ...:
// a plain byte split, not RAR volumes) into one file that the UnRAR library
// can open by its path. The file is unnamed and opened through
// /proc/self/fd: nothing of it stays on the disk once it is closed, or if the
// process dies. It lies beside the pieces where their folder can take it
// (there the system can share the pieces' blocks instead of copying them),
// else in the system's temporary folder.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "io.hpp"
#include "job.hpp"

namespace pz::rar {

// A piece as it was when it was looked at: a piece that is replaced,
// resized or written to stamps differently.
struct PieceStamp {
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_seconds = 0;
  std::int64_t modified_nanoseconds = 0;
  bool operator==(const PieceStamp&) const = default;
};
using SetStamp = std::vector<PieceStamp>;

// The stamps of the pieces at `pieces`, links followed.
io::Result<SetStamp> stamp_pieces(const std::vector<std::filesystem::path>& pieces);

class JoinedCopy {
 public:
  // The pieces joined in order. A place whose file system has not the room
  // for the whole set (free room, or the largest file it holds) is passed
  // over before anything is written; where no place can take it, the error
  // says how much room joining needs. With a job, the joining counts the
  // bytes of the set in its `total` and `done` (done is set back to 0 at the
  // end) and ends with the cancellation error when it is cancelled.
  static io::Result<JoinedCopy> join(const std::vector<std::filesystem::path>& pieces, Job* job);

  // The path to give the library; valid while this object lives.
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit JoinedCopy(io::File file);

  io::File file_;
  std::filesystem::path path_;
};

// The error of a set of `size` bytes that neither the pieces' folder nor the
// temporary folder can take.
io::Error no_room_to_join(std::uint64_t size);

}  // namespace pz::rar
