// The tar family's descriptor: plain tar, tar inside a gzip, xz, Zstandard
// or bzip2 stream, and a single file in such a stream (named after the
// archive). A compressed stream is a tar when its name says so or when what
// it decodes to begins with a tar header.
#pragma once

#include "format_descriptor.hpp"

namespace pz::tar {

class TarFormat final : public FormatDescriptor {
 public:
  bool handles(ArchiveFormat format) const override;
  io::Result<std::optional<Recognized>> probe(const ProbeInput& in) const override;
  // An input of nothing but zero blocks is an empty tar.
  io::Result<std::optional<Recognized>> probe_further(const ProbeInput& in) const override;

  CoreResult<Listing> list(const ArchiveSource& archive, const std::optional<std::string>& password,
                           Job& job) const override;
  CoreResult<TestReport> test(const ArchiveSource& archive, const std::optional<std::string>& password,
                              const JobRef& job) const override;
  CoreResult<std::vector<Failure>> extract(const ArchiveSource& archive, read::Destination& dest,
                                           const Selection& selection, const ExtractOptions& options,
                                           const JobRef& job) const override;
  CoreResult<std::vector<std::uint8_t>> read_entry(const ArchiveSource& archive, const std::string& entry,
                                                   const std::optional<std::string>& password,
                                                   std::uint64_t max_bytes, Job& job) const override;
  CoreStatus write(io::File output, const CompressOptions& options, const std::vector<Item>& items,
                   const JobRef& job) const override;
};

const TarFormat& tar_format();

// The decompressing reader of a stream format (the compressed tars and the
// single streams); Tar returns `input` itself; the other formats are
// Unsupported.
CoreResult<io::ReaderBox> open_stream_decoder(ArchiveFormat format, io::ReaderBox input);

}  // namespace pz::tar
