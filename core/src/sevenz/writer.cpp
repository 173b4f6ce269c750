/*
 * Writes a 7z archive front to back over a seekable output. create reserves the signature header's
 * bytes. add_block streams each file through a BlockStream while summing its size and CRC-32, and
 * complete_block turns the oldest pending stream into a folder record. With a pipeline, completion
 * arrives through the callback given to each stream; with one thread, add_block completes its own
 * block. finish drains the pipeline, packs the header into a stream of its own, then seeks back to
 * the start to fill in the signature header.
 */
#include "sevenz/writer.hpp"

#include <libdeflate.h>

#include <algorithm>

#include "sevenz/lzma2_settings.hpp"

namespace pz::sevenz {

namespace {
constexpr std::uint32_t kMinDictionary = 4096;

// The header's own dictionary: no larger than the header needs.
std::uint32_t header_dictionary(std::size_t header_size, std::uint32_t content_dictionary) {
  // Doubles from 4096 until it covers the header or reaches the content dictionary, and is never
  // above the content dictionary or below 4096. For example, a 10000-byte header with an 8 MiB
  // dictionary goes 4096, 8192, 16384.
  std::uint32_t d = kMinDictionary;
  while (d < header_size && d < content_dictionary) d <<= 1;
  return std::min(d, std::max(content_dictionary, kMinDictionary));
}
}  // namespace

SevenZWriter::SevenZWriter(std::unique_ptr<io::WriteSeek> out, const CoderSettings& settings)
    : out_(std::move(out)), body_(*out_), settings_(settings) {
  // With one thread there is neither pool nor pipeline; a null pipeline_ is what later code tests.
  if (settings_.threads > 1) {
    pool_ = std::make_unique<Lzma2ChunkPool>(settings_.threads, settings_.lzma, settings_.job.get());
    pipeline_ = std::make_unique<ChunkPipeline>(*pool_, settings_.chunk_size);
  }
}

SevenZWriter::~SevenZWriter() = default;

io::Result<std::unique_ptr<SevenZWriter>> SevenZWriter::create(std::unique_ptr<io::WriteSeek> out,
                                                               const CoderSettings& settings) {
  // Zeros stand in for the signature header until finish overwrites them.
  const std::array<std::uint8_t, kSignatureHeaderSize> room{};
  if (auto r = io::write_all(*out, room); !r) return io::fail(r.error());
  return std::unique_ptr<SevenZWriter>(new SevenZWriter(std::move(out), settings));
}

io::Status SevenZWriter::set_password(const std::string& password) {
  // An empty password clears any key set earlier.
  if (password.empty()) {
    key_.reset();
    return {};
  }
  const crypto::SevenZAesParams& params = default_aes_params();
  // The derivation runs here once, not per block.
  auto key = crypto::derive_sevenz_key(password, params.salt, params.cycles_power);
  if (!key) return io::fail(key.error());
  key_ = *key;
  return {};
}

void SevenZWriter::add_entry(EntryRecord entry) { files_.push_back({std::move(entry), false}); }

io::Status SevenZWriter::add_block(std::span<const EntryRecord> entries,
                                   std::span<const std::unique_ptr<io::Reader>> readers) {
  // Streams retired during the previous block are no longer inside any of their own calls, so they
  // can go now.
  retired_.clear();
  BlockStream* stream = nullptr;  // held by pending_ once opened
  std::vector<std::uint64_t> sizes;
  std::vector<std::uint32_t> crcs;
  std::vector<FileRecord> block_files;
  std::array<std::uint8_t, kReadPiece> piece;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    FileRecord file{entries[i], false};
    if (entries[i].has_data) {
      std::uint64_t size = 0;
      std::uint32_t crc = 0;
      for (;;) {
        auto n = io::read_some(*readers[i], piece);
        if (!n) return io::fail(n.error());
        if (*n == 0) break;
        const auto bytes = std::span(piece).first(*n);
        // The stream opens at the first byte actually read, so a block whose files are all empty
        // opens none and writes no folder.
        if (!stream) {
          auto opened = BlockStream::open(body_, settings_.lzma, pipeline_.get(), key_ ? &*key_ : nullptr,
                                          settings_.job.get(), [this] { return complete_block(); });
          if (!opened) return io::fail(opened.error());
          stream = opened->get();
          // The pending block is queued before any write, because complete_block takes
          // pending_.front() and may run from the stream's own calls.
          pending_.push_back({std::move(*opened), {}, {}});
        }
        if (auto w = stream->write(bytes); !w) return w;
        crc = static_cast<std::uint32_t>(libdeflate_crc32(crc, bytes.data(), bytes.size()));
        size += bytes.size();
      }
      // An empty file gets no stream, so `sizes` and `crcs` hold one value per non-empty file, in
      // order.
      if (size > 0) {
        file.has_stream = true;
        sizes.push_back(size);
        crcs.push_back(crc);
      }
    }
    block_files.push_back(std::move(file));
  }
  for (auto& f : block_files) files_.push_back(std::move(f));
  if (!stream) return {};
  // Stored before end(), because completing the block moves them out of the pending block.
  pending_.back().sizes = std::move(sizes);
  pending_.back().crcs = std::move(crcs);
  if (auto r = stream->end(); !r) return r;
  // With a pipeline the block completes later through the callback; without one, end() has written
  // it all and it completes now.
  return pipeline_ ? io::Status() : complete_block();
}

