// The destination writer: the one way extraction writes to the disk, for
// every format.
//
// A Destination holds the destination folder open and makes folders, files
// and links strictly below it. Entry names are joined by the safe-join rule
// (no absolute names, no "..", no control characters); nothing is created or
// written through a symbolic link below the destination, whether an earlier
// entry made it or it was there before. Every file is written to a temporary
// file beside its target and moved into place only when it is complete, so a
// failed or cancelled entry leaves whatever was there as it was and no
// temporary file behind. Where the file system makes files without a name
// (O_TMPFILE), the temporary file has none until it is complete, so that a
// run killed midway leaves nothing either; elsewhere it has a name of the
// form ".pz-….tmp". A file that replaces another takes such a name for a
// moment, to be exchanged with the old one.
//
// The steps for one entry:
//
//   auto dest = read::Destination::open(folder);           // once per extraction
//   dest->make_folder("docs");                              // a folder entry
//   auto target = dest->plan("docs/a.txt", policy, job);    // where a file goes
//   if (!target) -> the entry's failure (is_refusal() tells a refused entry
//                   from a failure of the disk; cancellation is the job's)
//   if (!*target) -> Skip: something is there; pass the entry over
//   dest->write_file(**target, reader, job, {mode, mtime}); // pull style
//                   (an io::HoleReader's holes stay holes)
//
// or, when the data is pushed (a library's callback hands out pieces):
//
//   auto file = dest->begin_file(**target);
//   file->write(piece) ...; file->commit(meta);   // or let it go: abandoned
//
// Links: make_symlink(**target, link_text, meta, reach) and
// make_hard_link(**target, source_entry_name).
//
// Errors are io errors. A refused entry (its name, a link in its way, a hard
// link that leaves the destination) is a Refusal error (read/entry_names.hpp)
// whose subject is the name; it is that entry's failure, counted by the
// format path's rule for a failure of one entry (recorded under keep_going,
// else the end), never passed over in silence. Cancellation is the job's
// cancellation error. A failed or cancelled write has already dropped its
// temporary file: there is nothing for the caller to remove.
//
// Permission bits are the entry's less the umask the process had when the
// Destination was opened; no archive makes a file writable by others unless
// the umask allows it. A file without a name is made with them where the
// system takes the umask off (no default ACL on the folder); otherwise, and
// where they differ, they are set with fchmod on the open file.
//
// One thread uses a Destination at a time; targets and file writers are used
// with the Destination that made them, and never outlive it. It keeps the
// folder of the last entry open, so that entries in one folder take no walk
// from the top, and it remembers per name the next free number of the Rename
// policy, so that many entries of one name take linear time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "io.hpp"
#include "job.hpp"
#include "read.hpp"

namespace pz::read {

class FolderFd;

// What an archive records for a file beside its data.
struct FileMeta {
  // Permission bits: only the bits 0o777 count, and the user's file-creation
  // mask (umask) is taken off them. None: 0o666 before the mask.
  std::optional<std::uint32_t> mode;
  // Seconds since 1970, set as access and modification time. None: now.
  std::optional<std::int64_t> mtime;
};

// Where a symbolic link may point.
enum class LinkReach {
  Anywhere,  // as stored: tar and RAR 5 Unix links
  Below,     // only below the destination: the link is refused otherwise
};

// What to do with the data of a file whose reading fails.
enum class OnReadError {
  Discard,      // drop it: an old file stays as it was
  KeepPartial,  // keep what was read where that replaces nothing (salvage);
                // a cancellation still drops it
};

// Where one file, symbolic link or hard link entry goes: a name in a folder
// below the destination, the folder created. Made by Destination::plan and
// used with the Destination that made it.
class Target {
 public:
  // The path below the destination, "/"-separated: the name actually used
  // (under Rename, the free numbered name).
  const std::string& path() const { return path_; }

 private:
  friend class Destination;
  friend class FileWriter;
  std::shared_ptr<const FolderFd> folder_;
  std::string leaf_;  // the name inside folder_
  std::string path_;
  std::string key_;   // the joined name the entry asked for
  Overwrite policy_ = Overwrite::Replace;
};

// A file being written (push style). The data goes to a temporary file
// beside the target, through a write buffer; commit() sets the permission
// bits and times on the open file and moves it into place. Dropped without a
// commit, the temporary file is removed.
class FileWriter {
 public:
  FileWriter(FileWriter&& o) noexcept;
  FileWriter& operator=(FileWriter&&) = delete;
  ~FileWriter();

