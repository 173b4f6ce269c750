#include "codec/lzma_raw.hpp"

#include <lzma.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "codec/input_buffer.hpp"
#include "codec/lzma_huge_pages.hpp"
#include "codec/memory_limit.hpp"

namespace pz::codec {

static_assert(static_cast<lzma_vli>(LzmaFilter::X86) == LZMA_FILTER_X86);
static_assert(static_cast<lzma_vli>(LzmaFilter::PowerPc) == LZMA_FILTER_POWERPC);
static_assert(static_cast<lzma_vli>(LzmaFilter::Ia64) == LZMA_FILTER_IA64);
static_assert(static_cast<lzma_vli>(LzmaFilter::Arm) == LZMA_FILTER_ARM);
static_assert(static_cast<lzma_vli>(LzmaFilter::ArmThumb) == LZMA_FILTER_ARMTHUMB);
static_assert(static_cast<lzma_vli>(LzmaFilter::Sparc) == LZMA_FILTER_SPARC);
static_assert(static_cast<lzma_vli>(LzmaFilter::Arm64) == LZMA_FILTER_ARM64);
static_assert(static_cast<lzma_vli>(LzmaFilter::Delta) == LZMA_FILTER_DELTA);

namespace {

constexpr std::size_t kInputBuffer = 256 * 1024;
constexpr std::size_t kMaxUncompressedChunk = 64 * 1024;

io::Error damaged(std::string what) { return io::Error(io::ErrorKind::InvalidData, std::move(what)); }

// Filters with their liblzma options, freed with them.
struct FilterChain {
  std::vector<lzma_filter> filters;
  FilterChain() = default;
  FilterChain(const FilterChain&) = delete;
  FilterChain& operator=(const FilterChain&) = delete;
  FilterChain(FilterChain&& o) noexcept : filters(std::move(o.filters)) { o.filters.clear(); }
  ~FilterChain() {
    for (auto& f : filters) std::free(f.options);
  }

  io::Status add(lzma_vli id, std::span<const std::uint8_t> props, const char* name) {
    lzma_filter f{id, nullptr};
    if (lzma_properties_decode(&f, nullptr, props.data(), props.size()) != LZMA_OK)
      return io::fail(damaged(std::string(name) + ": invalid properties"));
    filters.push_back(f);
    return {};
  }
  // The array liblzma takes, closed by its terminator.
  std::vector<lzma_filter> terminated() const {
    std::vector<lzma_filter> out = filters;
    out.push_back({LZMA_VLI_UNKNOWN, nullptr});
    return out;
  }
};

// The decoded output never reaches back further than its own length, so the
// dictionary need not be larger.
void fit_dictionary(lzma_options_lzma& opt, std::uint64_t size) {
  opt.dict_size = static_cast<std::uint32_t>(
      std::clamp<std::uint64_t>(size, LZMA_DICT_SIZE_MIN, std::max<std::uint32_t>(opt.dict_size, LZMA_DICT_SIZE_MIN)));
}

class RawDecoder final : public io::Reader {
 public:
  RawDecoder(io::ReaderBox input, FilterChain chain) : in_(std::move(input), kInputBuffer), chain_(std::move(chain)) {}
  ~RawDecoder() override {
    if (started_) lzma_end(&strm_);
  }

  io::Status start(std::uint64_t memory_limit) {
    const auto filters = chain_.terminated();
    const std::uint64_t need = lzma_raw_decoder_memusage(filters.data());
    if (need == UINT64_MAX) return io::fail(damaged("LZMA: unsupported options"));
    if (need > memory_limit) return io::fail(memory_limit_error("LZMA", need, memory_limit));
    strm_.allocator = huge_page_lzma_allocator();  // the dictionary in huge pages where the system gives them
    const lzma_ret rc = lzma_raw_decoder(&strm_, filters.data());
    if (rc == LZMA_MEM_ERROR) return io::fail(io::ErrorKind::Other, "LZMA: out of memory");
    if (rc != LZMA_OK) return io::fail(damaged("LZMA: unsupported options"));
    started_ = true;
    return {};
  }

  io::Result<std::size_t> read(std::span<std::uint8_t> out) override {
    if (pending_) return io::fail(*pending_);
    if (out.empty() || done_) return 0;
    for (;;) {
      auto more = in_.fill();
      if (!more) return io::fail(more.error());
      strm_.next_in = in_.data();
      strm_.avail_in = in_.available();
      strm_.next_out = out.data();
      strm_.avail_out = out.size();
      const lzma_ret rc = lzma_code(&strm_, *more ? LZMA_RUN : LZMA_FINISH);
      in_.consume(in_.available() - strm_.avail_in);
      const std::size_t produced = out.size() - strm_.avail_out;
      if (rc == LZMA_STREAM_END) {
        done_ = true;
        return produced;
      }
      if (rc != LZMA_OK && rc != LZMA_BUF_ERROR) {
        // What was decoded before the damage is handed out first, so that
        // the error comes at the same place whatever the size of the reads.
        pending_ = rc == LZMA_MEM_ERROR ? io::Error(io::ErrorKind::Other, "LZMA: out of memory")
                                        : damaged("LZMA: compressed data is damaged");
        if (produced == 0) return io::fail(*pending_);
        return produced;
      }
      if (produced > 0) return produced;
      if (!*more) return io::fail(io::Error(io::ErrorKind::UnexpectedEof, "LZMA: compressed data ends early"));
    }
  }

