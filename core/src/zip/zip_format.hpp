// The ZIP format's descriptor: ZIP archives recognized by their first bytes,
// or by their end records when data stands in front of them (a
// self-extracting archive); listing, test, extraction, the preview read and
// writing.
#pragma once

#include "format_descriptor.hpp"

namespace pz::zip {

class ZipFormat final : public FormatDescriptor {
 public:
  bool handles(ArchiveFormat format) const override;
  io::Result<std::optional<Recognized>> probe(const ProbeInput& in) const override;
  io::Result<std::optional<Recognized>> probe_further(const ProbeInput& in) const override;
  // A test or an extraction looks at every local header before it reads
  // entries: the bytes count when the entries are read (ZipArchive::count_progress).
  bool counts_own_progress() const override { return true; }

  // Every entry of the central directory and the encrypted flag.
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

const ZipFormat& zip_format();

class ZipArchive;
// The archive over the source's input, over the directory that detection
// already read when there is one; its errors converted.
CoreResult<ZipArchive> open_archive(const ArchiveSource& archive, const Job* job);

}  // namespace pz::zip
