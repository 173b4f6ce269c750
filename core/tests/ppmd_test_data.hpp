// Files for the PPMd tests: empty and one-byte files, prose well past 1 MiB
// (more than the smallest model memory holds), incompressible bytes, runs of
// one byte (binary contexts) and text mixed with noise.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "test_support.hpp"

namespace pz::test {

// Words of a made-up language, the frequent ones far more likely, in lines.
inline std::string prose(std::size_t n, std::uint32_t seed) {
  const std::string letters = pseudo_random(3000 * 11, seed + 7919);
  std::vector<std::string> words;
  for (std::size_t i = 0, at = 0; i < 3000; ++i) {
    std::string w;
    const std::size_t len = 2 + static_cast<unsigned char>(letters[at++]) % 9;
    for (std::size_t k = 0; k < len; ++k) w += "etaoinshrdlucmfwypvbgkjqxz"[static_cast<unsigned char>(letters[at++]) % 26 % (k + 8)];
    words.push_back(w);
  }
  const std::string noise = pseudo_random(n + 2, seed);
  std::string out;
  out.reserve(n + 16);
  std::size_t at = 0, line = 0;
  while (out.size() < n) {
    const unsigned a = (static_cast<unsigned char>(noise[at]) << 8 | static_cast<unsigned char>(noise[at + 1])) % 3000;
    at += 2;
    const std::string& w = words[a * a / 3000];
    out += w;
    line += w.size() + 1;
    if (line > 70) {
      out += '\n';
      line = 0;
    } else {
      out += ' ';
    }
  }
  out.resize(n);
  return out;
}

// Writes the corpus under `dir`; returns (name, content) pairs.
inline std::vector<std::pair<std::string, std::string>> ppmd_corpus(const std::filesystem::path& dir) {
  std::string mixed;
  for (int i = 0; i < 40; ++i) mixed += prose(4000, 100 + i) + pseudo_random(3000, 200 + i);
  std::string runs;
  for (int i = 0; i < 200; ++i) runs += std::string(static_cast<std::size_t>(50 + i * 7), static_cast<char>(i % 7 * 40));
  std::vector<std::pair<std::string, std::string>> files = {
      {"empty.txt", ""},
      {"one.txt", "x"},
      {"prose.txt", prose(1600 * 1024, 1)},
      {"random.bin", pseudo_random(256 * 1024, 2)},
      {"mixed.bin", mixed},
      {"runs.bin", runs},
  };
  std::filesystem::create_directories(dir);
  for (const auto& [name, content] : files) write_file(dir / name, content);
  return files;
}

// The corpus packed by `7zz a <switches>` into `dir`/`name`; the password
// "secret" when the switches set one.
struct PeerArchive {
  std::vector<std::pair<std::string, std::string>> files;
  std::filesystem::path path;
  std::optional<std::string> password;
  bool made = false;
};

inline PeerArchive pack_ppmd_corpus(const std::filesystem::path& dir, const std::string& switches,
                                    const std::string& name) {
  PeerArchive a;
  a.files = ppmd_corpus(dir / "src");
  a.path = dir / name;
  a.made = run("7zz a " + switches + " " + name + " src >/dev/null", dir) == 0;
  if (switches.find("-p") != std::string::npos) a.password = "secret";
  return a;
}

}  // namespace pz::test
