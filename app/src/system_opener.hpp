// The platform layer's opener: hands a file to the desktop's default
// application for it (xdg-open here; the system's "open" on macOS).
#pragma once

#include <expected>
#include <string>

namespace pz::app {

// Starts the opener with the one path, its standard streams inherited, and
// does not wait for it. Fails with the system's text when it cannot start.
std::expected<void, std::string> start_system_opener(const std::string& path);

}  // namespace pz::app
