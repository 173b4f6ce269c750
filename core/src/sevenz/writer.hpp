// The 7z writer: entries without data, solid blocks compressed with LZMA2
// (on several threads in independent chunks when asked), optionally
// encrypted with AES-256, and the header, optionally encrypted too.
#pragma once

#include <lzma.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "io.hpp"
#include "job.hpp"
#include "sevenz/block_stream.hpp"
#include "sevenz/entry_record.hpp"
#include "sevenz/header_writer.hpp"
#include "sevenz/lzma2_chunks.hpp"

namespace pz::sevenz {

struct CoderSettings {
  lzma_options_lzma lzma{};
  // 1: one encoder on the calling thread. More: chunks of `chunk_size`
  // bytes compressed on that many threads.
  std::uint32_t threads = 1;
  std::size_t chunk_size = 0;
  // When set, the encoders count the bytes of the blocks into its `done` as
  // they consume them and stop once it is cancelled.
  JobRef job;
};

class SevenZWriter {
 public:
  // Reads from the solid blocks' inputs go in pieces of this size.
  static constexpr std::size_t kReadPiece = 4096;

  // Over a seekable output positioned at its start; leaves room for the
  // signature header.
  static io::Result<std::unique_ptr<SevenZWriter>> create(std::unique_ptr<io::WriteSeek> out,
                                                          const CoderSettings& settings);
  ~SevenZWriter();

  // With a password (not empty), every block and, when asked, the header are
  // encrypted with AES-256 ahead of LZMA2. The key is derived here, once.
  io::Status set_password(const std::string& password);
  void set_header_encryption(bool on) { encrypt_header_ = on; }

  void add_entry(EntryRecord entry);
  // One solid block: each entry's reader read to its end in turn (entries
  // without data are not read). Files that turn out empty get no stream; a
  // block without any byte writes no folder. The readers do not count their
  // bytes into the job: the encoders do, as they consume them.
  io::Status add_block(std::span<const EntryRecord> entries, std::span<const std::unique_ptr<io::Reader>> readers);
  // Writes the header and the signature header, then flushes.
  io::Status finish();

 private:
  SevenZWriter(std::unique_ptr<io::WriteSeek> out, const CoderSettings& settings);
  // The header, LZMA2-compressed (and encrypted when asked) into a packed
  // stream of its own.
  io::Result<FolderRecord> pack_header(std::span<const std::uint8_t> header);
  // The oldest block whose stream is all in the archive becomes a folder.
  io::Status complete_block();

  // A block whose stream may still be on its way into the archive, with its
  // files' sizes and CRCs.
  struct PendingBlock {
    std::unique_ptr<BlockStream> stream;
    std::vector<std::uint64_t> sizes;
    std::vector<std::uint32_t> crcs;
  };

  std::unique_ptr<io::WriteSeek> out_;
  // Counts the bytes behind the signature header.
  CountingWriter body_;
  CoderSettings settings_;
  std::deque<PendingBlock> pending_;
  // Completed streams, dropped at the next block: a stream may complete
  // while one of its own calls is still returning.
  std::vector<std::unique_ptr<BlockStream>> retired_;
  // Dropped before the streams above, which its chunks write to.
  std::unique_ptr<Lzma2ChunkPool> pool_;
  std::unique_ptr<ChunkPipeline> pipeline_;
  std::optional<crypto::SevenZAesKey> key_;
  bool encrypt_header_ = false;
  std::vector<FolderRecord> folders_;
  std::vector<FileRecord> files_;
};

}  // namespace pz::sevenz
