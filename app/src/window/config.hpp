// The application's configuration for the shell: package information, the
// window, the content-security policy, the grant of framework operations,
// the icon and the embedded front-end files. Kept as data in app/config/,
// built into the executable.
#pragma once

#include <expected>
#include <string>

#include "pz_shell/app.hpp"

namespace pz::app {

std::expected<shell::Config, std::string> build_app_config();

}  // namespace pz::app
