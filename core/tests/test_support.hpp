// Helpers for engine tests: scratch folders, files, and running peer tools.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace pz::test {

// A fresh folder under the system temp folder, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& p, const std::string& content);
void write_bytes(const std::filesystem::path& p, const std::vector<std::uint8_t>& content);
std::string read_file(const std::filesystem::path& p);
// Deterministic bytes, compressible or not.
std::string pseudo_random(std::size_t n, std::uint32_t seed = 1);

// Runs a shell command in `cwd`; returns its exit status. Output goes to a log
// that is printed when the command fails.
int run(const std::string& command, const std::filesystem::path& cwd = {});
// Runs a shell command and returns its standard output.
std::string run_output(const std::string& command, const std::filesystem::path& cwd = {});
// Whether a program is on the PATH.
bool have_tool(const std::string& name);
// Single-quotes a path for the shell.
std::string sh_quote(const std::string& s);

}  // namespace pz::test

// Fails the current test when a peer tool is missing: the install script provides them all.
#define PZ_REQUIRE_TOOL(name)                                                        \
  do {                                                                              \
    if (!::pz::test::have_tool(name)) GTEST_FAIL() << "peer tool missing (run scripts/install-deps.sh): " << name; \
  } while (0)
