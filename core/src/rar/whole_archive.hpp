// A RAR archive as the UnRAR library can open it: by one path. An archive
// cut into numbered pieces (archive.rar.001, .002, ...: a plain byte split,
// not RAR volumes) is given as the joined copy of its pieces, which the
// operations on that set share (joined_sets.hpp). A later volume of a RAR
// volume set (archive.part2.rar, archive.r00) is read from the set's first
// volume when that is beside it, so that every entry of the set is seen, as
// unrar reads it.
#pragma once

#include <filesystem>
#include <memory>

#include "io.hpp"
#include "job.hpp"
#include "rar/piece_join.hpp"

namespace pz::rar {

class WholeArchive {
 public:
  // The archive at `path`; when `path` names a piece of a set of more than
  // one piece, the joined set; when it names a later volume of a volume set,
  // the set's first volume. With a job, a join counts the bytes of the set
  // in its `total` and `done` (done is set back to 0 at the end), and a join
  // or a wait for another operation's join ends with the cancellation error
  // when the job is cancelled.
  static io::Result<WholeArchive> open(const std::filesystem::path& path, Job* job = nullptr);

  // The path to give the library; valid while this object lives.
  const std::filesystem::path& path() const { return joined_ ? joined_->path() : path_; }

 private:
  WholeArchive(std::filesystem::path path, std::shared_ptr<const JoinedCopy> joined)
      : path_(std::move(path)), joined_(std::move(joined)) {}

  std::filesystem::path path_;
  std::shared_ptr<const JoinedCopy> joined_;  // when the archive is in pieces
};

}  // namespace pz::rar
