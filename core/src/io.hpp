// The engine's own streams over the input/output basics: buffering, streams
// over memory, borrowed streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "pz/io.hpp"

namespace pz::io {

// ---- buffering --------------------------------------------------------------

// The buffer behind BufReader and BufReadSeek: reads are served from it and
// it is refilled from the inner reader when empty; a read at least its size
// goes straight to the inner reader.
class ReadBuffer {
 public:
  explicit ReadBuffer(std::size_t capacity) : buf_(capacity) {}
  Result<std::size_t> read(Reader& inner, std::span<std::uint8_t> out);
  // Bytes read from the inner reader and not yet handed out.
  std::size_t buffered() const { return end_ - pos_; }
  void clear() { pos_ = end_ = 0; }

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0, end_ = 0;
};

// A read buffer in front of a reader. Reads at least as large as the buffer
// bypass it.
class BufReader final : public Reader {
 public:
  BufReader(ReaderBox inner, std::size_t capacity = 8192);
  Result<std::size_t> read(std::span<std::uint8_t> buf) override;
  Reader& inner() { return *inner_; }

 private:
  ReaderBox inner_;
  ReadBuffer buf_;
};

// A read buffer over a seekable input that keeps seeking correct (the buffer
// is dropped on every seek).
class BufReadSeek final : public ReadSeek {
 public:
  BufReadSeek(ReadSeekBox inner, std::size_t capacity = 8192);
  Result<std::size_t> read(std::span<std::uint8_t> buf) override;
  Result<std::uint64_t> seek(SeekFrom to) override;

 private:
  ReadSeekBox inner_;
  ReadBuffer buf_;
};

// A write buffer in front of a writer. flush() empties the buffer and
// flushes the inner writer; the destructor does not flush (call flush or
// into_inner before dropping to keep data).
class BufWriter final : public WriteSeek {
 public:
  BufWriter(WriterBox inner, std::size_t capacity = 1 << 20);
  Result<std::size_t> write(std::span<const std::uint8_t> data) override;
  Status flush() override;
  // Flushes the buffer, then seeks the inner writer (which must be seekable).
  Result<std::uint64_t> seek(SeekFrom to) override;
  Writer& inner() { return *inner_; }
  // Writes out the buffer and hands back the inner writer.
  Result<WriterBox> into_inner();

 private:
  Status flush_buffer();
  WriterBox inner_;
  std::vector<std::uint8_t> buf_;
};

// A reader over bytes held in memory.
class MemReader final : public ReadSeek {
 public:
  explicit MemReader(std::vector<std::uint8_t> data) : data_(std::move(data)) {}
  Result<std::size_t> read(std::span<std::uint8_t> buf) override;
  Result<std::uint64_t> seek(SeekFrom to) override;

 private:
  std::vector<std::uint8_t> data_;
  std::uint64_t pos_ = 0;
};

// A writer that appends to a byte vector.
class VecWriter final : public Writer {
 public:
  explicit VecWriter(std::vector<std::uint8_t>& out) : out_(out) {}
  Result<std::size_t> write(std::span<const std::uint8_t> data) override;

 private:
  std::vector<std::uint8_t>& out_;
};

// Borrows a reader (a non-owning box); lets a borrowed stream stand where an
// owned one is expected.
class BorrowedReader final : public Reader {
 public:
  explicit BorrowedReader(Reader& inner) : inner_(inner) {}
  Result<std::size_t> read(std::span<std::uint8_t> buf) override { return inner_.read(buf); }

 private:
  Reader& inner_;
};

}  // namespace pz::io
