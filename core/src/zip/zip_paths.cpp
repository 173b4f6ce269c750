// Placeholder until the ZIP repair lands.
#include "tools.hpp"

namespace pz::tools {
CoreResult<RepairReport> repair_zip(const std::filesystem::path&, const std::optional<std::string>&, const JobRef&) {
  return fail(CoreError::unsupported());
}
}  // namespace pz::tools
