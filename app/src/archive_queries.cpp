#include "archive_queries.hpp"

#include <algorithm>
#include <charconv>
#include <set>
#include <string_view>

#include "pz/huge_pages.hpp"
#include "json_text.hpp"
#include "paths.hpp"
#include "text.hpp"
#include "pz/utf8.hpp"
#include "pz/write.hpp"

namespace pz::app {

namespace fs = std::filesystem;

namespace {

// The escape of a byte below 0x20, '"' or '\\', as json_text writes it.
void append_escape(std::string& out, unsigned char b) {
  switch (b) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    default: {
      constexpr char kHex[] = "0123456789abcdef";
      const char code[] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
      out.append(code, sizeof code);
    }
  }
}

// A JSON string as json_text writes it: UTF-8 text goes out as it is but for
// the escapes; text that is not UTF-8 (no ZIP name, rare elsewhere) goes
// through the JSON library, which puts U+FFFD where it cannot read.
void append_json_string(std::string& out, std::string_view s) {
  const bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii && !is_valid_utf8(s)) {
    out += json_text(nlohmann::json(std::string(s)));
    return;
  }
  out += '"';
  std::size_t plain_from = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b != '"' && b != '\\') continue;
    out.append(s.substr(plain_from, i - plain_from));
    append_escape(out, b);
    plain_from = i + 1;
  }
  out.append(s.substr(plain_from));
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
  // Room for every entry's longest form but for escapes, so the text is
  // not copied while it grows; what stays unwritten is never touched.
  constexpr std::size_t kEntryFrame = sizeof R"(,{"path":"","size":,"packed":,"is_dir":false,"encrypted":false})" + 2 * 20;
  std::size_t room = 128;
  for (const Entry& e : listing.entries) room += kEntryFrame + e.path.size();
  std::string out;
  out.reserve(room);
  advise_huge_pages(out.data(), out.capacity());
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

CoreResult<SmartDestination> smart_destination(const fs::path& path, const std::optional<std::string>& password,
                                               const JobRef& job) {
  const fs::path here = parent_or_dot(path);
  auto listing = read::list(path, password, job);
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

std::optional<ArchiveFormat> detect_format(const fs::path& path, const Job& job) {
  auto detected = format::detect(path, job);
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
