// Shared pieces of the 7z reading tests: a source tree with the kinds of
// entries 7z archives hold, and a snapshot of a folder to compare with it.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "test_support.hpp"

namespace pz::test {

// A folder's files and folders: relative path -> content ("<dir>" for a folder).
using Tree = std::map<std::string, std::string>;

inline Tree snapshot(const std::filesystem::path& root) {
  Tree t;
  for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator();
       ++it) {
    const std::string rel = std::filesystem::relative(it->path(), root).string();
    t[rel] = it->is_directory() ? "<dir>" : read_file(it->path());
  }
  return t;
}

// src/ below `dir`: text, incompressible and empty files, an empty folder,
// nested folders, names outside Latin-1 and x86 code (for the branch filters).
inline void make_source_tree(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  const fs::path src = dir / "src";
  std::string text;
  for (int i = 0; text.size() < 40000; ++i) text += "line " + std::to_string(i * 7919 % 1000) + " of some text\n";
  write_file(src / "a.txt", text);
  write_file(src / "sub" / "b.bin", pseudo_random(70000, 5));
  write_file(src / "sub" / "deeper" / "c.txt", text.substr(0, 5000));
  write_file(src / "empty.txt", "");
  fs::create_directories(src / "emptydir");
  write_file(src / "\xE6\x97\xA5\xE6\x9C\xAC" / "\xC3\xB1" "and\xC3\xBA \xE2\x82\xAC \xF0\x9F\x93\xA6.txt", "non-Latin-1 names\n");
  fs::copy_file("/bin/true", src / "tool.bin");
}

}  // namespace pz::test
