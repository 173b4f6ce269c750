#include "sevenz/header.hpp"

#include <algorithm>

#include "sevenz/byte_cursor.hpp"
#include "sevenz/ids.hpp"
#include "utf8.hpp"

namespace pz::sevenz {

namespace {

// What one record of each kind takes in memory, with the small allocations
// of its vectors and, for a file, its places in the lists made while the
// files are read and in the archive's maps afterwards.
constexpr std::uint64_t kAllocation = 32;
constexpr std::uint64_t kFolderCost = sizeof(Folder) + 4 * kAllocation + 2 * sizeof(std::uint64_t);
constexpr std::uint64_t kCoderCost = sizeof(Coder) + sizeof(std::uint64_t) + sizeof(BindPair) + sizeof(std::uint32_t);
constexpr std::uint64_t kSubstreamCost = sizeof(std::uint64_t) + 2 * sizeof(std::optional<std::uint32_t>);
constexpr std::uint64_t kFileCost = sizeof(FileEntry) + sizeof(std::string) + sizeof(std::optional<std::uint32_t>) +
                                    sizeof(std::optional<std::uint64_t>) + 3 * sizeof(std::size_t);

// The memory left for the records made from a header. Each count is charged
// for its records before they are made.
class RecordBudget {
 public:
  explicit RecordBudget(std::uint64_t bytes) : left_(bytes) {}
  Result<void> take(std::uint64_t count, std::uint64_t each, std::string_view what) {
    if (count > left_ / each) return fail(bad_header(std::string(what) + " out of range"));
    left_ -= count * each;
    return {};
  }

 private:
  std::uint64_t left_;
};

// Every item a count announces takes at least one byte of what follows, so
// no count may exceed the bytes left; its records must fit the budget too.
Result<std::uint64_t> item_count(ByteCursor& c, RecordBudget& budget, std::uint64_t each, std::string_view what) {
  auto n = c.count(c.remaining(), what);
  if (!n) return n;
  if (auto ok = budget.take(*n, each, what); !ok) return fail(ok.error());
  return n;
}

Result<std::vector<std::optional<std::uint32_t>>> read_digests(ByteCursor& c, std::size_t n) {
  auto defined = c.defined_bits(n);
  if (!defined) return fail(defined.error());
  std::vector<std::optional<std::uint32_t>> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!(*defined)[i]) continue;
    auto crc = c.u32();
    if (!crc) return fail(crc.error());
    out[i] = *crc;
  }
  return out;
}

Result<void> parse_pack_info(ByteCursor& c, RecordBudget& budget, StreamsInfo& s) {
  auto pos = c.number();
  if (!pos) return fail(pos.error());
  s.pack_pos = *pos;
  auto n = item_count(c, budget, 2 * sizeof(std::uint64_t), "number of packed streams");
  if (!n) return fail(n.error());
  for (;;) {
    auto id = c.byte();
    if (!id) return fail(id.error());
    if (*id == prop::kEnd) break;
    if (*id == prop::kSize) {
      s.pack_sizes.resize(static_cast<std::size_t>(*n));
      for (auto& size : s.pack_sizes) {
        auto v = c.number();
        if (!v) return fail(v.error());
        size = *v;
      }
    } else if (*id == prop::kCrc) {
      // Checksums of the packed streams: the unpacked data's own are checked.
      if (auto d = read_digests(c, static_cast<std::size_t>(*n)); !d) return fail(d.error());
    } else {
      return fail(bad_terminated("the list of packed streams"));
    }
  }
  if (s.pack_sizes.size() != *n) return fail(bad_header("packed stream sizes missing"));
  return {};
}

