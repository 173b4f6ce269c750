// The 7z header as the reader holds it: the packed streams, the folders
// (blocks) with their coders and bindings, the substreams that cut each
// folder's output into files, and the file records.
//
// parse_header and parse_streams_info read bytes held in memory and nothing
// else, so they can be driven by any byte buffer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sevenz/sevenz_error.hpp"

namespace pz::sevenz {

// Upper limits that keep a hostile header from asking for absurd work.
inline constexpr std::size_t kMaxCodersPerFolder = 64;
inline constexpr std::size_t kMaxStreamsPerFolder = 64;

// What a header may take in memory, its decoded bytes and the records made
// from them together: at most kMaxHeaderExpansion times the bytes it is
// stored in, and never more than kMaxHeaderSize. Real headers stay far
// below the ratio: 20,000 files with 840-character paths of one pattern
// take about 1,100 times their packed header, and the records of short
// names take less than 300 times theirs; a header that decodes to a
// gigabyte of zeros is near 7,000.
inline constexpr std::uint64_t kMaxHeaderExpansion = 4096;
inline constexpr std::uint64_t kMaxHeaderSize = std::uint64_t{512} << 20;
std::uint64_t header_memory_limit(std::uint64_t stored_bytes);

struct Coder {
  std::vector<std::uint8_t> method;
  std::vector<std::uint8_t> props;
  std::uint32_t num_in = 1;  // the packed-side streams it reads; it writes one stream
};

// Coder input `in_index` (counted over all coders of the folder) is fed by the
// output of coder `out_index`.
struct BindPair {
  std::uint32_t in_index = 0;
  std::uint32_t out_index = 0;
};

struct Folder {
  std::vector<Coder> coders;
  std::vector<BindPair> bind_pairs;
  // packed_streams[j]: the coder input fed by the folder's j-th packed stream.
  std::vector<std::uint32_t> packed_streams;
  std::vector<std::uint64_t> unpack_sizes;  // one per coder: the size of its output
  std::optional<std::uint32_t> crc;
  std::uint32_t main_coder = 0;  // the coder whose output nothing consumes: the folder's data

  std::uint64_t unpack_size() const { return unpack_sizes[main_coder]; }
  // The index of coder `c`'s first input among all inputs of the folder.
  std::uint32_t first_input(std::uint32_t c) const;
  // The coder whose output feeds input `in_index`, if one does.
  std::optional<std::uint32_t> bound_coder(std::uint32_t in_index) const;
  // Which of the folder's packed streams feeds input `in_index`, if one does.
  std::optional<std::uint32_t> packed_stream(std::uint32_t in_index) const;
};

struct StreamsInfo {
  std::uint64_t pack_pos = 0;  // where the packed streams start, after the signature header
  std::vector<std::uint64_t> pack_sizes;
  std::vector<Folder> folders;
  std::vector<std::uint64_t> first_pack_stream;  // per folder: its first packed stream's index
  std::vector<std::uint64_t> substream_counts;   // per folder: how many files its output holds
  std::vector<std::uint64_t> substream_sizes;    // every substream, folder after folder
  std::vector<std::optional<std::uint32_t>> substream_crcs;
};

struct FileEntry {
  std::string name;  // UTF-8, as stored (separators untouched)
  bool has_stream = true;
  bool is_dir = false;
  bool is_anti = false;
  std::uint64_t size = 0;
  std::optional<std::uint32_t> crc;
  std::optional<std::uint32_t> attributes;
  std::optional<std::uint64_t> mtime;  // FILETIME: 100 ns since 1601
};

struct Header {
  StreamsInfo streams;
  std::vector<FileEntry> files;
};

// A plain header, beginning with its kHeader byte. The records made from it
// (streams, folders, files) may take at most `record_memory` bytes: a count
// that would need more is a damaged header, refused before its records are
// made.
Result<Header> parse_header(std::span<const std::uint8_t> bytes, std::uint64_t record_memory);
// The streams info of an encoded header, after its kEncodedHeader byte.
Result<StreamsInfo> parse_streams_info(std::span<const std::uint8_t> bytes, std::uint64_t record_memory);

// Checks a folder's coders and bindings: every coder's output but one is
// bound exactly once, every input is either bound or fed by a packed stream
// (never both, never twice), and the bindings form a tree without cycles.
// Sets main_coder.
Result<void> check_folder(Folder& folder);

}  // namespace pz::sevenz
