#include "sevenz/entries.hpp"

#include <libdeflate.h>

#include <algorithm>

#include "sevenz/folder_readers.hpp"
#include "sevenz/read_errors.hpp"

namespace pz::sevenz {

namespace {

constexpr std::size_t kPiece = 64 * 1024;
// Memory reserved ahead for one entry read whole; more grows as data comes.
constexpr std::uint64_t kReserveLimit = 64 << 20;

// The folder's data with its CRC-32, for a folder that holds several files
// and carries a checksum of its own.
class FolderCrcReader final : public io::Reader {
 public:
  explicit FolderCrcReader(io::ReaderBox inner) : inner_(std::move(inner)) {}
  io::Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    auto n = inner_->read(buf);
    if (n && *n) crc_ = static_cast<std::uint32_t>(libdeflate_crc32(crc_, buf.data(), *n));
    return n;
  }
  std::uint32_t crc() const { return crc_; }

 private:
  io::ReaderBox inner_;
  std::uint32_t crc_ = 0;
};

// The data of an entry that lies after a place where its folder's decoding
// failed. The entry's name is added by whoever reports it.
io::Error damaged_before() {
  return io::Error(io::ErrorKind::InvalidData, "the data before this file in its block is damaged");
}

// The entries of a folder that cannot be decoded, each with data that fails
// with `why`: each is the step's to record as its failure, or to end with;
// there is nothing to read after it.
Result<void> offer_unreadable(const std::vector<FileEntry>& files, std::span<const std::size_t> members,
                              const SevenZError& why, const EntryStep& step) {
  io::MemReader nothing({});
  for (std::size_t i : members) {
    EntryData entry = EntryData::unreadable(nothing, files[i], io::Error(io::ErrorKind::Unsupported, why.description));
    if (auto after = step(i, files[i], entry); !after) return fail(after.error());
  }
  return {};
}

}  // namespace

EntryData EntryData::after_damage(io::Reader& folder, const FileEntry& file) {
  return unreadable(folder, file, damaged_before());
}

EntryData EntryData::unreadable(io::Reader& folder, const FileEntry& file, io::Error why) {
  EntryData data(folder, file);
  data.folder_error_ = std::move(why);
  return data;
}

io::Error EntryData::folder_failed(io::Error e) {
  folder_error_ = e;
  return e;
}

io::Result<std::size_t> EntryData::read(std::span<std::uint8_t> buf) {
  if (folder_error_) return io::fail(*folder_error_);
  if (buf.empty()) return 0;
  if (remaining_ == 0) {
    if (!crc_matches()) return io::fail(io::Error(io::ErrorKind::InvalidData, entry_checksum_failed({}).description));
    if (auto ended = check_folder_end(); !ended) return io::fail(folder_failed(ended.error()));
    return 0;
  }
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), remaining_));
  auto n = folder_.read(buf.first(want));
  if (!n) return io::fail(folder_failed(n.error()));
  if (*n == 0)
    return io::fail(folder_failed(io::Error(io::ErrorKind::UnexpectedEof, "the block's data ends inside a file")));
  crc_ = static_cast<std::uint32_t>(libdeflate_crc32(crc_, buf.data(), *n));
  remaining_ -= *n;
  return n;
}

io::Status EntryData::check_folder_end() {
  if (!ends_folder_ || folder_end_checked_) return {};
  folder_end_checked_ = true;
  return expect_end(folder_);
}

Result<void> EntryData::finish(AfterEntry after) {
  if (folder_error_) return fail(entry_io_error(*folder_error_, file_.name));
  if (remaining_ > 0) {
    std::vector<std::uint8_t> scratch(static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, kPiece)));
    while (remaining_ > 0) {
      if (auto n = read(scratch); !n) return fail(entry_io_error(n.error(), file_.name));
    }
  }
  if (after == AfterEntry::SkipRest) return {};
  if (!crc_matches()) return fail(entry_checksum_failed(file_.name));
  if (auto ended = check_folder_end(); !ended) return fail(entry_io_error(folder_failed(ended.error()), file_.name));
  return {};
}

