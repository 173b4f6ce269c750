// Walking the members of a tar stream: v7, ustar, GNU and pax headers. GNU
// long-name ('L') and long-link ('K') records and pax extended headers ('x',
// the last of several) are folded into the member that follows them, the names and time of pax
// global headers ('g') into every member that follows; every other member is
// handed out, whatever its type. Sparse members, of the old GNU format (type
// 'S') and of GNU tar's pax formats 0.0, 0.1 and 1.0, are handed out with
// their real name, size and map; one whose map cannot be read is handed out
// damaged, and the walk goes on behind its stored data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "io.hpp"
#include "tar/tar_header.hpp"

namespace pz::tar {

struct SparseSegment {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct TarEntry {
  std::string path;       // raw name bytes: pax path, GNU long name, or prefix + "/" + name
  std::string link_name;  // raw bytes: pax linkpath, GNU long link, or the link name field
  char type = '0';        // the type flag; a NUL flag reads as '0'
  std::uint64_t size = 0;   // bytes of data (a sparse member's real size), or the size field of a type without data
  std::uint64_t stored = 0; // bytes of data stored in the archive after the header(s) (and a sparse map)
  std::uint32_t mode = 0;
  std::uint64_t mtime = 0;
  // A sparse member: its data is the stored pieces placed by `sparse`, in
  // order, and holes (zeros) around them.
  bool sparse_member = false;
  std::vector<SparseSegment> sparse;
  // The path, or a link's target, holds a control character (a pax record can
  // carry NUL): such a member is never extracted.
  bool unsafe_name = false;
  // The member's data cannot be read (a sparse map that cannot be read, or a
  // real size no file can have): reading it fails with this error, and the
  // next member is still found.
  std::optional<io::Error> damage;

  // A folder; old writers mark one as a file whose name ends with "/".
  bool is_dir() const { return type == '5' || (is_regular() && type != 'S' && path.ends_with('/')); }
  bool is_regular() const { return type == '0' || type == '7' || type == 'S'; }
  bool is_symlink() const { return type == '2'; }
  bool is_hard_link() const { return type == '1'; }
  bool is_sparse_type() const { return type == 'S'; }
  // Links, devices, folders and FIFOs store no data.
  bool carries_data() const { return type < '1' || type > '6'; }
};

class TarReader {
 public:
  // Reads `input` through a buffer of its own; `input` must outlive it.
  explicit TarReader(io::Reader& input);
  // Same, and passes over the data of members by seeking `input` (which is
  // `seekable` as well, of length `len`) instead of reading it.
  TarReader(io::Reader& input, io::Seek& seekable, std::uint64_t len);

  // The next member, after passing over what is left of the current one's
  // data; none at the end of the archive (a zero block, or the end of the
  // stream between members). A damaged header, a stream that ends early and
  // any read error are errors; once the stream has failed, every later call
  // gives the same error.
  io::Result<std::optional<TarEntry>> next();

  // After the end of the archive: reads what is left of the stream (the
  // rest of the end blocks, record padding), so that a decompressor below
  // reaches and checks its trailer.
  io::Status read_rest_of_stream();

  // The current member's data (holes of a sparse member read as zeros, and
  // can be passed over), valid until the next call of next(). A stream that
  // ends inside the data fails with UnexpectedEof.
  io::HoleReader& data() { return data_; }

 private:
  class Data final : public io::HoleReader {
   public:
    explicit Data(TarReader& owner) : owner_(owner) {}
    void start(const TarEntry& entry);
    io::Result<std::size_t> read(std::span<std::uint8_t> buf) override;
    std::uint64_t hole_ahead() const override;
    void pass_hole() override;
    std::uint64_t stored_left() const { return stored_left_; }

   private:
    io::Result<std::size_t> read_stored(std::span<std::uint8_t> buf);
    void pass_finished_segments();
    TarReader& owner_;
    std::uint64_t stored_left_ = 0;  // archive bytes of the member not yet read
    std::uint64_t pos_ = 0;          // position in the member's logical data
    std::uint64_t size_ = 0;
    std::vector<SparseSegment> sparse_;
    std::size_t segment_ = 0;  // the first segment that does not end before pos_
    bool is_sparse_ = false;
    std::optional<io::Error> damage_;
  };

  // What pax global headers give every member that follows.
  struct Defaults {
    std::optional<std::string> path, link_path;
    std::optional<std::uint64_t> mtime;
  };

  io::Status fill_block(std::span<std::uint8_t> block, bool& clean_end);
  io::Status skip(std::uint64_t n);
  io::Result<std::string> read_record(std::uint64_t size);
  io::Result<std::size_t> read_input(std::span<std::uint8_t> buf);
  io::Status poison(io::Error e);
  io::Status read_gnu_sparse_map(const HeaderBlock& block, TarEntry& e);
  io::Status read_pax_sparse_map(TarEntry& e, std::vector<SparseSegment> map, std::optional<std::uint64_t> real_size,
                                 std::uint64_t version);
  io::Status read_data_sparse_map(TarEntry& e, std::vector<SparseSegment>& map);

  io::Reader& input_;
  io::Seek* seekable_ = nullptr;
  std::uint64_t len_ = 0;
  std::vector<std::uint8_t> buf_;
  std::size_t buf_pos_ = 0, buf_end_ = 0;
  Data data_;
  std::uint64_t padding_ = 0;  // zero bytes after the current member's data
  Defaults global_;
  std::optional<io::Error> broken_;
  bool finished_ = false;
};

}  // namespace pz::tar
