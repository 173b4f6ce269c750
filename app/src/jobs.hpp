// Placeholder until the job registry lands.
#pragma once

namespace pz::app {
class Jobs {};
}  // namespace pz::app