io::Status SevenZWriter::complete_block() {
  // Blocks complete in the order they were added, oldest first.
  PendingBlock& block = pending_.front();
  auto folder = block.stream->folder();
  if (!folder) return io::fail(folder.error());
  folder->stream_sizes = std::move(block.sizes);
  folder->stream_crcs = std::move(block.crcs);
  folders_.push_back(std::move(*folder));
  retired_.push_back(std::move(block.stream));
  pending_.pop_front();
  return {};
}

io::Result<FolderRecord> SevenZWriter::pack_header(std::span<const std::uint8_t> header) {
  lzma_options_lzma options = settings_.lzma;
  options.dict_size = header_dictionary(header.size(), settings_.lzma.dict_size);
  const bool encrypt = key_ && encrypt_header_;
  // The header is encoded on the calling thread with no pipeline and no job, so its bytes are not
  // counted into the job.
  auto stream = BlockStream::open(body_, options, nullptr, encrypt ? &*key_ : nullptr, nullptr);
  if (!stream) return io::fail(stream.error());
  if (auto w = (*stream)->write(header); !w) return io::fail(w.error());
  if (auto e = (*stream)->end(); !e) return io::fail(e.error());
  auto folder = (*stream)->folder();
  if (!folder) return folder;
  // The CRC is of the header before compression.
  folder->crc = static_cast<std::uint32_t>(libdeflate_crc32(0, header.data(), header.size()));
  return folder;
}

io::Status SevenZWriter::finish() {
  if (pipeline_)
    if (auto r = pipeline_->drain(); !r) return r;
  retired_.clear();
  const std::vector<std::uint8_t> header = header_bytes(folders_, files_);
  std::vector<std::uint8_t> next_header = header;
  // A header is packed when there are files or an encrypted header is wanted; otherwise the plain
  // header is written as it is.
  if (!files_.empty() || (key_ && encrypt_header_)) {
    // Offsets are counted from the end of the signature header, as body_ counts.
    const std::uint64_t header_position = body_.count();
    auto packed = pack_header(header);
    if (!packed) return io::fail(packed.error());
    next_header = encoded_header_bytes(header_position, *packed);
  }
  const std::uint64_t next_offset = body_.count();
  if (auto w = io::write_all(body_, next_header); !w) return w;
  // Back to the reserved bytes, which now get the next header's offset and the signature over it.
  if (auto s = out_->seek(io::SeekFrom::start(0)); !s) return io::fail(s.error());
  const auto start = signature_header(next_offset, next_header);
  if (auto w = io::write_all(*out_, start); !w) return w;
  return out_->flush();
}

}  // namespace pz::sevenz
