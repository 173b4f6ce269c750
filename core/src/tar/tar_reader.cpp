#include "tar/tar_reader.hpp"

#include <algorithm>
#include <cstring>

#include "name_chars.hpp"
#include "tar/tar_header.hpp"

namespace pz::tar {

namespace {

constexpr std::size_t kInputBuffer = 64 * 1024;
// Long names, long links and pax records are held in memory whole.
constexpr std::uint64_t kMaxRecord = 1 << 20;
// A sparse member's map is held in memory whole too (16 bytes a segment);
// its extension blocks can go on for as long as the stream does.
constexpr std::size_t kMaxSparseSegments = std::size_t{1} << 20;
// A line of a map at the start of a sparse member's data, its newline
// included, is at most this long (as bsdtar reads it).
constexpr std::size_t kMaxMapLine = 100;
// No file can be larger.
constexpr std::uint64_t kMaxFileSize = INT64_MAX;

io::Error damaged(const std::string& what) {
  return io::Error(io::ErrorKind::InvalidData, "damaged tar header: " + what);
}
io::Error cut_short() { return io::Error(io::ErrorKind::UnexpectedEof, "unexpected end of archive"); }
io::Error bad_sparse_map() { return damaged("bad sparse map"); }

std::uint64_t padded(std::uint64_t n) { return (kHeaderBlock - n % kHeaderBlock) % kHeaderBlock; }

std::span<const std::uint8_t> span_of(const HeaderBlock& b, std::size_t off, std::size_t len) {
  return std::span(b).subspan(off, len);
}

// The text up to the first NUL (long-name records end with one).
std::string until_nul(std::string s) {
  if (auto z = s.find('\0'); z != std::string::npos) s.resize(z);
  return s;
}

// The records of pax extended headers that the reader uses.
struct PaxValues {
  std::optional<std::string> path, link_path;
  std::optional<std::uint64_t> size, mtime;
  // Given with an empty value, which deletes the keyword: the member takes
  // neither this header's value nor a global header's.
  bool path_deleted = false, link_path_deleted = false, mtime_deleted = false;
  // GNU tar's sparse members in pax archives: the real name and size, and the
  // map, given in the records (formats 0.0 and 0.1) or at the start of the
  // data (1.0).
  std::optional<std::string> sparse_name;
  std::optional<std::uint64_t> sparse_size, sparse_major;
  std::vector<SparseSegment> sparse_map;
  std::optional<std::uint64_t> sparse_offset;  // 0.0: waiting for its length
  bool sparse_numblocks = false, sparse_map_given = false;
  // A sparse record that cannot be read: the member's own damage.
  std::optional<io::Error> sparse_damage;

