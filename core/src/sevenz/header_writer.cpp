#include "sevenz/header_writer.hpp"

#include <libdeflate.h>

#include "utf8.hpp"

namespace pz::sevenz {

namespace {

using Bytes = std::vector<std::uint8_t>;

void put_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_u64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_bits(Bytes& out, const std::vector<bool>& bits) {
  std::uint8_t byte = 0;
  for (std::size_t i = 0; i < bits.size(); ++i) {
    if (bits[i]) byte |= static_cast<std::uint8_t>(0x80 >> (i % 8));
    if (i % 8 == 7) {
      out.push_back(byte);
      byte = 0;
    }
  }
  if (bits.size() % 8 != 0) out.push_back(byte);
}

// "All defined" as one byte 1, otherwise 0 and a bit per item.
void put_defined(Bytes& out, const std::vector<bool>& defined) {
  bool all = true;
  for (bool d : defined) all = all && d;
  out.push_back(all ? 1 : 0);
  if (!all) put_bits(out, defined);
}

void put_digests(Bytes& out, const std::vector<std::optional<std::uint32_t>>& crcs) {
  std::vector<bool> defined;
  for (const auto& c : crcs) defined.push_back(c.has_value());
  put_defined(out, defined);
  for (const auto& c : crcs)
    if (c) put_u32(out, *c);
}

void put_folder(Bytes& out, const FolderRecord& folder) {
  put_number(out, folder.coders.size());
  for (const CoderRecord& coder : folder.coders) {
    std::uint8_t flags = static_cast<std::uint8_t>(coder.method.size());
    if (!coder.properties.empty()) flags |= 0x20;
    out.push_back(flags);
    out.insert(out.end(), coder.method.begin(), coder.method.end());
    if (!coder.properties.empty()) {
      put_number(out, coder.properties.size());
      out.insert(out.end(), coder.properties.begin(), coder.properties.end());
    }
  }
  // Bind pairs: input i + 1 takes output i. One packed stream, so its index
  // is implied.
  for (std::size_t i = 0; i + 1 < folder.coders.size(); ++i) {
    put_number(out, i + 1);
    put_number(out, i);
  }
}

void put_streams_info(Bytes& out, std::uint64_t pack_position, std::span<const FolderRecord> folders,
                      bool with_substreams) {
  out.push_back(prop::kPackInfo);
  put_number(out, pack_position);
  put_number(out, folders.size());
  out.push_back(prop::kSize);
  for (const FolderRecord& f : folders) put_number(out, f.pack_size);
  out.push_back(prop::kEnd);

  out.push_back(prop::kUnpackInfo);
  out.push_back(prop::kFolder);
  put_number(out, folders.size());
  out.push_back(0);  // not external
  for (const FolderRecord& f : folders) put_folder(out, f);
  out.push_back(prop::kCodersUnpackSize);
  for (const FolderRecord& f : folders)
    for (std::uint64_t size : f.unpack_sizes) put_number(out, size);
  bool any_crc = false;
  for (const FolderRecord& f : folders) any_crc = any_crc || f.crc.has_value();
  if (any_crc) {
    out.push_back(prop::kCrc);
    std::vector<std::optional<std::uint32_t>> crcs;
    for (const FolderRecord& f : folders) crcs.push_back(f.crc);
    put_digests(out, crcs);
  }
  out.push_back(prop::kEnd);

  if (with_substreams) {
    out.push_back(prop::kSubStreamsInfo);
    bool all_single = true;
    for (const FolderRecord& f : folders) all_single = all_single && f.stream_sizes.size() == 1;
    if (!all_single) {
      out.push_back(prop::kNumUnpackStream);
      for (const FolderRecord& f : folders) put_number(out, f.stream_sizes.size());
      out.push_back(prop::kSize);
      // Each folder's last size follows from the folder's data size.
      for (const FolderRecord& f : folders)
        for (std::size_t i = 0; i + 1 < f.stream_sizes.size(); ++i) put_number(out, f.stream_sizes[i]);
    }
    // The folders carry no CRC of their own here, so every file's is listed.
    std::vector<std::optional<std::uint32_t>> crcs;
    for (const FolderRecord& f : folders)
      for (std::uint32_t crc : f.stream_crcs) crcs.push_back(crc);
    out.push_back(prop::kCrc);
    put_digests(out, crcs);
    out.push_back(prop::kEnd);
  }
  out.push_back(prop::kEnd);
}

void put_property(Bytes& out, std::uint8_t id, const Bytes& body) {
  out.push_back(id);
  put_number(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
}

void put_utf16_name(Bytes& out, const std::string& name) {
  const Bytes units = utf8_to_utf16le(name);
  out.insert(out.end(), units.begin(), units.end());
  out.push_back(0);
  out.push_back(0);
}

void put_times(Bytes& out, std::uint8_t id, std::span<const FileRecord> files,
               std::optional<std::uint64_t> EntryRecord::*field) {
  std::vector<bool> defined;
  bool any = false;
  for (const FileRecord& f : files) {
    defined.push_back((f.entry.*field).has_value());
    any = any || defined.back();
  }
  if (!any) return;
  Bytes body;
  put_defined(body, defined);
  body.push_back(0);  // not external
  for (const FileRecord& f : files)
    if (const auto& t = f.entry.*field) put_u64(body, *t);
  put_property(out, id, body);
}

void put_files_info(Bytes& out, std::span<const FileRecord> files) {
  out.push_back(prop::kFilesInfo);
  put_number(out, files.size());

  std::vector<bool> empty_stream, empty_file;
  bool any_empty = false, any_empty_file = false;
  for (const FileRecord& f : files) {
    empty_stream.push_back(!f.has_stream);
    if (!f.has_stream) {
      any_empty = true;
      empty_file.push_back(!f.entry.is_dir);
      any_empty_file = any_empty_file || !f.entry.is_dir;
    }
  }
  if (any_empty) {
    Bytes body;
    put_bits(body, empty_stream);
    put_property(out, prop::kEmptyStream, body);
  }
  if (any_empty_file) {
    Bytes body;
    put_bits(body, empty_file);
    put_property(out, prop::kEmptyFile, body);
  }

  Bytes names;
  names.push_back(0);  // not external
  for (const FileRecord& f : files) put_utf16_name(names, f.entry.name);
  put_property(out, prop::kName, names);

  put_times(out, prop::kCTime, files, &EntryRecord::ctime);
  put_times(out, prop::kATime, files, &EntryRecord::atime);
  put_times(out, prop::kMTime, files, &EntryRecord::mtime);

  std::vector<bool> defined;
  bool any_attributes = false;
  for (const FileRecord& f : files) {
    defined.push_back(f.entry.attributes.has_value());
    any_attributes = any_attributes || defined.back();
  }
  if (any_attributes) {
    Bytes body;
    put_defined(body, defined);
    body.push_back(0);  // not external
    for (const FileRecord& f : files)
      if (f.entry.attributes) put_u32(body, *f.entry.attributes);
    put_property(out, prop::kWinAttributes, body);
  }
  out.push_back(prop::kEnd);
}

}  // namespace

void put_number(Bytes& out, std::uint64_t value) {
  std::uint8_t first = 0;
  std::uint8_t mask = 0x80;
  int extra = 0;
  for (; extra < 8; ++extra) {
    if (value < (std::uint64_t{1} << (7 * (extra + 1)))) {
      first |= static_cast<std::uint8_t>(value >> (8 * extra));
      break;
    }
    first |= mask;
    mask >>= 1;
  }
  out.push_back(first);
  for (int i = 0; i < extra; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

Bytes header_bytes(std::span<const FolderRecord> folders, std::span<const FileRecord> files) {
  Bytes out;
  out.push_back(prop::kHeader);
  if (!folders.empty()) {
    out.push_back(prop::kMainStreamsInfo);
    put_streams_info(out, 0, folders, true);
  }
  if (!files.empty()) put_files_info(out, files);
  out.push_back(prop::kEnd);
  return out;
}

Bytes encoded_header_bytes(std::uint64_t pack_position, const FolderRecord& folder) {
  Bytes out;
  out.push_back(prop::kEncodedHeader);
  put_streams_info(out, pack_position, std::span(&folder, 1), false);
  return out;
}

std::array<std::uint8_t, kSignatureHeaderSize> signature_header(std::uint64_t next_header_offset,
                                                               std::span<const std::uint8_t> next_header) {
  Bytes start;
  put_u64(start, next_header_offset);
  put_u64(start, next_header.size());
  put_u32(start, static_cast<std::uint32_t>(libdeflate_crc32(0, next_header.data(), next_header.size())));
  Bytes all(kSignature.begin(), kSignature.end());
  all.push_back(kMajorVersion);
  all.push_back(4);  // minor version
  put_u32(all, static_cast<std::uint32_t>(libdeflate_crc32(0, start.data(), start.size())));
  all.insert(all.end(), start.begin(), start.end());
  std::array<std::uint8_t, kSignatureHeaderSize> header{};
  std::copy(all.begin(), all.end(), header.begin());
  return header;
}

}  // namespace pz::sevenz
