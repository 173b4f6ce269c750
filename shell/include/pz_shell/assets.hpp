// Files built into the executable, Brotli-compressed at build time and served
// to the web view from memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pz::shell {

struct Asset {
  std::string_view path;  // e.g. "/index.html"
  std::string_view mime;  // e.g. "text/html; charset=utf-8"
  std::span<const std::uint8_t> brotli;
  std::size_t size;  // decompressed size
};

// The asset with this path, or none.
const Asset* find_asset(std::span<const Asset> table, std::string_view path);

// The decompressed bytes, or none when the stored data is damaged.
std::optional<std::string> decompress_asset(const Asset& asset);

}  // namespace pz::shell