  bool sparse() const {
    return sparse_major || sparse_numblocks || sparse_map_given || sparse_offset || !sparse_map.empty();
  }
};

std::optional<std::uint64_t> leading_decimal(std::string_view s) {
  std::uint64_t v = 0;
  std::size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    const auto digit = static_cast<std::uint64_t>(s[i] - '0');
    if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  if (i == 0) return std::nullopt;
  return v;
}

// A value that is a decimal number and nothing else (leading zeros allowed).
std::optional<std::uint64_t> whole_decimal(std::string_view s) {
  const auto v = leading_decimal(s);
  if (!v || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return v;
}

io::Status add_segment(std::vector<SparseSegment>& map, SparseSegment segment) {
  if (map.size() >= kMaxSparseSegments) return io::fail(damaged("sparse map too large"));
  map.push_back(segment);
  return {};
}

// A sparse record that cannot be read damages its member only: the records
// around it are whole, so the walk goes on behind the member's data.
io::Status parse_sparse_record(std::string_view key, std::string_view value, PaxValues& out) {
  auto number = [&]() -> io::Result<std::uint64_t> {
    if (auto v = whole_decimal(value)) return *v;
    return io::fail(bad_sparse_map());
  };
  if (key == "GNU.sparse.name") {
    out.sparse_name = std::string(value);
    return {};
  }
  if (key == "GNU.sparse.size" || key == "GNU.sparse.realsize") {
    auto v = number();
    if (!v) return io::fail(v.error());
    out.sparse_size = *v;
    return {};
  }
  if (key == "GNU.sparse.major") {
    auto v = number();
    if (!v) return io::fail(v.error());
    out.sparse_major = *v;
    return {};
  }
  if (key == "GNU.sparse.numblocks") {
    out.sparse_numblocks = true;
    return {};
  }
  if (key == "GNU.sparse.offset") {
    auto v = number();
    if (!v) return io::fail(v.error());
    out.sparse_offset = *v;
    return {};
  }
  if (key == "GNU.sparse.numbytes") {
    auto v = number();
    if (!v || !out.sparse_offset) return io::fail(bad_sparse_map());
    const SparseSegment segment{*out.sparse_offset, *v};
    out.sparse_offset.reset();
    return add_segment(out.sparse_map, segment);
  }
  if (key == "GNU.sparse.map") {
    // "offset,length,offset,length,..."
    out.sparse_map_given = true;
    out.sparse_map.clear();
    std::vector<std::uint64_t> numbers;
    for (;;) {
      const auto comma = value.find(',');
      const auto v = whole_decimal(value.substr(0, comma));
      if (!v) return io::fail(bad_sparse_map());
      numbers.push_back(*v);
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
    if (numbers.size() % 2 != 0) return io::fail(bad_sparse_map());
    for (std::size_t i = 0; i < numbers.size(); i += 2)
      if (auto a = add_segment(out.sparse_map, {numbers[i], numbers[i + 1]}); !a) return a;
    return {};
  }
  return {};  // GNU.sparse.minor and the rest: nothing to keep
}

// A record with an empty value deletes its keyword: what earlier records
// gave is dropped, and the member falls back on its header block.
void delete_keyword(std::string_view key, PaxValues& out) {
  if (key == "path") {
    out.path.reset();
    out.path_deleted = true;
  } else if (key == "linkpath") {
    out.link_path.reset();
    out.link_path_deleted = true;
  } else if (key == "size") {
    out.size.reset();
  } else if (key == "mtime") {
    out.mtime.reset();
    out.mtime_deleted = true;
  } else if (key == "GNU.sparse.name") {
    out.sparse_name.reset();
  } else if (key == "GNU.sparse.size" || key == "GNU.sparse.realsize") {
    out.sparse_size.reset();
  } else if (key == "GNU.sparse.major") {
    out.sparse_major.reset();
  } else if (key == "GNU.sparse.numblocks") {
    out.sparse_numblocks = false;
  } else if (key == "GNU.sparse.offset") {
    out.sparse_offset.reset();
  } else if (key == "GNU.sparse.map") {
    out.sparse_map.clear();
    out.sparse_map_given = false;
  }
}

// Records of the form "<length> <key>=<value>\n"; a later record of a key
// replaces an earlier one, and one with an empty value deletes the key.
io::Status parse_pax(std::string_view text, PaxValues& out) {
  while (!text.empty()) {
    if (text.front() == '\0') break;  // padding some writers leave
    const auto space = text.find(' ');
    if (space == std::string_view::npos) return io::fail(damaged("pax record without a length"));
    const auto len = leading_decimal(text.substr(0, space));
    if (!len || *len <= space + 1 || *len > text.size()) return io::fail(damaged("bad pax record length"));
    std::string_view rec = text.substr(space + 1, *len - space - 1);
    text.remove_prefix(*len);
    if (rec.empty() || rec.back() != '\n') return io::fail(damaged("pax record not ended by a newline"));
    rec.remove_suffix(1);
    const auto eq = rec.find('=');
    if (eq == std::string_view::npos) return io::fail(damaged("pax record without '='"));
    const std::string_view key = rec.substr(0, eq), value = rec.substr(eq + 1);
    if (value.empty()) {
      delete_keyword(key, out);
    } else if (key == "path") {
      out.path = std::string(value);
      out.path_deleted = false;
    } else if (key == "linkpath") {
      out.link_path = std::string(value);
      out.link_path_deleted = false;
    } else if (key == "size") {
      auto v = whole_decimal(value);
      if (!v) return io::fail(damaged("bad pax size"));
      out.size = v;
    } else if (key == "mtime") {
      if (auto v = leading_decimal(value)) out.mtime = v;
      out.mtime_deleted = false;
    } else if (key.starts_with("GNU.sparse.")) {
      if (auto p = parse_sparse_record(key, value, out); !p && !out.sparse_damage) out.sparse_damage = p.error();
    }
  }
  return {};
}

// The map must lie in order inside the real size.
bool map_in_order(const TarEntry& e) {
  std::uint64_t at = 0;
  for (const auto& seg : e.sparse) {
    if (seg.offset < at || seg.length > e.size || seg.offset > e.size - seg.length) return false;
    at = seg.offset + seg.length;
  }
  return true;
}

std::uint64_t stored_bytes(const std::vector<SparseSegment>& map) {
  std::uint64_t total = 0;
  for (const auto& seg : map) total += seg.length;  // no wrap: the map lies in order below 2^64
  return total;
}

// A map that lies in order inside a real size that a file can have, and
// accounts for exactly the stored bytes (when `stored_must_match`).
std::optional<io::Error> check_sparse_map(const TarEntry& e, bool stored_must_match) {
  if (e.size > kMaxFileSize) return damaged("sparse size out of range");
  if (!map_in_order(e) || (stored_must_match && stored_bytes(e.sparse) != e.stored)) return bad_sparse_map();
  return std::nullopt;
}

}  // namespace

TarReader::TarReader(io::Reader& input) : input_(input), buf_(kInputBuffer), data_(*this) {}

TarReader::TarReader(io::Reader& input, io::Seek& seekable, std::uint64_t len)
    : input_(input), seekable_(&seekable), len_(len), buf_(kInputBuffer), data_(*this) {}

io::Status TarReader::poison(io::Error e) {
  if (!broken_) broken_ = e;
  return io::fail(std::move(e));
}

io::Result<std::size_t> TarReader::read_input(std::span<std::uint8_t> buf) {
  if (broken_) return io::fail(*broken_);
  if (buf_pos_ == buf_end_) {
    // Large reads bypass the buffer.
    auto n = io::read_some(input_, buf.size() >= buf_.size() ? buf : std::span(buf_));
    if (!n) {
      poison(n.error());
      return n;
    }
    if (buf.size() >= buf_.size()) return n;
    buf_pos_ = 0;
    buf_end_ = *n;
  }
  const std::size_t n = std::min(buf.size(), buf_end_ - buf_pos_);
  std::copy_n(buf_.data() + buf_pos_, n, buf.data());
  buf_pos_ += n;
  return n;
}

io::Status TarReader::fill_block(std::span<std::uint8_t> block, bool& clean_end) {
  std::size_t got = 0;
  clean_end = false;
  while (got < block.size()) {
    auto n = read_input(block.subspan(got));
    if (!n) return io::fail(n.error());
    if (*n == 0) {
      if (got == 0) {
        clean_end = true;
        return {};
      }
      return poison(cut_short());
    }
    got += *n;
  }
  return {};
}

io::Status TarReader::skip(std::uint64_t n) {
  const std::size_t buffered = static_cast<std::size_t>(std::min<std::uint64_t>(n, buf_end_ - buf_pos_));
  buf_pos_ += buffered;
  n -= buffered;
  if (seekable_ && n > 0) {
    // Never further than the input reaches: a size read from a header can be
    // anything up to 2^64 - 1.
    auto here = seekable_->stream_position();
    if (!here) return poison(here.error());
    if (*here > len_ || n > len_ - *here) return poison(cut_short());
    if (auto at = seekable_->seek(io::SeekFrom::start(*here + n)); !at) return poison(at.error());
    return {};
  }
  std::uint8_t scratch[8192];
  while (n > 0) {
    auto got = read_input(std::span(scratch, static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof scratch))));
    if (!got) return io::fail(got.error());
    if (*got == 0) return poison(cut_short());
    n -= *got;
  }
  return {};
}

io::Result<std::string> TarReader::read_record(std::uint64_t size) {
  if (size > kMaxRecord) return io::fail(poison(damaged("extended header too large")).error());
  std::string out(static_cast<std::size_t>(size), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = read_input(std::span(reinterpret_cast<std::uint8_t*>(out.data()) + got, out.size() - got));
    if (!n) return io::fail(n.error());
    if (*n == 0) return io::fail(poison(cut_short()).error());
    got += *n;
  }
  if (auto s = skip(padded(size)); !s) return io::fail(s.error());
  return out;
}

io::Result<std::optional<TarEntry>> TarReader::next() {
  if (broken_) return io::fail(*broken_);
  if (finished_) return std::nullopt;
  // Apart: a stored size near 2^64 plus its padding would wrap around.
  if (auto s = skip(data_.stored_left()); !s) return io::fail(s.error());
  if (auto s = skip(padding_); !s) return io::fail(s.error());
  data_.start(TarEntry{});
  padding_ = 0;

  std::optional<std::string> long_name, long_link;
  PaxValues pax;
  for (;;) {
    HeaderBlock block;
    bool clean_end = false;
    if (auto s = fill_block(block, clean_end); !s) return io::fail(s.error());
    if (clean_end || is_zero_block(block)) {
      if (clean_end && (long_name || long_link || pax.path || pax.size))
        return io::fail(poison(cut_short()).error());
      finished_ = true;
      return std::nullopt;
    }
    if (!header_checksum_matches(block)) return io::fail(poison(damaged("checksum mismatch")).error());
    const auto size_field = parse_numeric_field(span_of(block, field::kSize, field::kSizeLen));
    if (!size_field) return io::fail(poison(damaged("unreadable size field")).error());
    char type = static_cast<char>(block[field::kType]);
    if (type == '\0') type = '0';

    if (type == 'L' || type == 'K' || type == 'x' || type == 'g') {
      auto record = read_record(*size_field);
      if (!record) return io::fail(record.error());
      if (type == 'L') long_name = until_nul(std::move(*record));
      if (type == 'K') long_link = until_nul(std::move(*record));
      if (type == 'x') {
        // Of several extended headers before one member, the last stands.
        pax = PaxValues{};
        if (auto p = parse_pax(*record, pax); !p) return io::fail(poison(p.error()).error());
      }
      if (type == 'g') {
        // Its names and time stand for every member that follows, unless
        // the member's own headers give them.
        PaxValues global;
        if (auto p = parse_pax(*record, global); !p) return io::fail(poison(p.error()).error());
        if (global.path || global.path_deleted) global_.path = std::move(global.path);
        if (global.link_path || global.link_path_deleted) global_.link_path = std::move(global.link_path);
        if (global.mtime || global.mtime_deleted) global_.mtime = global.mtime;
      }
      continue;
    }

    TarEntry e;
    e.type = type;
    e.mode = static_cast<std::uint32_t>(parse_numeric_field(span_of(block, field::kMode, field::kModeLen)).value_or(0));
    const std::uint64_t header_mtime = parse_numeric_field(span_of(block, field::kMtime, field::kMtimeLen)).value_or(0);
    e.mtime = pax.mtime.value_or(pax.mtime_deleted ? header_mtime : global_.mtime.value_or(header_mtime));
    e.size = pax.size.value_or(*size_field);
    // These types carry no data, whatever their size field says.
    e.stored = e.carries_data() ? e.size : 0;

    if (pax.sparse_name) {
      e.path = *pax.sparse_name;
    } else if (pax.path) {
      e.path = *pax.path;
    } else if (long_name) {
      e.path = *long_name;
    } else if (global_.path && !pax.path_deleted) {
      e.path = *global_.path;
    } else {
      e.path = std::string(text_field(span_of(block, field::kName, field::kNameLen)));
      if (is_ustar_header(block)) {
        const auto prefix = text_field(span_of(block, field::kPrefix, field::kPrefixLen));
        if (!prefix.empty()) e.path = std::string(prefix) + "/" + e.path;
      }
    }
    if (pax.link_path) {
      e.link_name = *pax.link_path;
    } else if (long_link) {
      e.link_name = *long_link;
    } else if (global_.link_path && !pax.link_path_deleted) {
      e.link_name = *global_.link_path;
    } else {
      e.link_name = std::string(text_field(span_of(block, field::kLinkName, field::kLinkNameLen)));
    }
    e.unsafe_name = has_control_char(e.path) || ((e.is_symlink() || e.is_hard_link()) && has_control_char(e.link_name));

    if (e.is_sparse_type()) {
      if (auto s = read_gnu_sparse_map(block, e); !s) return io::fail(s.error());
    } else if ((pax.sparse() || pax.sparse_damage) && e.carries_data()) {
      if (pax.sparse_damage) {
        e.sparse_member = true;
        e.damage = std::move(pax.sparse_damage);
      } else if (auto s = read_pax_sparse_map(e, std::move(pax.sparse_map), pax.sparse_size,
                                              pax.sparse_major.value_or(0));
                 !s) {
        return io::fail(s.error());
      }
    }

    padding_ = padded(e.stored);
    data_.start(e);
    return e;
  }
}

// The old GNU format: up to 4 map entries in the header, then extension
// blocks of 21 while the continuation flag is set; the real size in the
// header. An entry that cannot be read, or a map that does not fit the
// sizes, damages the member only: its extension blocks are read to their
// end, where its stored data begins. A map too large to hold ends the walk,
// since its blocks may go on for as long as the stream does.
io::Status TarReader::read_gnu_sparse_map(const HeaderBlock& block, TarEntry& e) {
  e.sparse_member = true;
  const bool gnu = is_gnu_header(block);
  e.size = gnu ? parse_numeric_field(span_of(block, field::kGnuRealSize, field::kGnuRealSizeLen)).value_or(0) : 0;
  std::optional<io::Error> damage;
  auto add_segments = [&](const HeaderBlock& b, std::size_t at, std::size_t count) -> io::Status {
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t off = at + i * 24;
      if (b[off] == 0) break;
      auto o = parse_numeric_field(span_of(b, off, 12));
      auto l = parse_numeric_field(span_of(b, off + 12, 12));
      if (!o || !l) {
        if (!damage) damage = bad_sparse_map();
        o = l = 0;  // counted all the same
      }
      if (auto a = add_segment(e.sparse, {*o, *l}); !a) return poison(a.error());
    }
    return {};
  };
  if (gnu)
    if (auto s = add_segments(block, field::kGnuSparse, 4); !s) return s;
  bool more = gnu && block[field::kGnuIsExtended] != 0;
  while (more) {
    HeaderBlock ext;
    bool end = false;
    if (auto s = fill_block(ext, end); !s) return s;
    if (end) return poison(cut_short());
    if (auto s = add_segments(ext, 0, field::kExtSparseEntries); !s) return s;
    more = ext[field::kExtIsExtended] != 0;
  }
  e.damage = damage ? damage : check_sparse_map(e, gnu);
  return {};
}

