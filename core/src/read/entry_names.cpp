#include "read/entry_names.hpp"

#include <array>

#include "name_chars.hpp"

namespace pz::read {

namespace {

constexpr std::array<std::string_view, 8> kRefusalTexts = {
    "absolute entry name refused",
    "entry name with \"..\" refused",
    "entry name with a control character refused",
    "entry name without a file name refused",
    "will not write through a symbolic link",
    "hard link to a file outside the destination refused",
    "symbolic link pointing outside the destination refused",
    "entry name too long to be read whole refused",
};

// Control characters shown as \xNN, so that the name can be read in a message.
std::string shown(std::string_view name) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

io::Error refused(Refusal why, std::string_view name) {
  return io::Error(io::ErrorKind::InvalidInput, std::string(kRefusalTexts[static_cast<std::size_t>(why)]))
      .with_subject(shown(name));
}

bool is_refusal(const io::Error& e) {
  if (e.kind != io::ErrorKind::InvalidInput || e.os_code != 0) return false;
  for (std::string_view t : kRefusalTexts)
    if (e.text == t) return true;
  return false;
}

io::Result<std::vector<std::string>> entry_components(std::string_view name) {
  if (has_control_char(name)) return io::fail(refused(Refusal::ControlChar, name));
  if (!name.empty() && (name.front() == '/' || name.front() == '\\')) return io::fail(refused(Refusal::Absolute, name));
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view comp = name.substr(start, end - start);
    start = end + 1;
    if (comp.empty() || comp == ".") continue;
    if (comp == "..") return io::fail(refused(Refusal::DotDot, name));
    out.emplace_back(comp);
  }
  return out;
}

std::string numbered_name(std::string_view leaf, std::uint64_t n) {
  std::string_view stem = leaf, ext;
  const auto dot = leaf.rfind('.');
  if (leaf != ".." && dot != std::string_view::npos && dot != 0) {
    stem = leaf.substr(0, dot);
    ext = leaf.substr(dot);
  }
  std::string out;
  out.reserve(leaf.size() + 24);
  out.append(stem).append(" (").append(std::to_string(n)).append(")").append(ext);
  return out;
}

}  // namespace pz::read
