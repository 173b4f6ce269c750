// The RAR format's descriptor: RAR archives recognized by their signature;
// listing, test, extraction and the preview read through the UnRAR library,
// which opens the archive by its path and follows its volumes. RAR archives
// are not written.
#pragma once

#include "format_descriptor.hpp"

namespace pz::rar {

class RarFormat final : public FormatDescriptor {
 public:
  bool handles(ArchiveFormat format) const override;
  io::Result<std::optional<Recognized>> probe(const ProbeInput& in) const override;
  bool reads_by_path() const override { return true; }

  // The listing and the preview read test the job's cancel flag at every
  // header and as data passes (and while pieces of a split archive are joined).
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
  CoreStatus can_write(const CompressOptions& options) const override;
};

const RarFormat& rar_format();

}  // namespace pz::rar