// GNU tar's sparse members in pax archives: the real name and size in the
// records, the map in them too (0.0, 0.1) or at the start of the data (1.0).
// A map that cannot be read damages the member only; the stream's own errors
// end the walk.
io::Status TarReader::read_pax_sparse_map(TarEntry& e, std::vector<SparseSegment> map,
                                          std::optional<std::uint64_t> real_size, std::uint64_t version) {
  e.sparse_member = true;
  if (version > 1) {
    e.damage = damaged("unknown sparse format version");
    return {};
  }
  if (version == 1) {
    if (auto s = read_data_sparse_map(e, map); !s || e.damage) return s;
  }
  e.sparse = std::move(map);
  // Without its real size, the file ends where its map does.
  e.size = real_size ? *real_size : (e.sparse.empty() ? 0 : e.sparse.back().offset + e.sparse.back().length);
  e.damage = check_sparse_map(e, true);
  return {};
}

// Format 1.0's map at the start of the data, padded to a block: the count of
// entries, then an offset and a length for each, every number on a line of
// its own. Read as bsdtar reads it: a line that begins with '#' is a comment,
// an empty line reads as 0, and a line holds at most kMaxMapLine bytes. The
// blocks of the map are taken from the member's stored bytes. A map that
// cannot be read is the member's damage; an error only for the stream's own.
io::Status TarReader::read_data_sparse_map(TarEntry& e, std::vector<SparseSegment>& map) {
  using Number = std::optional<std::uint64_t>;
  HeaderBlock block;
  std::size_t at = kHeaderBlock;
  // The next line without its newline; nothing for a line too long or one
  // that runs past the member's data.
  auto next_line = [&]() -> io::Result<std::optional<std::string>> {
    std::string line;
    for (;;) {
      if (at == kHeaderBlock) {
        if (e.stored < kHeaderBlock) return std::nullopt;
        bool end = false;
        if (auto s = fill_block(block, end); !s) return io::fail(s.error());
        if (end) return io::fail(poison(cut_short()).error());
        e.stored -= kHeaderBlock;
        at = 0;
      }
      const char c = static_cast<char>(block[at++]);
      if (c == '\n') return line;
      if (line.size() + 1 == kMaxMapLine) return std::nullopt;
      line += c;
    }
  };
  auto next_number = [&]() -> io::Result<Number> {
    for (;;) {
      auto line = next_line();
      if (!line) return io::fail(line.error());
      if (!*line) return Number{};
      if ((*line)->starts_with('#')) continue;
      if ((*line)->empty()) return Number{0};
      return whole_decimal(**line);
    }
  };

  auto count = next_number();
  if (!count) return io::fail(count.error());
  if (*count && **count > kMaxSparseSegments) {
    e.damage = damaged("sparse map too large");
    return {};
  }
  map.clear();
  for (std::uint64_t i = 0; *count && i < **count; ++i) {
    auto offset = next_number();
    if (!offset) return io::fail(offset.error());
    if (!*offset) break;
    auto length = next_number();
    if (!length) return io::fail(length.error());
    if (!*length) break;
    map.push_back({**offset, **length});
  }
  if (!*count || map.size() != **count) e.damage = bad_sparse_map();
  return {};
}