Result<Folder> parse_folder(ByteCursor& c, RecordBudget& budget) {
  Folder f;
  auto num_coders = c.count(kMaxCodersPerFolder, "number of coders");
  if (!num_coders) return fail(num_coders.error());
  if (*num_coders == 0) return fail(bad_header("block without coders"));
  if (auto ok = budget.take(*num_coders, kCoderCost, "number of coders"); !ok) return fail(ok.error());
  std::uint64_t total_in = 0;
  for (std::uint64_t i = 0; i < *num_coders; ++i) {
    auto flags = c.byte();
    if (!flags) return fail(flags.error());
    if (*flags & 0xC0) return fail(bad_header("coder flags not supported"));
    Coder coder;
    auto id = c.bytes(*flags & 0x0F);
    if (!id) return fail(id.error());
    coder.method.assign(id->begin(), id->end());
    if (*flags & 0x10) {
      auto in = c.count(kMaxStreamsPerFolder, "number of coder streams");
      if (!in) return fail(in.error());
      auto out = c.number();
      if (!out) return fail(out.error());
      if (*in == 0 || *out != 1) return fail(bad_header("coder stream counts not supported"));
      coder.num_in = static_cast<std::uint32_t>(*in);
    }
    if (*flags & 0x20) {
      auto size = item_count(c, budget, 1, "coder properties size");
      if (!size) return fail(size.error());
      auto props = c.bytes(*size);
      if (!props) return fail(props.error());
      coder.props.assign(props->begin(), props->end());
    }
    total_in += coder.num_in;
    if (total_in > kMaxStreamsPerFolder) return fail(bad_header("too many coder streams"));
    f.coders.push_back(std::move(coder));
  }
  const std::uint64_t num_bind = *num_coders - 1;
  if (total_in < num_bind + 1) return fail(bad_header("block without packed streams"));
  for (std::uint64_t i = 0; i < num_bind; ++i) {
    auto in = c.count(total_in - 1, "bound input");
    if (!in) return fail(in.error());
    auto out = c.count(*num_coders - 1, "bound output");
    if (!out) return fail(out.error());
    f.bind_pairs.push_back({static_cast<std::uint32_t>(*in), static_cast<std::uint32_t>(*out)});
  }
  const std::uint64_t num_packed = total_in - num_bind;
  if (num_packed == 1) {
    for (std::uint32_t i = 0; i < total_in; ++i)
      if (!f.bound_coder(i)) {
        f.packed_streams.push_back(i);
        break;
      }
  } else {
    for (std::uint64_t i = 0; i < num_packed; ++i) {
      auto in = c.count(total_in - 1, "packed stream input");
      if (!in) return fail(in.error());
      f.packed_streams.push_back(static_cast<std::uint32_t>(*in));
    }
  }
  if (auto ok = check_folder(f); !ok) return fail(ok.error());
  return f;
}

Result<void> parse_unpack_info(ByteCursor& c, RecordBudget& budget, StreamsInfo& s) {
  auto id = c.byte();
  if (!id) return fail(id.error());
  if (*id != prop::kFolder) return fail(bad_terminated("the list of blocks"));
  auto n = item_count(c, budget, kFolderCost, "number of blocks");
  if (!n) return fail(n.error());
  auto external = c.byte();
  if (!external) return fail(external.error());
  if (*external != 0) return fail(bad_header("blocks stored elsewhere are not supported"));
  s.folders.reserve(static_cast<std::size_t>(*n));
  for (std::uint64_t i = 0; i < *n; ++i) {
    auto f = parse_folder(c, budget);
    if (!f) return fail(f.error());
    s.folders.push_back(std::move(*f));
  }
  id = c.byte();
  if (!id) return fail(id.error());
  if (*id != prop::kCodersUnpackSize) return fail(bad_terminated("the list of blocks"));
  for (auto& f : s.folders) {
    for (std::size_t k = 0; k < f.coders.size(); ++k) {
      auto size = c.number();
      if (!size) return fail(size.error());
      f.unpack_sizes.push_back(*size);
    }
  }
  for (;;) {
    id = c.byte();
    if (!id) return fail(id.error());
    if (*id == prop::kEnd) break;
    if (*id != prop::kCrc) return fail(bad_terminated("the list of blocks"));
    auto crcs = read_digests(c, s.folders.size());
    if (!crcs) return fail(crcs.error());
    for (std::size_t i = 0; i < s.folders.size(); ++i) s.folders[i].crc = (*crcs)[i];
  }
  return {};
}

