// Extracting a RAR archive. The library unpacks and checks each entry in its
// test mode and hands the data out through its callback; every folder, file
// and link is made by the destination writer, so the library itself never
// writes below the destination (it would follow the names and links it is
// given). The one thing it writes is the link of a RAR 1.5-4 symbolic link
// entry, into a private folder of its own, to give out the link's target.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <unordered_map>

#include "rar/rar_format.hpp"
#include "rar/unrar_archive.hpp"
#include "rar/whole_archive.hpp"
#include "read.hpp"
#include "read/beneath.hpp"
#include "read/destination.hpp"
#include "read/entry_failures.hpp"
#include "read/entry_names.hpp"

namespace pz::rar {

namespace {

namespace fs = std::filesystem;
using read::Destination;
using read::FileMeta;

// Host systems as the library reports them.
constexpr std::uint32_t kHostMsDos = 0, kHostOs2 = 1, kHostWindows = 2, kHostUnix = 3, kHostBeOs = 5;
constexpr std::uint32_t kWindowsReadOnly = 0x01;

// Permission bits as the library would set them: Unix modes as stored;
// Windows attributes give 0o444 when read-only, else the default 0o666.
FileMeta meta_of(const Header& h) {
  FileMeta meta;
  if (h.host_os == kHostUnix || h.host_os == kHostBeOs) meta.mode = h.attributes & 0777;
  if ((h.host_os == kHostMsDos || h.host_os == kHostOs2 || h.host_os == kHostWindows) &&
      (h.attributes & kWindowsReadOnly))
    meta.mode = 0444;
  meta.mtime = h.mtime;
  return meta;
}

// How many folders deep the entry `name` lies.
std::size_t entry_depth(std::string_view name) {
  auto components = read::entry_components(name);
  return components && !components->empty() ? components->size() - 1 : 0;
}

// The text of a Windows link as a path of this system.
std::string unix_link_text(std::string text) {
  for (auto& c : text)
    if (c == '\\') c = '/';
  return text;
}

// A regular file below `folder`, opened for reading without following links:
// the source of a file-copy entry.
io::Result<io::File> open_below(const fs::path& folder, const std::string& relative) {
  auto components = read::entry_components(relative);
  if (!components) return io::fail(components.error());
  if (components->empty()) return io::fail(io::Error::from_errno(EISDIR));
  const std::string leaf = components->back();
  components->pop_back();
  read::FolderFd top(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (top.fd() < 0) return io::fail(io::Error::last_os_error());
  auto dir = read::open_beneath(top.fd(), *components, false, relative);
  if (!dir) return io::fail(dir.error());
  const int fd = ::openat(dir->fd(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return io::fail(io::Error::last_os_error());
  io::File file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return io::fail(io::Error::last_os_error());
  if (!S_ISREG(st.st_mode)) return io::fail(io::ErrorKind::InvalidInput, "not a regular file: " + relative);
  return file;
}

class Extraction {
 public:
  Extraction(Archive& archive, Destination& dest, const Selection& selection, const ExtractOptions& options,
             Job& job)
      : archive_(archive), dest_(dest), selection_(selection), options_(options), job_(job) {}

  CoreResult<std::vector<Failure>> run();

 private:
  // How one entry ended, beside success.
  struct EntryEnd {
    enum Kind {
      Library,  // the library failed the entry (damage, password, volume)
      Writer,   // the destination refused the entry or the disk failed it
      Stop,     // the sink stopped the library: see stop_
    } kind;
    RarError library;
    io::Error writer;
  };
  using EntryResult = std::expected<void, EntryEnd>;
  static std::unexpected<EntryEnd> library_failed(const RarError& e) {
    return std::unexpected(EntryEnd{EntryEnd::Library, e, {}});
  }
  static std::unexpected<EntryEnd> writer_failed(const io::Error& e) {
    return std::unexpected(EntryEnd{EntryEnd::Writer, {}, e});
  }
  static std::unexpected<EntryEnd> stopped(const RarError& e) {
    return std::unexpected(EntryEnd{EntryEnd::Stop, e, {}});
  }

  // Makes one selected entry that is not a folder at `target`.
  EntryResult make(const Header& h, const read::Target& target);
  EntryResult file(const Header& h, const read::Target& target);
  EntryResult symlink(const Header& h, const read::Target& target);
  EntryResult hard_link(const Header& h, const read::Target& target);
  EntryResult file_copy(const Header& h, const read::Target& target);
  EntryResult skip();
  // Moves past an entry whose data this extraction does not use.
  EntryResult pass_over();

  Archive& archive_;
  Destination& dest_;
  const Selection& selection_;
  const ExtractOptions& options_;
  Job& job_;
  std::vector<Failure> failures_;
  // Where each file of this extraction went (below the destination), by
  // normalized entry name: the sources of file-copy entries.
  std::unordered_map<std::string, std::string> written_;
  // Why the sink last stopped the library: a write error, or none for a
  // cancellation. The library cannot go on after a stop inside an entry.
  std::optional<io::Error> stop_;
};

Extraction::EntryResult Extraction::skip() {
  if (auto s = archive_.skip([this] { return job_.is_cancelled(); }); !s) return library_failed(s.error());
  return {};
}

// In a solid archive the library decodes an entry it passes over and checks
// it as it does any other; the damage of data nobody takes is no failure of
// this extraction (the entries that are written are checked on their own).
Extraction::EntryResult Extraction::pass_over() {
  auto s = archive_.skip([this] { return job_.is_cancelled(); });
  if (!s && (job_.is_cancelled() || !is_data_damage(s.error()))) return library_failed(s.error());
  return {};
}

Extraction::EntryResult Extraction::file(const Header& h, const read::Target& target) {
  auto writer = dest_.begin_file(target);
  if (!writer) {
    // The entry's data still has to be passed for the archive to go on.
    if (auto s = pass_over(); !s) return s;
    return writer_failed(writer.error());
  }
  stop_.reset();
  const DataSink sink = [&](std::span<const std::uint8_t> data) {
    if (job_.is_cancelled()) return false;
    if (auto w = writer->write(data); !w) {
      stop_ = w.error();
      return false;
    }
    return true;
  };
  if (auto t = archive_.test(sink); !t) {
    writer->abandon();
    if (stop_ || job_.is_cancelled()) return stopped(t.error());
    return library_failed(t.error());
  }
  if (auto c = writer->commit(meta_of(h)); !c) return writer_failed(c.error());
  written_[read::normalized_name(h.name)] = target.path();
  return {};
}

Extraction::EntryResult Extraction::symlink(const Header& h, const read::Target& target) {
  std::string text;
  // Windows links and RAR 1.5-4 Unix links are made only where they lead
  // below the destination; RAR 5 Unix links as they are stored.
  read::LinkReach reach = read::LinkReach::Below;
  if (h.link == LinkKind::Symbolic && h.link_target.empty()) {
    // RAR 1.5-4: the target is the entry's data, which the library gives
    // out only by making the link itself.
    auto old = archive_.old_link_target(entry_depth(h.name));
    if (!old) return library_failed(old.error());
    if (!*old) return writer_failed(read::refused(read::Refusal::SymlinkOutside, h.name));
    text = std::move(**old);
  } else {
    // RAR 5 keeps the target in the header; the entry holds no data.
    if (auto t = archive_.test(); !t) return library_failed(t.error());
    text = h.link_target;
    // The absolute form of Windows links and junctions ("\??\C:\...")
    // reads as a path from the root here, and is refused. (A drive letter
    // on its own reads as a folder's name.)
    if (h.link == LinkKind::Symbolic) reach = read::LinkReach::Anywhere;
    else text = unix_link_text(std::move(text));
  }
  FileMeta meta;
  meta.mtime = meta_of(h).mtime;
  if (auto s = dest_.make_symlink(target, text, meta, reach); !s) return writer_failed(s.error());
  return {};
}

Extraction::EntryResult Extraction::hard_link(const Header& h, const read::Target& target) {
  if (auto s = skip(); !s) return s;
  if (auto l = dest_.make_hard_link(target, read::normalized_name(h.link_target)); !l)
    return writer_failed(l.error());
  return {};
}

// The library would copy the data of an earlier entry from the disk: the
// copy is read from the file this extraction wrote for it (or the one there),
// reached without links.
Extraction::EntryResult Extraction::file_copy(const Header& h, const read::Target& target) {
  if (auto s = skip(); !s) return s;
  const std::string source = read::normalized_name(h.link_target);
  const auto known = written_.find(source);
  auto input = open_below(dest_.folder(), known != written_.end() ? known->second : source);
  if (!input) {
    // A source that leaves the destination refuses the entry, as a hard link's does.
    if (read::is_refusal(input.error())) return writer_failed(input.error());
    const io::Error missing(io::ErrorKind::NotFound, RarError{23, RarStep::Process}.text());
    return writer_failed(missing);
  }
  if (auto w = dest_.write_file(target, *input, job_, meta_of(h)); !w)
    return writer_failed(w.error());
  written_[read::normalized_name(h.name)] = target.path();
  return {};
}

Extraction::EntryResult Extraction::make(const Header& h, const read::Target& target) {
  job_.set_current(h.name);
  switch (h.link) {
    case LinkKind::None: return file(h, target);
    case LinkKind::Symbolic:
    case LinkKind::WindowsSymbolic:
    case LinkKind::Junction: return symlink(h, target);
    case LinkKind::Hard: return hard_link(h, target);
    case LinkKind::FileCopy: return file_copy(h, target);
  }
  return skip();
}

CoreResult<std::vector<Failure>> Extraction::run() {
  auto entry_failed = [&](const std::string& name, const io::Error& e) {
    return read::entry_failed(failures_, options_.keep_going, job_, name, e);
  };
  auto folder_failed = [&](const std::string& name, const io::Error& e) {
    return read::folder_failed(failures_, options_.keep_going, job_, name, e);
  };

  for (;;) {
    if (job_.is_cancelled()) return fail(CoreError::cancelled());
    auto header = archive_.next_header();
    if (!header) return fail(rar::core_error(header.error()));
    if (!*header) return std::move(failures_);
    const Header& h = **header;

    EntryResult result;
    if (h.continued || !read::is_selected(selection_, h.name)) {
      result = pass_over();
    } else if (h.name_cut) {
      // Never written under the start of its name.
      result = pass_over();
      if (result) result = writer_failed(read::refused(read::Refusal::NameCut, h.name));
    } else if (h.is_dir && h.link == LinkKind::None) {  // a Windows link to a folder is a link
      if (auto r = dest_.make_folder(h.name); !r) {
        if (auto s = folder_failed(h.name, r.error()); !s) return fail(s.error());
      }
      result = pass_over();
    } else if (auto target = dest_.plan(h.name, options_.overwrite, job_); !target) {
      if (auto s = folder_failed(h.name, target.error()); !s) return fail(s.error());
      result = pass_over();
    } else if (!*target) {
      result = pass_over();  // Skip policy: something is there
    } else {
      result = make(h, **target);
      if (result) job_.add_done(h.size);
    }
    if (result) continue;

    const EntryEnd& end = result.error();
    if (job_.is_cancelled()) return fail(CoreError::cancelled());
    switch (end.kind) {
      case EntryEnd::Stop:
        if (!stop_) return fail(CoreError::cancelled());
        return fail(read::about_entry(CoreError::from_io(*stop_), h.name));
      case EntryEnd::Writer:
        if (auto s = entry_failed(h.name, end.writer); !s) return fail(s.error());
        continue;
      case EntryEnd::Library: {
        const CoreError e = rar::core_error(end.library);
        if (e.kind != CoreError::Kind::Corrupt || !options_.keep_going) return fail(read::about_entry(e, h.name));
        failures_.push_back({h.name, e.display()});
        // Data that fails its checksum is that entry's failure; the library
        // has passed it, and the entries after it follow.
        if (is_data_damage(end.library)) continue;
        return std::move(failures_);
      }
    }
  }
}

}  // namespace

CoreResult<std::vector<Failure>> RarFormat::extract(const ArchiveSource& source, Destination& dest,
                                                    const Selection& selection, const ExtractOptions& options,
                                                    const JobRef& job) const {
  const auto password = read::effective_password(options.password);
  auto whole = WholeArchive::open(source.path, job.get());
  if (!whole) return fail(CoreError::from_io(whole.error()));
  // The library's list pass first: the sizes of all entries are the job's total.
  auto listing = list(ArchiveSource{whole->path(), source.format}, password, *job);
  if (!listing) return fail(listing.error());
  std::uint64_t total = 0;
  for (const auto& e : listing->entries) total += e.size;
  job->set_done(0);
  job->set_total(total);

  auto archive = Archive::open(whole->path(), OpenMode::Process, password);
  if (!archive) return fail(rar::core_error(archive.error()));
  return Extraction(*archive, dest, selection, options, *job).run();
}

}  // namespace pz::rar
