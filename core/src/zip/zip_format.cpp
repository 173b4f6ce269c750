/*
 * Recognizes ZIP input in two stages and opens the archive for the operations. probe checks the
 * first bytes for one of three ZIP signatures. probe_further, for names ending in .zip or .exe,
 * searches for the end records and reads the central directory, keeping both as findings so that
 * open_archive opens over them instead of reading them again.
 */
#include "zip/zip_format.hpp"

#include <algorithm>

#include "format.hpp"
#include "zip/archive.hpp"
#include "zip/locate.hpp"

namespace pz::zip {

namespace {

// The end records and the central directory found while recognizing a ZIP
// with data in front: the operation opens the archive over them.
struct LocatedDirectory final : ProbeFindings {
  EndRecord end;
  CentralDirectory cd;
};

bool starts_with(std::span<const std::uint8_t> h, std::initializer_list<std::uint8_t> magic) {
  return h.size() >= magic.size() && std::equal(magic.begin(), magic.end(), h.begin());
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

bool ZipFormat::handles(ArchiveFormat format) const { return format == ArchiveFormat::Zip; }

io::Result<std::optional<Recognized>> ZipFormat::probe(const ProbeInput& in) const {
  if (starts_with(in.head, {0x50, 0x4B, 0x03, 0x04}) || starts_with(in.head, {0x50, 0x4B, 0x05, 0x06}) ||
      starts_with(in.head, {0x50, 0x4B, 0x07, 0x08}))
    return Recognized{ArchiveFormat::Zip, nullptr};
  return std::nullopt;
}

io::Result<std::optional<Recognized>> ZipFormat::probe_further(const ProbeInput& in) const {
  // Inputs with other names are not searched for end records at all.
  if (!ends_with(in.lower_name, ".zip") && !ends_with(in.lower_name, ".exe")) return std::nullopt;
  auto end = locate_end(in.input, in.len);
  // A missing end record or an unreadable directory is not an error here: the input just is not
  // recognized as ZIP.
  if (!end) return std::nullopt;
  auto cd = read_central_directory(in.input, *end);
  if (!cd) return std::nullopt;
  auto found = std::make_unique<LocatedDirectory>();
  found->end = std::move(*end);
  found->cd = std::move(*cd);
  return Recognized{ArchiveFormat::Zip, std::move(found)};
}

// The archive over the source's input: the directory detection already
// read, else read now.
CoreResult<ZipArchive> open_archive(const ArchiveSource& archive, const Job* job) {
  // Findings from probe_further are LocatedDirectory; probe leaves them null, so the cast gives
  // null and open reads the directory itself.
  const auto* found = dynamic_cast<const LocatedDirectory*>(archive.findings);
  auto opened = found ? ZipArchive::open(*archive.input, archive.len, found->end, found->cd, job)
                      : ZipArchive::open(*archive.input, archive.len, job);
  if (!opened) return fail(core_error(opened.error()));
  return std::move(*opened);
}

const ZipFormat& zip_format() {
  // A function-local static: built once on the first call, with thread-safe initialization, and
  // shared by every caller.
  static const ZipFormat format;
  return format;
}

}  // namespace pz::zip