Result<void> parse_substreams_info(ByteCursor& c, RecordBudget& budget, StreamsInfo& s) {
  const std::size_t nf = s.folders.size();
  s.substream_counts.assign(nf, 1);
  auto id = c.byte();
  if (!id) return fail(id.error());
  if (*id == prop::kNumUnpackStream) {
    std::uint64_t extra = 0;  // each substream past a folder's first needs a size below
    for (auto& n : s.substream_counts) {
      auto v = c.count(c.remaining(), "number of substreams");
      if (!v) return fail(v.error());
      n = *v;
      extra += n ? n - 1 : 0;
      if (extra > c.remaining()) return fail(bad_header("number of substreams out of range"));
      if (auto ok = budget.take(n ? n - 1 : 0, kSubstreamCost, "number of substreams"); !ok) return fail(ok.error());
    }
    id = c.byte();
    if (!id) return fail(id.error());
  }
  const bool sizes_given = *id == prop::kSize;
  for (std::size_t i = 0; i < nf; ++i) {
    const std::uint64_t n = s.substream_counts[i];
    if (n == 0) continue;
    if (n > 1 && !sizes_given) return fail(bad_header("substream sizes missing"));
    std::uint64_t sum = 0;
    for (std::uint64_t k = 1; k < n; ++k) {
      auto size = c.number();
      if (!size) return fail(size.error());
      sum += *size;
      if (sum < *size) return fail(bad_header("substream sizes out of range"));
      s.substream_sizes.push_back(*size);
    }
    const std::uint64_t folder_size = s.folders[i].unpack_size();
    if (sum > folder_size) return fail(bad_header("files larger than their block"));
    s.substream_sizes.push_back(folder_size - sum);
  }
  if (sizes_given) {
    id = c.byte();
    if (!id) return fail(id.error());
  }

  // Substreams whose checksum is not the folder's own (a folder holding one
  // substream with a folder checksum) have theirs listed here.
  s.substream_crcs.clear();
  std::size_t unknown = 0;
  for (std::size_t i = 0; i < nf; ++i) {
    const std::uint64_t n = s.substream_counts[i];
    if (!(n == 1 && s.folders[i].crc)) unknown += static_cast<std::size_t>(n);
  }
  std::vector<std::optional<std::uint32_t>> listed(unknown);
  if (*id == prop::kCrc) {
    auto d = read_digests(c, unknown);
    if (!d) return fail(d.error());
    listed = std::move(*d);
    id = c.byte();
    if (!id) return fail(id.error());
  }
  std::size_t next = 0;
  for (std::size_t i = 0; i < nf; ++i) {
    const std::uint64_t n = s.substream_counts[i];
    if (n == 1 && s.folders[i].crc) {
      s.substream_crcs.push_back(s.folders[i].crc);
      continue;
    }
    for (std::uint64_t k = 0; k < n; ++k) s.substream_crcs.push_back(listed[next++]);
  }
  if (*id != prop::kEnd) return fail(bad_terminated("the list of file sizes"));
  return {};
}

// Where no substreams info is given, each folder holds one substream.
void default_substreams(StreamsInfo& s) {
  s.substream_counts.assign(s.folders.size(), 1);
  s.substream_sizes.clear();
  s.substream_crcs.clear();
  for (const auto& f : s.folders) {
    s.substream_sizes.push_back(f.unpack_size());
    s.substream_crcs.push_back(f.crc);
  }
}