Result<void> for_each_entry(Archive& archive, const EntryStep& step, const WantedEntry& wanted,
                            const Job* decode_ahead) {
  const auto& files = archive.files();
  const std::vector<FolderVisit> visits = folder_visits(archive, wanted);
  FolderReaders readers(archive, visits, decode_ahead);
  for (const FolderVisit& visit : visits) {
    const std::size_t f = visit.folder;
    const std::span<const std::size_t> members = visit.members;
    const bool whole_folder = visit.whole;
    if (visit.unreadable) {
      if (auto offered = offer_unreadable(files, members, *visit.unreadable, step); !offered) return offered;
      continue;
    }
    auto opened = readers.next();
    if (!opened) return fail(opened.error());
    const Folder& folder = archive.streams().folders[f];
    const bool own_crc = folder.crc && members.size() > 1;
    FolderCrcReader* crc_reader = nullptr;
    io::ReaderBox data = std::move(*opened);
    if (own_crc) {
      auto wrapped = std::make_unique<FolderCrcReader>(std::move(data));
      crc_reader = wrapped.get();
      data = std::move(wrapped);
    }
    bool all_read = true;
    bool decoding_failed = false;
    for (std::size_t i : members) {
      const FileEntry& file = files[i];
      EntryData entry = decoding_failed ? EntryData::after_damage(*data, file)
                                        : EntryData(*data, file, whole_folder && i == members.back());
      auto after = step(i, file, entry);
      if (!after) return fail(after.error());
      all_read = all_read && *after == AfterEntry::ReadRest;
      if (auto ok = entry.finish(*after); !ok) {
        // The decoding failed in this entry's data: the step met the failure
        // if it read that far, and the entries after it in this folder
        // cannot be read.
        const io::Error* failed = entry.folder_error();
        if (!failed || failed->is_cancellation()) return ok;
        decoding_failed = true;
        all_read = false;
      }
    }
    if (own_crc && whole_folder && all_read && crc_reader->crc() != *folder.crc)
      return fail(checksum_failed("block " + std::to_string(f + 1)));
  }
  for (std::size_t i : archive.files_without_data()) {
    io::MemReader nothing({});
    EntryData empty(nothing, files[i]);
    auto after = step(i, files[i], empty);
    if (!after) return fail(after.error());
  }
  return {};
}

io::Status read_through(io::Reader& data, std::size_t piece) {
  std::vector<std::uint8_t> buf(piece);
  for (;;) {
    auto n = data.read(buf);
    if (!n) return io::fail(n.error());
    if (*n == 0) return {};
  }
}

SevenZError cancellation() { return io_error(io::Error::cancelled(), {}); }

Result<std::vector<std::uint8_t>> read_file_data(Archive& archive, std::size_t index, const Job& job) {
  const FileEntry& file = archive.files()[index];
  const auto f = archive.folder_of(index);
  if (!f) return std::vector<std::uint8_t>{};
  auto opened = archive.open_folder(*f);
  if (!opened) return fail(opened.error());
  Cancellable data(std::move(*opened), job);
  for (std::size_t i : archive.folder_files()[*f]) {
    const FileEntry& member = archive.files()[i];
    EntryData entry(data, member, i == archive.folder_files()[*f].back());
    if (i != index) {
      // Only the decoding can fail here: the data is not tested.
      if (auto ok = entry.finish(AfterEntry::SkipRest); !ok) {
        const io::Error* failed = entry.folder_error();
        if (!failed || failed->is_cancellation()) return fail(ok.error());
        return fail(entry_io_error(damaged_before(), file.name));
      }
      continue;
    }
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(file.size, kReserveLimit)));
    if (auto n = io::read_to_end(entry, out); !n) return fail(entry_io_error(n.error(), file.name));
    if (auto ok = entry.finish(AfterEntry::ReadRest); !ok) return fail(ok.error());
    return out;
  }
  return fail(bad_header("file not found in its block"));
}

}  // namespace pz::sevenz
