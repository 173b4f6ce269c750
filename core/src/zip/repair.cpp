// Salvaging a damaged ZIP archive: every local header in the file is tried,
// and each entry that reads cleanly is compressed anew into a fresh archive.
// The file is scanned through a window and each entry's data streams through
// to the new archive, so memory stays the same whatever the input holds.
#include <algorithm>
#include <filesystem>
#include <set>

#include "concat.hpp"
#include "format.hpp"
#include "pz/tools.hpp"
#include "write/new_file.hpp"
#include "write/path_text.hpp"
#include "zip/local_stream.hpp"
#include "zip/writer.hpp"

namespace pz::tools {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kOutputBuffer = 8192;
constexpr std::size_t kWindow = 64 * 1024;
constexpr std::size_t kPiece = 64 * 1024;
constexpr std::uint8_t kLocalSig[4] = {'P', 'K', 3, 4};

// Named after the archive: for a split set, after the set (backup.zip.001
// gives backup (repaired).zip, as backup.zip does), not after its first part.
fs::path repaired_path(const fs::path& damaged, bool split_set) {
  const fs::path archive = split_set ? concat::joined_name(damaged) : damaged;
  std::string stem;
  if (archive.has_filename()) {
    const std::string name = write::lossy_utf8(archive.filename().string());
    stem = name == ".." ? name : write::split_extension(name).stem;
  }
  return damaged.parent_path() / (stem + " (repaired).zip");
}

// Finds local header signatures in the file, reading it a window at a time.
class SignatureScanner {
 public:
  SignatureScanner(io::ReadSeek& file, std::uint64_t len) : file_(file), len_(len) { window_.reserve(kWindow); }

  // The offset of the next signature at or after `from`, or none.
  io::Result<std::optional<std::uint64_t>> next(std::uint64_t from) {
    for (std::uint64_t at = from; at < len_ && len_ - at >= 4;) {
      if (at < start_ || at + 4 > start_ + window_.size())
        if (auto ok = load(at); !ok) return io::fail(ok.error());
      const auto* begin = window_.data() + (at - start_);
      const auto* end = window_.data() + window_.size();
      const auto* hit = std::search(begin, end, std::begin(kLocalSig), std::end(kLocalSig));
      if (hit != end) return start_ + static_cast<std::uint64_t>(hit - window_.data());
      // The last 3 bytes may begin a signature that the next window ends.
      at = start_ + window_.size() - 3;
    }
    return std::nullopt;
  }

 private:
  io::Status load(std::uint64_t at) {
    start_ = at;
    window_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, len_ - at)));
    if (auto r = file_.seek(io::SeekFrom::start(at)); !r) return io::fail(r.error());
    auto got = io::read_full(file_, window_);
    if (!got) return io::fail(got.error());
    window_.resize(*got);
    if (*got < 4) return io::fail(io::Error::unexpected_eof());
    return {};
  }

  io::ReadSeek& file_;
  std::uint64_t len_;
  std::vector<std::uint8_t> window_;
  std::uint64_t start_ = 0;
};

bool is_folder_name(const std::string& name) {
  return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

// A folder's name as written: trailing "/" dropped, then one "/" added unless
// the name now ends in "\".
std::string folder_entry_name(std::string name) {
  while (!name.empty() && name.back() == '/') name.pop_back();
  if (name.empty() || name.back() != '\\') name += '/';
  return name;
}

// How one entry's reading ended: read whole, lost with a reason, or stopped
// by the writer or a cancellation (which end the repair).
struct Outcome {
  bool read_whole = false;
  std::string lost;
  std::optional<CoreError> stop;
};

// Reads the entry's data to its end in pieces, each piece through `sink`
// (when given); the job's cancel flag is checked before each piece.
Outcome read_through(io::Reader& data, zip::ZipWriter* sink, const std::string& name, const Job& job) {
  std::vector<std::uint8_t> piece(kPiece);
  for (;;) {
    if (job.is_cancelled()) return {false, {}, CoreError::cancelled()};
    auto n = io::read_some(data, piece);
    if (!n) return {false, name + ": " + n.error().text, std::nullopt};
    if (*n == 0) return {true, {}, std::nullopt};
    if (sink)
      if (auto w = io::write_all(*sink, std::span(piece).first(*n)); !w) return {false, {}, CoreError::from_io(w.error())};
  }
}

// Copies a file entry into the new archive as it is read; an entry that
// fails to read is taken out again.
Outcome copy_file(zip::ZipWriter& out, zip::LocalEntry& entry, const std::optional<std::string>& password,
                  const Job& job) {
  zip::EntryOptions o;
  o.time = zip::dos_time_now();
  o.method = zip::Method::Deflate;
  o.level = 6;
  // The reader holds the data to its declared size, so that size decides.
  o.large_file = entry.info.uncompressed_size > zip::kLargeFileThreshold;
  o.password = password;
  if (auto r = out.start_file(entry.info.name, o); !r) return {false, {}, CoreError::from_io(r.error())};
  Outcome outcome = read_through(*entry.data, &out, entry.info.name, job);
  // Cut short (damage, a cancellation, the writer): none of it stays.
  if (!outcome.read_whole)
    if (auto r = out.discard_file(); !r && !outcome.stop) outcome.stop = CoreError::from_io(r.error());
  return outcome;
}

io::Status add_folder(zip::ZipWriter& out, const std::string& name) {
  zip::EntryOptions o;
  o.time = zip::dos_time_now();
  o.method = zip::Method::Stored;
  o.unix_mode = 0040755;
  return out.add_directory(folder_entry_name(name), o);
}

}  // namespace