Result<StreamsInfo> parse_streams(ByteCursor& c, RecordBudget& budget) {
  StreamsInfo s;
  bool have_substreams = false;
  // The parts come at most once each, in the order of their ids (pack info,
  // unpack info, substreams): a repeated part would add to what the ones
  // before it already counted.
  std::uint8_t last = prop::kEnd;
  for (;;) {
    auto id = c.byte();
    if (!id) return fail(id.error());
    if (*id == prop::kEnd) break;
    if (*id <= last) return fail(bad_header("streams info parts repeated or out of order"));
    last = *id;
    Result<void> ok;
    if (*id == prop::kPackInfo) {
      ok = parse_pack_info(c, budget, s);
    } else if (*id == prop::kUnpackInfo) {
      ok = parse_unpack_info(c, budget, s);
    } else if (*id == prop::kSubStreamsInfo) {
      ok = parse_substreams_info(c, budget, s);
      have_substreams = true;
    } else {
      return fail(bad_terminated("the streams section"));
    }
    if (!ok) return fail(ok.error());
  }
  if (!have_substreams) default_substreams(s);
  std::uint64_t next = 0;
  for (const auto& f : s.folders) {
    s.first_pack_stream.push_back(next);
    next += f.packed_streams.size();
  }
  if (next != s.pack_sizes.size()) return fail(bad_header("packed streams do not match the blocks"));
  return s;
}

// A list of (type, size, data) ended by type 0. 7-Zip reads the type as a
// number, as it reads every id of the header, so a type from 0x80 on takes
// more than one byte.
Result<void> skip_archive_properties(ByteCursor& c) {
  for (;;) {
    auto type = c.number();
    if (!type) return fail(type.error());
    if (*type == prop::kEnd) return {};
    auto size = c.number();
    if (!size) return fail(size.error());
    if (auto skipped = c.bytes(*size); !skipped) return fail(skipped.error());
  }
}

Result<std::vector<std::string>> read_names(ByteCursor& c, std::size_t n) {
  auto external = c.byte();
  if (!external) return fail(external.error());
  if (*external != 0) return fail(bad_header("names stored elsewhere are not supported"));
  auto raw = c.bytes(c.remaining());
  if (!raw) return fail(raw.error());
  std::vector<std::string> names;
  names.reserve(n);
  std::size_t start = 0;
  for (std::size_t i = 0; i + 1 < raw->size(); i += 2) {
    if ((*raw)[i] != 0 || (*raw)[i + 1] != 0) continue;
    if (names.size() == n) return fail(bad_header("more names than files"));
    names.push_back(utf16le_to_utf8(raw->subspan(start, i - start)));
    start = i + 2;
  }
  if (names.size() != n || start != raw->size()) return fail(bad_header("names do not match the files"));
  return names;
}

template <class T>
Result<std::vector<std::optional<T>>> read_defined_values(ByteCursor& c, std::size_t n) {
  auto defined = c.defined_bits(n);
  if (!defined) return fail(defined.error());
  auto external = c.byte();
  if (!external) return fail(external.error());
  if (*external != 0) return fail(bad_header("properties stored elsewhere are not supported"));
  std::vector<std::optional<T>> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!(*defined)[i]) continue;
    if constexpr (sizeof(T) == 4) {
      auto v = c.u32();
      if (!v) return fail(v.error());
      out[i] = *v;
    } else {
      auto v = c.u64();
      if (!v) return fail(v.error());
      out[i] = *v;
    }
  }
  return out;
}

