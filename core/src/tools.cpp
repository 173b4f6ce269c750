// Placeholders until split and join land.
#include "tools.hpp"

namespace pz::tools {
CoreResult<std::vector<std::filesystem::path>> split(const std::filesystem::path&, std::uint64_t, const JobRef&) {
  return fail(CoreError::unsupported());
}
CoreResult<std::filesystem::path> join(const std::filesystem::path&, const JobRef&) {
  return fail(CoreError::unsupported());
}
}  // namespace pz::tools