io::Status TarReader::read_rest_of_stream() {
  std::uint8_t scratch[8192];
  for (;;) {
    auto n = read_input(scratch);
    if (!n) return io::fail(n.error());
    if (*n == 0) return {};
  }
}

void TarReader::Data::start(const TarEntry& entry) {
  stored_left_ = entry.stored;
  pos_ = 0;
  size_ = entry.size;
  is_sparse_ = entry.sparse_member;
  sparse_ = entry.sparse;
  segment_ = 0;
  damage_ = entry.damage;
  pass_finished_segments();
}

void TarReader::Data::pass_finished_segments() {
  while (segment_ < sparse_.size() && pos_ >= sparse_[segment_].offset + sparse_[segment_].length) ++segment_;
}

std::uint64_t TarReader::Data::hole_ahead() const {
  if (!is_sparse_ || damage_ || pos_ >= size_) return 0;
  if (segment_ == sparse_.size()) return size_ - pos_;
  const std::uint64_t next_data = sparse_[segment_].offset;
  return next_data > pos_ ? next_data - pos_ : 0;
}

void TarReader::Data::pass_hole() {
  pos_ += hole_ahead();
  pass_finished_segments();
}

io::Result<std::size_t> TarReader::Data::read_stored(std::span<std::uint8_t> buf) {
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), stored_left_));
  if (want == 0) return 0;
  auto n = owner_.read_input(buf.first(want));
  if (!n) return n;
  if (*n == 0) return io::fail(owner_.poison(cut_short()).error());
  stored_left_ -= *n;
  return n;
}

io::Result<std::size_t> TarReader::Data::read(std::span<std::uint8_t> buf) {
  if (damage_) return io::fail(*damage_);
  if (buf.empty()) return 0;
  if (!is_sparse_) {
    auto n = read_stored(buf);
    if (n) pos_ += *n;
    return n;
  }
  if (pos_ >= size_) return 0;
  if (const std::uint64_t hole = hole_ahead(); hole > 0) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), hole));
    std::memset(buf.data(), 0, n);
    pos_ += n;
    pass_finished_segments();
    return n;
  }
  const auto& seg = sparse_[segment_];
  const std::uint64_t in_seg = seg.offset + seg.length - pos_;
  auto n = read_stored(buf.first(static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), in_seg))));
  if (n) {
    pos_ += *n;
    pass_finished_segments();
  }
  return n;
}

}  // namespace pz::tar