CoreResult<RepairReport> repair_zip(const fs::path& path, const std::optional<std::string>& password,
                                    const JobRef& job) {
  // A split set is read whole, its parts joined, as the other operations read it.
  auto opened = format::open_input(path);
  if (!opened) return fail(CoreError::from_io(opened.error()));
  io::ReadSeek& input = *opened->input;
  const std::uint64_t len = opened->len;
  job->set_total(len);

  RepairReport report;
  auto created = write::create_new_file(repaired_path(path, opened->split_set), *job);
  if (!created) return fail(CoreError::from_io(created.error()));
  report.output = created->path;
  zip::ZipWriter out(std::make_unique<io::File>(std::move(created->file)),
                     zip::WriterSettings{.buffer_capacity = kOutputBuffer});
  const std::optional<std::string> in_use =
      password && !password->empty() ? password : std::optional<std::string>{};

  // On a failure of the writer or a cancellation the archive is still closed
  // with what it holds so far.
  auto stop = [&](CoreError e) -> CoreResult<RepairReport> {
    (void)out.finish();
    return fail(std::move(e));
  };

  SignatureScanner scanner(input, len);
  std::set<std::string> written;
  std::uint64_t pos = 0;
  for (;;) {
    auto found = scanner.next(pos);
    if (!found) return stop(CoreError::from_io(found.error()));
    if (!*found) break;
    const std::uint64_t start = **found;
    if (job->is_cancelled()) return stop(CoreError::cancelled());
    job->set_done(start);

    if (auto r = input.seek(io::SeekFrom::start(start)); !r) return stop(CoreError::from_io(r.error()));
    io::BufReader reader(std::make_unique<io::BorrowedReader>(input), kPiece);
    auto entry = zip::read_local_entry(reader, in_use, len - start);
    if (!entry) {
      report.lost.push_back(entry.error().text());
      pos = start + 4;
      continue;
    }
    const std::string& name = entry->info.name;
    const bool fresh = !written.contains(name);
    if (fresh) job->set_current(name);
    Outcome outcome;
    if (fresh && !is_folder_name(name)) {
      outcome = copy_file(out, *entry, in_use, *job);
    } else {
      // A folder's data (normally none) and a repeated name's data are read
      // to learn whether the entry is whole, and dropped.
      outcome = read_through(*entry->data, nullptr, name, *job);
      if (outcome.read_whole && fresh)
        if (auto r = add_folder(out, name); !r) outcome.stop = CoreError::from_io(r.error());
    }
    if (outcome.stop) return stop(std::move(*outcome.stop));
    if (!outcome.read_whole) {
      report.lost.push_back(std::move(outcome.lost));
      pos = start + 4;
      continue;
    }
    if (fresh) {
      written.insert(name);
      ++report.recovered;
    }
    pos = start + std::max<std::uint64_t>(entry->total_len(), 4);
  }

  if (auto r = out.finish(); !r) return fail(CoreError::from_io(r.error()));
  if (report.recovered == 0) {
    std::error_code ec;
    fs::remove(report.output, ec);
    return fail(CoreError::corrupt("No files could be recovered"));
  }
  return report;
}

}  // namespace pz::tools