Result<void> parse_files_info(ByteCursor& c, RecordBudget& budget, Header& h) {
  const std::size_t substreams = h.streams.substream_sizes.size();
  // A file either has a substream or takes at least a bit and a name.
  auto n = c.count(substreams + c.remaining(), "number of files");
  if (!n) return fail(n.error());
  if (auto ok = budget.take(*n, kFileCost, "number of files"); !ok) return fail(ok.error());
  const auto nfiles = static_cast<std::size_t>(*n);
  std::vector<bool> empty_stream(nfiles, false), empty_file, anti;
  std::size_t num_empty = 0;
  std::vector<std::string> names;
  std::vector<std::optional<std::uint32_t>> attributes;
  std::vector<std::optional<std::uint64_t>> mtimes;
  for (;;) {
    auto type = c.byte();
    if (!type) return fail(type.error());
    if (*type == prop::kEnd) break;
    auto size = c.number();
    if (!size) return fail(size.error());
    auto body = c.bytes(*size);
    if (!body) return fail(body.error());
    ByteCursor p(*body);
    switch (*type) {
      case prop::kEmptyStream: {
        auto bits = p.bits(nfiles);
        if (!bits) return fail(bits.error());
        empty_stream = std::move(*bits);
        num_empty = static_cast<std::size_t>(std::count(empty_stream.begin(), empty_stream.end(), true));
        empty_file.assign(num_empty, false);
        anti.assign(num_empty, false);
        break;
      }
      case prop::kEmptyFile:
      case prop::kAnti: {
        auto bits = p.bits(num_empty);
        if (!bits) return fail(bits.error());
        (*type == prop::kEmptyFile ? empty_file : anti) = std::move(*bits);
        break;
      }
      case prop::kName: {
        auto v = read_names(p, nfiles);
        if (!v) return fail(v.error());
        names = std::move(*v);
        break;
      }
      case prop::kWinAttributes: {
        auto v = read_defined_values<std::uint32_t>(p, nfiles);
        if (!v) return fail(v.error());
        attributes = std::move(*v);
        break;
      }
      case prop::kCTime:
      case prop::kATime:
      case prop::kMTime: {
        auto v = read_defined_values<std::uint64_t>(p, nfiles);
        if (!v) return fail(v.error());
        if (*type == prop::kMTime) mtimes = std::move(*v);
        break;
      }
      default: break;  // comments, start positions, padding: nothing the reader uses
    }
  }

  // Each file is described by a substream or by its bit among the files
  // without data; a count that the two do not make up is refused before
  // the records are made.
  if (nfiles - num_empty > substreams) return fail(bad_header("more files with data than substreams"));
  if (nfiles - num_empty < substreams) return fail(bad_header("fewer files with data than substreams"));
  h.files.resize(nfiles);
  std::size_t next_stream = 0, next_empty = 0;
  for (std::size_t i = 0; i < nfiles; ++i) {
    FileEntry& f = h.files[i];
    if (!names.empty()) f.name = std::move(names[i]);
    if (!attributes.empty()) f.attributes = attributes[i];
    if (!mtimes.empty()) f.mtime = mtimes[i];
    f.has_stream = !empty_stream[i];
    if (f.has_stream) {
      f.size = h.streams.substream_sizes[next_stream];
      f.crc = h.streams.substream_crcs[next_stream];
      ++next_stream;
    } else {
      f.is_dir = !empty_file[next_empty];
      f.is_anti = anti[next_empty];
      ++next_empty;
    }
  }
  return {};
}

}  // namespace

std::uint32_t Folder::first_input(std::uint32_t c) const {
  std::uint32_t first = 0;
  for (std::uint32_t i = 0; i < c; ++i) first += coders[i].num_in;
  return first;
}

std::optional<std::uint32_t> Folder::bound_coder(std::uint32_t in_index) const {
  for (const auto& bp : bind_pairs)
    if (bp.in_index == in_index) return bp.out_index;
  return std::nullopt;
}

std::optional<std::uint32_t> Folder::packed_stream(std::uint32_t in_index) const {
  for (std::uint32_t j = 0; j < packed_streams.size(); ++j)
    if (packed_streams[j] == in_index) return j;
  return std::nullopt;
}

