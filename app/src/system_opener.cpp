#include "system_opener.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "pz/io.hpp"

extern char** environ;

namespace pz::app {

namespace {
constexpr const char* kOpener = "xdg-open";
}  // namespace

std::expected<void, std::string> start_system_opener(const std::string& path) {
  char* argv[] = {const_cast<char*>(kOpener), const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = 0;
  if (const int rc = ::posix_spawnp(&pid, kOpener, nullptr, nullptr, argv, environ); rc != 0)
    return std::unexpected(io::Error::from_errno(rc).text);
  // Nobody waits for the opener; this only collects its exit status.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return {};
}

}  // namespace pz::app