 private:
  InputBuffer in_;
  FilterChain chain_;
  lzma_stream strm_ = LZMA_STREAM_INIT;
  bool started_ = false;
  bool done_ = false;
  std::optional<io::Error> pending_;  // the error that ends the output
};

io::Result<io::ReaderBox> start_decoder(io::ReaderBox input, FilterChain chain, std::uint64_t memory_limit) {
  auto d = std::make_unique<RawDecoder>(std::move(input), std::move(chain));
  if (auto ok = d->start(memory_limit); !ok) return io::fail(ok.error());
  return d;
}

// Raw bytes framed as LZMA2 chunks stored without compression, so that
// liblzma, which runs a filter only in front of LZMA or LZMA2, can run one
// over any input.
class StoredLzma2 final : public io::Reader {
 public:
  explicit StoredLzma2(io::ReaderBox input) : input_(std::move(input)), chunk_(3 + kMaxUncompressedChunk) {}

  io::Result<std::size_t> read(std::span<std::uint8_t> out) override {
    if (out.empty()) return 0;
    if (pos_ == len_) {
      if (ended_) return 0;
      auto n = io::read_full(*input_, std::span(chunk_).subspan(3));
      if (!n) return n;
      pos_ = 0;
      if (*n == 0) {
        chunk_[0] = 0x00;  // end of stream
        len_ = 1;
        ended_ = true;
      } else {
        chunk_[0] = first_ ? 0x01 : 0x02;  // stored chunk, the first one resetting the dictionary
        chunk_[1] = static_cast<std::uint8_t>((*n - 1) >> 8);
        chunk_[2] = static_cast<std::uint8_t>(*n - 1);
        len_ = 3 + *n;
        first_ = false;
      }
    }
    const std::size_t n = std::min(out.size(), len_ - pos_);
    std::memcpy(out.data(), chunk_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  io::ReaderBox input_;
  std::vector<std::uint8_t> chunk_;
  std::size_t pos_ = 0, len_ = 0;
  bool first_ = true;
  bool ended_ = false;
};

}  // namespace

io::Result<io::ReaderBox> lzma_decoder(io::ReaderBox input, std::span<const std::uint8_t> props, std::uint64_t size,
                                       std::uint64_t memory_limit) {
  FilterChain chain;
  if (auto ok = chain.add(LZMA_FILTER_LZMA1, props, "LZMA"); !ok) return io::fail(ok.error());
  auto& f = chain.filters.back();
  auto* opt = static_cast<lzma_options_lzma*>(f.options);
  fit_dictionary(*opt, size);
  // Stop at the known size, accepting an end marker right there.
  f.id = LZMA_FILTER_LZMA1EXT;
  opt->ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
  opt->ext_size_low = static_cast<std::uint32_t>(size);
  opt->ext_size_high = static_cast<std::uint32_t>(size >> 32);
  return start_decoder(std::move(input), std::move(chain), memory_limit);
}

io::Result<io::ReaderBox> lzma2_decoder(io::ReaderBox input, std::span<const std::uint8_t> props, std::uint64_t size,
                                        std::uint64_t memory_limit) {
  FilterChain chain;
  if (auto ok = chain.add(LZMA_FILTER_LZMA2, props, "LZMA2"); !ok) return io::fail(ok.error());
  fit_dictionary(*static_cast<lzma_options_lzma*>(chain.filters.back().options), size);
  return start_decoder(std::move(input), std::move(chain), memory_limit);
}

io::Result<io::ReaderBox> lzma_filter_decoder(io::ReaderBox input, LzmaFilter filter,
                                              std::span<const std::uint8_t> props) {
  FilterChain chain;
  if (auto ok = chain.add(static_cast<lzma_vli>(filter), props, "filter"); !ok) return io::fail(ok.error());
  const std::uint8_t stored_props[] = {0};  // the smallest dictionary: stored chunks only pass through
  if (auto ok = chain.add(LZMA_FILTER_LZMA2, stored_props, "LZMA2"); !ok) return io::fail(ok.error());
  static_cast<lzma_options_lzma*>(chain.filters.back().options)->dict_size = kMaxUncompressedChunk;
  return start_decoder(std::make_unique<StoredLzma2>(std::move(input)), std::move(chain), UINT64_MAX);
}

}  // namespace pz::codec
