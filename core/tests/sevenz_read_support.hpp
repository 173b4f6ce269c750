// Shared pieces of the 7z reading tests: a source tree with the kinds of
// entries 7z archives hold, a snapshot of a folder to compare with it, damage
// put into a file's data, and the files that 7zz names as failing.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "read.hpp"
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

// Flips a byte in the middle of `name`'s share of its block's packed data
// (for a stored block, inside the file's own bytes).
inline void damage(const std::filesystem::path& archive, const std::string& name) {
  auto listing = read::list(archive, std::nullopt);
  ASSERT_TRUE(listing) << listing.error().display();
  const auto& entries = listing->entries;
  // Each block's packed size is listed with its first file; the blocks lie
  // one after the other from byte 32.
  std::uint64_t block_at = 32, block_packed = 0, block_unpacked = 0, in_block = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].packed > 0 || i == 0) {
      block_at += block_packed;
      block_packed = entries[i].packed;
      block_unpacked = 0;
      for (std::size_t j = i; j < entries.size() && (j == i || entries[j].packed == 0); ++j)
        block_unpacked += entries[j].size;
      in_block = 0;
    }
    if (entries[i].path == name) {
      const std::uint64_t middle = in_block + entries[i].size / 2;
      const std::uint64_t at = block_at + block_packed * middle / block_unpacked;
      std::string bytes = read_file(archive);
      bytes[at] = static_cast<char>(bytes[at] ^ 0x55);
      write_file(archive, bytes);
      return;
    }
    in_block += entries[i].size;
  }
  FAIL() << name << " not listed";
}

// The files that 7zz names as failing (its "ERROR: <kind> : <name>" lines),
// in the order it names them.
inline std::vector<std::string> peer_failures(const std::string& output) {
  std::vector<std::string> names;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    const auto sep = line.rfind(" : ");
    if (line.starts_with("ERROR: ") && sep != std::string::npos) names.push_back(line.substr(sep + 3));
  }
  return names;
}

// The names of the entries that failed, in order.
inline std::vector<std::string> failed_names(const std::vector<Failure>& failures) {
  std::vector<std::string> names;
  for (const auto& f : failures) names.push_back(f.name);
  return names;
}

}  // namespace pz::test
