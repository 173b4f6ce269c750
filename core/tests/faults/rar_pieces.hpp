// A RAR archive cut into byte pieces (.001, .002, ...) as the split tool
// makes them, and what the tests of its joining look at.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "rar_support.hpp"
#include "system_call_faults.hpp"
#include "test_support.hpp"

namespace pz::test {

// The files of the archive at `first`: it, or every part of its set.
inline std::vector<std::filesystem::path> files_of(const std::filesystem::path& first) {
  std::vector<std::filesystem::path> files;
  for (const auto& name : files_in(first.parent_path()))
    if (name.starts_with(first.stem().native()) || name == first.filename().native())
      files.push_back(first.parent_path() / name);
  return files;
}

// The joined copies made in `folder` while `count` counted, each with its
// opens: the unnamed files made there and opened again (by the library). A
// file made for a copy and dropped, for want of room, is not one.
inline std::vector<OpenedFile> copies_made_in(const OpenCount& count, const std::filesystem::path& folder) {
  const std::string prefix = std::filesystem::canonical(folder).native() + "/#";
  std::vector<OpenedFile> found;
  for (const auto& [id, file] : count.files())
    if (file.made && file.opens > 1 && file.where.starts_with(prefix)) found.push_back(file);
  return found;
}

// dir/whole.rar (the fixture tree, stored) and its pieces of 100 KiB in dir/set.
struct PiecesOfRar {
  TempDir dir;
  std::filesystem::path whole, first;
  std::vector<std::filesystem::path> pieces;

  PiecesOfRar() {
    rar::make_tree(dir / "src");
    whole = rar::make_rar(dir / "src", dir / "whole.rar", "-m0");
    std::filesystem::create_directory(dir / "set");
    EXPECT_EQ(run("split -b 100k -d -a 3 --numeric-suffixes=1 ../whole.rar whole.rar.", dir / "set"), 0);
    first = dir / "set/whole.rar.001";
    pieces = files_of(first);
    EXPECT_GE(pieces.size(), 3u);
  }
};

}  // namespace pz::test
