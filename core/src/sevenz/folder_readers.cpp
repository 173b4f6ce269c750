#include "sevenz/folder_readers.hpp"

#include <algorithm>

#include "sevenz/read_errors.hpp"

namespace pz::sevenz {

namespace {

// A folder after the one being read is opened early, so that its decoders
// start, when it decodes to at most this: its decoders then hold about as
// much beside those of the folder before.
constexpr std::uint64_t kOpenEarlyMax = std::uint64_t{256} << 20;
// Less data than this in all is decoded in turn: it would fit in a few
// pieces read ahead, and the thread would not pay for itself.
constexpr std::uint64_t kAheadMin = 1 << 20;

std::uint64_t bytes_of(const Archive& archive, std::span<const std::size_t> members) {
  std::uint64_t sum = 0;
  for (std::size_t i : members) sum += std::min(archive.files()[i].size, UINT64_MAX - sum);
  return sum;
}

}  // namespace

std::vector<FolderVisit> folder_visits(const Archive& archive, const std::function<bool(const FileEntry&)>& wanted) {
  std::vector<FolderVisit> visits;
  const auto& files = archive.files();
  for (std::size_t f = 0; f < archive.folder_files().size(); ++f) {
    std::span<const std::size_t> members = archive.folder_files()[f];
    if (wanted) {
      const auto last = std::find_if(members.rbegin(), members.rend(), [&](std::size_t i) { return wanted(files[i]); });
      members = members.first(static_cast<std::size_t>(members.rend() - last));
    }
    if (members.empty()) continue;
    visits.push_back(FolderVisit{f, members, members.size() == archive.folder_files()[f].size(),
                                 unsupported_coder(archive.streams().folders[f])});
  }
  return visits;
}

FolderReaders::FolderReaders(Archive& archive, std::span<const FolderVisit> visits, const Job* ahead)
    : archive_(archive) {
  std::vector<StreamsAhead::Stream> streams;
  std::uint64_t total = 0;
  for (const FolderVisit& v : visits) {
    if (v.unreadable) continue;
    folders_.push_back(v.folder);
    const std::uint64_t bytes = bytes_of(archive, v.members);
    const bool open_early = archive.streams().folders[v.folder].unpack_size() <= kOpenEarlyMax;
    streams.push_back(StreamsAhead::Stream{bytes, v.whole, open_early});
    total += std::min(bytes, UINT64_MAX - total);
  }
  open_errors_.resize(folders_.size());
  if (!ahead || total < kAheadMin) return;
  ahead_.emplace(std::move(streams), [this](std::size_t k) { return open_ahead(k); }, *ahead);
}

io::ReaderBox FolderReaders::open_ahead(std::size_t k) {
  auto opened = archive_.open_folder(folders_[k]);
  if (!opened) {
    open_errors_[k] = std::move(opened.error());
    return nullptr;
  }
  return std::move(*opened);
}

Result<io::ReaderBox> FolderReaders::next() {
  const std::size_t k = next_++;
  if (!ahead_) return archive_.open_folder(folders_[k]);
  io::ReaderBox reader = ahead_->next();
  if (!reader) return fail(open_errors_[k].value_or(bad_header("a block could not be opened")));
  return reader;
}

}  // namespace pz::sevenz