  io::Status write(std::span<const std::uint8_t> data);
  // Lets the file grow by `n` zero bytes that are left as a hole: they take
  // no room on a file system that keeps holes (the file's size is set when
  // it is finished).
  io::Status leave_hole(std::uint64_t n);
  // Moves the complete file into place: over what is there for Replace;
  // for Skip and Rename only where nothing is (Rename takes the next free
  // name when its name was taken meanwhile; Skip then drops the file). After a
  // failure the temporary file is gone.
  io::Status commit(const FileMeta& meta = {});
  // Moves what was written so far into place where nothing is, else drops
  // it; default permission bits, no times.
  io::Status keep_partial();
  // Removes the temporary file. Done by the destructor when not committed.
  void abandon();

 private:
  friend class Destination;
  struct Impl;
  explicit FileWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class Destination {
 public:
  // Creates `folder` with its missing parents (0o777 before the mask) and
  // holds it open. The folder itself and those above it are the user's and
  // are followed as they are, links included.
  static io::Result<Destination> open(const std::filesystem::path& folder);

  Destination(Destination&&) noexcept;
  Destination& operator=(Destination&&) noexcept;
  ~Destination();

  const std::filesystem::path& folder() const;

  // Joins `name` below the destination for a file, symbolic link or hard
  // link entry and creates its folder. Nothing at that name: the target.
  // Something there (a link counts, wherever it points): Replace gives the
  // target (the entry replaces it when complete), Skip gives none, Rename the
  // first free name "stem (n).ext" in that folder. The free-name search ends
  // with the job's cancellation error when the job is cancelled.
  io::Result<std::optional<Target>> plan(std::string_view name, Overwrite policy, const Job& job);

  // Whether plan() would pass a file entry of `name` over under `policy`
  // (Skip, and something stands at the name), as far as can be told without
  // creating anything: a name that cannot be joined or looked up is not.
  // Lets a format skip decoding data that no entry will be written from.
  bool will_skip(std::string_view name, Overwrite policy);

  // Creates the folder `name` with its missing parents (0o777 before the
  // mask); an existing folder is fine. A name that names the destination
  // itself ("./") creates nothing.
  io::Status make_folder(std::string_view name);

  // Starts a file at `target` (push style).
  io::Result<FileWriter> begin_file(const Target& target);

  // Writes all of `data` into a file at `target` (pull style): read in pieces
  // of 64 KiB, the job's cancel flag tested before each, through a 256 KiB
  // write buffer; then committed with `meta`. A read or write error, or the
  // cancellation, is returned after the data is dropped (or kept, as
  // `on_read_error` says for a read error).
  io::Status write_file(const Target& target, io::Reader& data, const Job& job, const FileMeta& meta = {},
                        OnReadError on_read_error = OnReadError::Discard);
  // The same, leaving the holes of `data` as holes in the file.
  io::Status write_file(const Target& target, io::HoleReader& data, const Job& job, const FileMeta& meta = {},
                        OnReadError on_read_error = OnReadError::Discard);

  // A symbolic link at `target` holding `link_text` (never followed, whatever
  // it points to); `meta.mtime` is set on the link itself. With
  // LinkReach::Below the link is made only where it leads below the
  // destination, through the links there (read/link_reach.hpp), and refused
  // (SymlinkOutside) otherwise.
  io::Status make_symlink(const Target& target, std::string_view link_text, const FileMeta& meta = {},
                          LinkReach reach = LinkReach::Anywhere);

  // A hard link at `target` to the file of the entry named `source` (joined
  // by the same rule, and reached without links): the file written for that
  // name in this extraction, renamed or not, or the file already there. A
  // symbolic link as the source is linked itself.
  io::Status make_hard_link(const Target& target, std::string_view source);

 private:
  friend class FileWriter;
  struct State;
  // Starts a file that will most likely be committed with `likely`.
  io::Result<FileWriter> begin_file(const Target& target, const FileMeta& likely);
  io::Status write_pieces(const Target& target, io::Reader& data, io::HoleReader* holes, const Job& job,
                          const FileMeta& meta, OnReadError on_read_error);
  explicit Destination(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace pz::read
