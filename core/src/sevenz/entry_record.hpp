// What the 7z header stores of one entry, made from a file on disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace pz::sevenz {

// Windows attribute bits, and the flag that says the high 16 bits hold a
// Unix mode.
inline constexpr std::uint32_t kAttrReadOnly = 0x01;
inline constexpr std::uint32_t kAttrDirectory = 0x10;
inline constexpr std::uint32_t kAttrArchive = 0x20;
inline constexpr std::uint32_t kAttrUnixExtension = 0x8000;

struct EntryRecord {
  std::string name;  // UTF-8, "/"-separated
  bool is_dir = false;
  bool has_data = false;  // a regular file, whose bytes are read
  // Times as Windows FILETIME: 100 ns units since 1601-01-01 UTC.
  std::optional<std::uint64_t> mtime, ctime, atime;
  std::optional<std::uint32_t> attributes;
};

// The record of `path` stored as `name`: folder flag and data from the file's
// type (links followed), the modification, creation and access times the
// system reports, and attributes = (mode << 16) | Unix extension | archive,
// plus directory for a folder and read-only when no write bit is set. A path
// whose metadata cannot be read is taken for a file with data.
EntryRecord make_entry_record(const std::filesystem::path& path, const std::string& name);

// Seconds and nanoseconds since 1970 as a FILETIME; nothing before 1601.
std::optional<std::uint64_t> filetime_from_unix(std::int64_t seconds, std::uint32_t nanoseconds);

}  // namespace pz::sevenz
