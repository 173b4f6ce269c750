#include "rar_support.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <regex>

#include "test_support.hpp"

namespace pz::test::rar {

namespace fs = std::filesystem;

const std::vector<TreeFile>& tree_files() {
  static const std::vector<TreeFile> files = {
      {"docs/readme.txt", "read me\n"},
      {"docs/sub/deep.txt", "deep\n"},
      {"empty.bin", ""},
      {"名前/ünï 字.txt", "unicode\n"},
      {"big.bin", pseudo_random(300 * 1024, 7)},
  };
  return files;
}

const std::vector<std::string>& tree_folders() {
  static const std::vector<std::string> folders = {"docs", "docs/sub", "名前", "emptydir"};
  return folders;
}

void make_tree(const fs::path& src) {
  for (const auto& f : tree_files()) write_file(src / f.path, f.content);
  for (const auto& d : tree_folders()) fs::create_directories(src / d);
}

fs::path make_rar_of(const fs::path& src, const fs::path& archive, const std::string& switches,
                     const std::vector<std::string>& names) {
  std::string members;
  for (const auto& n : names) members += " " + sh_quote(n);
  EXPECT_EQ(run("rar a -idq " + switches + " " + sh_quote(archive.string()) + members, src), 0);
  if (switches.find("-v") == std::string::npos) return archive;
  std::string stem = archive.filename().string();
  stem = stem.substr(0, stem.size() - 4);  // less ".rar"
  auto parts = volumes(archive.parent_path(), stem);
  EXPECT_FALSE(parts.empty());
  return parts.empty() ? archive : parts.front();
}

fs::path make_rar(const fs::path& src, const fs::path& archive, const std::string& switches) {
  return make_rar_of(src, archive, switches, {"docs", "empty.bin", "名前", "big.bin", "emptydir"});
}

std::vector<fs::path> volumes(const fs::path& folder, const std::string& stem) {
  const std::regex part("\\.part([0-9]+)\\.rar");
  std::vector<std::pair<int, fs::path>> found;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    std::smatch m;
    if (!name.starts_with(stem)) continue;
    const std::string rest = name.substr(stem.size());
    if (std::regex_match(rest, m, part)) found.emplace_back(std::stoi(m[1]), e.path());
  }
  std::sort(found.begin(), found.end());
  std::vector<fs::path> out;
  for (auto& [n, p] : found) out.push_back(p);
  return out;
}

std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  const std::string s = read_file(p);
  return {s.begin(), s.end()};
}

namespace {

// A RAR 5 variable-length integer at `pos`; false when it runs off the end.
bool read_vint(const std::vector<std::uint8_t>& b, std::size_t& pos, std::uint64_t& value) {
  value = 0;
  for (int shift = 0; shift < 64 && pos < b.size(); shift += 7) {
    const std::uint8_t byte = b[pos++];
    value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if (!(byte & 0x80)) return true;
  }
  return false;
}

}  // namespace

void patch_header(std::vector<std::uint8_t>& archive, std::string_view from, std::string_view to) {
  ASSERT_EQ(from.size(), to.size());
  std::size_t pos = 8;  // after the RAR 5 signature
  while (pos + 4 < archive.size()) {
    const std::size_t crc_at = pos;
    std::size_t p = pos + 4;
    std::uint64_t header_size = 0, type = 0, flags = 0, extra = 0, data = 0;
    ASSERT_TRUE(read_vint(archive, p, header_size));
    const std::size_t body = p;
    ASSERT_LE(body + header_size, archive.size());
    ASSERT_TRUE(read_vint(archive, p, type));
    ASSERT_TRUE(read_vint(archive, p, flags));
    if (flags & 1) {
      ASSERT_TRUE(read_vint(archive, p, extra));
    }
    if (flags & 2) {
      ASSERT_TRUE(read_vint(archive, p, data));
    }
    const std::size_t end = body + header_size;
    auto first = archive.begin() + static_cast<std::ptrdiff_t>(crc_at + 4);
    auto last = archive.begin() + static_cast<std::ptrdiff_t>(end);
    auto hit = std::search(first, last, from.begin(), from.end());
    if (hit != last) {
      std::copy(to.begin(), to.end(), hit);
      const auto crc = static_cast<std::uint32_t>(
          ::crc32(0, archive.data() + crc_at + 4, static_cast<uInt>(end - (crc_at + 4))));
      for (int i = 0; i < 4; ++i) archive[crc_at + i] = static_cast<std::uint8_t>(crc >> (8 * i));
      return;
    }
    pos = end + data;
  }
  FAIL() << "no header holds " << from;
}

}  // namespace pz::test::rar
