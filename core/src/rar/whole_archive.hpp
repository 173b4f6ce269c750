// A RAR archive as the UnRAR library can open it: by one path. An archive
// cut into numbered pieces (archive.rar.001, .002, ...: a plain byte split,
// not RAR volumes) is joined for the library into an unnamed file, which it
// opens through /proc/self/fd; nothing of it stays on the disk once the
// operation ends, or if the process dies. The file lies beside the pieces
// where their folder allows it (there the system can share the pieces'
// blocks instead of copying them), else in the system's temporary folder.
#pragma once

#include <filesystem>

#include "io.hpp"
#include "job.hpp"

namespace pz::rar {

class WholeArchive {
 public:
  // The archive at `path`; when `path` names a piece of a set of more than
  // one piece, the joined set. With a job, the joining counts the bytes of
  // the set in its `total` and `done` (done is set back to 0 at the end) and
  // ends with the cancellation error when it is cancelled.
  static io::Result<WholeArchive> open(const std::filesystem::path& path, Job* job = nullptr);

  // The path to give the library; valid while this object lives.
  const std::filesystem::path& path() const { return path_; }

 private:
  WholeArchive(std::filesystem::path path, io::File joined) : path_(std::move(path)), joined_(std::move(joined)) {}

  std::filesystem::path path_;
  io::File joined_;  // the unnamed joined file, when there is one
};

}  // namespace pz::rar
