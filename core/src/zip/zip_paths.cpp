// Placeholder until the ZIP reader and writer land: every ZIP path reports
// the format as unsupported.
#include "zip/zip_paths.hpp"

namespace pz::zip {

CoreResult<Listing> list_entries(io::ReadSeek&, std::uint64_t) { return fail(CoreError::unsupported()); }
CoreResult<TestReport> test_archive(Counting&, std::uint64_t, const std::optional<std::string>&, const JobRef&) {
  return fail(CoreError::unsupported());
}
CoreResult<std::vector<Failure>> extract_archive(Counting&, std::uint64_t, const std::filesystem::path&,
                                                 const Selection&, const ExtractOptions&, const JobRef&) {
  return fail(CoreError::unsupported());
}
CoreResult<std::vector<std::uint8_t>> read_entry(io::ReadSeek&, std::uint64_t, const std::string&,
                                                 const std::optional<std::string>&, std::uint64_t) {
  return fail(CoreError::unsupported());
}

}  // namespace pz::zip

#include "tools.hpp"

namespace pz::tools {
CoreResult<RepairReport> repair_zip(const std::filesystem::path&, const std::optional<std::string>&, const JobRef&) {
  return fail(CoreError::unsupported());
}
}  // namespace pz::tools
