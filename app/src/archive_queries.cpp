#include "archive_queries.hpp"

#include <algorithm>
#include <charconv>
#include <set>
#include <string_view>

#include "json_text.hpp"
#include "paths.hpp"
#include "text.hpp"
#include "write.hpp"

namespace pz::app {

namespace fs = std::filesystem;

namespace {

// A JSON string as json_text writes it. Plain ASCII names, nearly all of
// them, are copied as they are; anything else goes through the JSON library.
void append_json_string(std::string& out, std::string_view s) {
  const bool plain = std::all_of(s.begin(), s.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b < 0x80 && c != '"' && c != '\\';
  });
  if (!plain) {
    out += json_text(nlohmann::json(std::string(s)));
    return;
  }
  out += '"';
  out += s;
  out += '"';
}

void append_number(std::string& out, std::uint64_t n) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

const char* bool_text(bool b) { return b ? "true" : "false"; }

}  // namespace

// Written directly: an archive of 200,000 entries would otherwise build as
// many JSON objects only to print them.
std::string listing_json_text(const Listing& listing) {
  std::string out;
  out.reserve(96 + listing.entries.size() * 96);
  out += "{\"format\":";
  append_json_string(out, format_name(listing.format));
  out += ",\"entries\":[";
  for (std::size_t i = 0; i < listing.entries.size(); ++i) {
    const Entry& e = listing.entries[i];
    out += i ? ",{\"path\":" : "{\"path\":";
    append_json_string(out, e.path);
    out += ",\"size\":";
    append_number(out, e.size);
    out += ",\"packed\":";
    append_number(out, e.packed);
    out += ",\"is_dir\":";
    out += bool_text(e.is_dir);
    out += ",\"encrypted\":";
    out += bool_text(e.encrypted);
    out += '}';
  }
  out += "],\"encrypted\":";
  out += bool_text(listing.encrypted);
  out += ",\"solid\":";
  out += bool_text(listing.solid);
  out += ",\"archive_size\":";
  append_number(out, listing.archive_size);
  out += '}';
  return out;
}

nlohmann::json SmartDestination::to_json() const {
  return nlohmann::json{{"folder", path_text(folder)}, {"here", path_text(here)}, {"smart", path_text(smart)}};
}

CoreResult<SmartDestination> smart_destination(const fs::path& path, const std::optional<std::string>& password) {
  const fs::path here = parent_or_dot(path);
  auto listing = read::list(path, password);
  if (!listing) return fail(std::move(listing.error()));

  std::set<std::string_view> tops;
  bool nested = false;
  for (const Entry& e : listing->entries) {
    const std::string_view p = e.path;
    const std::string_view first = p.substr(0, p.find('/'));
    if (!first.empty()) tops.insert(first);
    if (e.is_dir || p.find('/') != std::string_view::npos) nested = true;
  }
  const std::string base = archive_base_name(path);

  SmartDestination out;
  out.here = here;
  if (tops.size() == 1 && nested) {
    out.folder = here / base;
    out.smart = here;
  } else {
    out.folder = free_path(here / base);
    out.smart = listing->entries.size() >= 2 ? free_path(here / base) : here;
  }
  return out;
}

std::optional<ArchiveFormat> detect_format(const fs::path& path) {
  auto detected = format::detect(path);
  if (!detected) return std::nullopt;
  return *detected;
}

fs::path suggest_archive_name(const std::vector<std::string>& sources, ArchiveFormat format) {
  if (is_single_stream(format) && sources.size() == 1) {
    return free_path(fs::path(sources.front() + "." + std::string(format_extension(format))));
  }
  std::vector<fs::path> inputs(sources.begin(), sources.end());
  return write::suggest_name(inputs, format);
}

}  // namespace pz::app
