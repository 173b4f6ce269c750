// 7z archives in memory: the signature header, the header (plain, or
// encoded and decoded through its folder), then every folder's coders
// (AES with a fixed password) and every entry's data with its CRC-32.
// The two CRC-32s of the signature header are set right before the archive
// is read, so that changed headers get past them to the parser.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "sevenz_crcs.hpp"
#include "format.hpp"
#include "pz/job.hpp"
#include "read.hpp"
#include "sevenz/archive.hpp"
#include "sevenz/entries.hpp"
#include "sevenz/ids.hpp"
#include "sevenz/sevenz_format.hpp"

namespace {

const std::optional<std::string> kPassword = "pz-fuzz";

void walk(std::vector<std::uint8_t> bytes) {
  const std::uint64_t len = bytes.size();
  pz::io::MemReader input(std::move(bytes));
  auto archive = pz::sevenz::Archive::open(input, len, kPassword);
  if (!archive) return;
  (void)archive->solid();
  (void)archive->uses_aes();
  for (std::size_t i = 0; i < archive->files().size(); ++i) {
    (void)archive->packed_size(i);
    (void)archive->folder_of(i);
  }
  std::uint64_t budget = pz::fuzz::kDrainCap;
  (void)pz::sevenz::for_each_entry(
      *archive, [&](std::size_t, const pz::sevenz::FileEntry&, pz::sevenz::EntryData& data)
                    -> pz::sevenz::Result<pz::sevenz::AfterEntry> {
        std::uint8_t buf[16384];
        for (;;) {
          if (budget == 0) return pz::sevenz::fail(pz::sevenz::cancellation());
          auto n = data.read(std::span(buf, std::min<std::uint64_t>(sizeof buf, budget)));
          if (!n) return pz::sevenz::fail(pz::sevenz::SevenZError::other(n.error().text));
          if (*n == 0) return pz::sevenz::AfterEntry::ReadRest;
          budget -= *n;
        }
      });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> bytes = pz::fuzz::bytes_of(data, size);
  pz::fuzz::set_sevenz_crcs(bytes);
  {
    pz::io::MemReader input(bytes);
    (void)pz::sevenz::sevenz_format().list(pz::ArchiveSource{{}, pz::ArchiveFormat::SevenZ, &input, size}, kPassword,
                                          *pz::Job::create());
  }
  walk(std::move(bytes));
  return 0;
}