Result<void> check_folder(Folder& f) {
  const auto num_coders = static_cast<std::uint32_t>(f.coders.size());
  if (num_coders == 0 || num_coders > kMaxCodersPerFolder) return fail(bad_header("number of coders out of range"));
  const std::uint32_t total_in = f.first_input(num_coders);
  if (total_in > kMaxStreamsPerFolder) return fail(bad_header("too many coder streams"));
  if (f.bind_pairs.size() != num_coders - 1) return fail(bad_header("coders not bound"));
  std::vector<bool> in_used(total_in, false), out_bound(num_coders, false);
  for (const auto& bp : f.bind_pairs) {
    if (bp.in_index >= total_in || bp.out_index >= num_coders) return fail(bad_header("binding out of range"));
    if (in_used[bp.in_index] || out_bound[bp.out_index]) return fail(bad_header("stream bound twice"));
    in_used[bp.in_index] = out_bound[bp.out_index] = true;
  }
  if (f.packed_streams.size() + f.bind_pairs.size() != total_in) return fail(bad_header("coder inputs not fed"));
  for (std::uint32_t p : f.packed_streams) {
    if (p >= total_in) return fail(bad_header("packed stream input out of range"));
    if (in_used[p]) return fail(bad_header("coder input fed twice"));
    in_used[p] = true;
  }
  f.main_coder = num_coders;
  for (std::uint32_t c = 0; c < num_coders; ++c)
    if (!out_bound[c]) f.main_coder = c;

  // From the main coder down the bindings every coder must be met exactly
  // once; a cycle leaves some unmet or meets one twice.
  std::vector<bool> met(num_coders, false);
  std::vector<std::uint32_t> todo{f.main_coder};
  std::uint32_t count = 0;
  while (!todo.empty()) {
    const std::uint32_t c = todo.back();
    todo.pop_back();
    if (met[c]) return fail(bad_header("coders bound in a cycle"));
    met[c] = true;
    ++count;
    const std::uint32_t first = f.first_input(c);
    for (std::uint32_t i = first; i < first + f.coders[c].num_in; ++i)
      if (auto d = f.bound_coder(i)) todo.push_back(*d);
  }
  if (count != num_coders) return fail(bad_header("coders bound in a cycle"));
  return {};
}

std::uint64_t header_memory_limit(std::uint64_t stored_bytes) {
  return stored_bytes > kMaxHeaderSize / kMaxHeaderExpansion ? kMaxHeaderSize : stored_bytes * kMaxHeaderExpansion;
}

Result<StreamsInfo> parse_streams_info(std::span<const std::uint8_t> bytes, std::uint64_t record_memory) {
  ByteCursor c(bytes);
  RecordBudget budget(record_memory);
  return parse_streams(c, budget);
}

Result<Header> parse_header(std::span<const std::uint8_t> bytes, std::uint64_t record_memory) {
  ByteCursor c(bytes);
  RecordBudget budget(record_memory);
  Header h;
  auto id = c.byte();
  if (!id) return fail(id.error());
  if (*id != prop::kHeader) return fail(bad_header("not a header"));
  id = c.byte();
  if (!id) return fail(id.error());
  if (*id == prop::kArchiveProperties) {
    if (auto ok = skip_archive_properties(c); !ok) return fail(ok.error());
    id = c.byte();
    if (!id) return fail(id.error());
  }
  if (*id == prop::kAdditionalStreamsInfo) {
    // Only data stored elsewhere would use them, which is refused above.
    if (auto extra = parse_streams(c, budget); !extra) return fail(extra.error());
    id = c.byte();
    if (!id) return fail(id.error());
  }
  if (*id == prop::kMainStreamsInfo) {
    auto s = parse_streams(c, budget);
    if (!s) return fail(s.error());
    h.streams = std::move(*s);
    id = c.byte();
    if (!id) return fail(id.error());
  }
  if (*id == prop::kFilesInfo) {
    if (auto ok = parse_files_info(c, budget, h); !ok) return fail(ok.error());
    id = c.byte();
    if (!id) return fail(id.error());
  } else if (!h.streams.substream_sizes.empty()) {
    return fail(bad_header("data without files"));
  }
  if (*id != prop::kEnd) return fail(bad_terminated("the header"));
  return h;
}

}  // namespace pz::sevenz
