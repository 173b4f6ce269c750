#include "concat.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "utf8.hpp"

namespace pz::concat {

namespace fs = std::filesystem;

namespace {

bool exists_following_links(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

bool is_volume_name(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  auto suffix = std::string_view(name).substr(dot + 1);
  return suffix.size() >= 3 && std::all_of(suffix.begin(), suffix.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string part_name(const std::string& stem, std::uint64_t number, std::size_t width) {
  std::string digits = std::to_string(number);
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return stem + "." + digits;
}

std::optional<std::vector<fs::path>> volume_parts(const fs::path& path) {
  const fs::path last = path.filename();
  const std::string name = last.native();
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) return std::nullopt;
  if (!is_volume_name(name)) return std::nullopt;
  const auto dot = name.rfind('.');
  const std::size_t width = name.size() - dot - 1;
  const std::string stem = name.substr(0, dot);
  const fs::path folder = path.parent_path();

  std::vector<fs::path> parts;
  for (std::uint64_t i = 1;; ++i) {
    fs::path candidate = folder / part_name(stem, i, width);
    if (!exists_following_links(candidate)) break;
    parts.push_back(std::move(candidate));
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

fs::path joined_name(const fs::path& path) {
  const std::string& text = path.native();
  auto dot = text.rfind('.');
  if (dot == std::string::npos) return path;
  return fs::path(text.substr(0, dot));
}

io::Result<ConcatReader> ConcatReader::open(const std::vector<fs::path>& paths) {
  ConcatReader r;
  std::uint64_t sum = 0;
  for (const auto& p : paths) {
    auto f = io::File::open_read(p);
    if (!f) return io::fail(f.error());
    auto size = f->size();
    if (!size) return io::fail(size.error());
    r.starts_.push_back(sum);
    r.parts_.push_back(Part{std::move(*f), *size});
    sum += *size;
  }
  r.len_ = sum;
  return r;
}

io::Result<std::size_t> ConcatReader::read(std::span<std::uint8_t> buf) {
  if (buf.empty() || pos_ >= len_) return 0;
  // The last part starting at or before pos_: steps over empty parts.
  auto it = std::upper_bound(starts_.begin(), starts_.end(), pos_);
  const std::size_t k = static_cast<std::size_t>(it - starts_.begin()) - 1;
  Part& part = parts_[k];
  const std::uint64_t offset = pos_ - starts_[k];
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), part.size - offset));
  for (;;) {
    ssize_t n = ::pread(part.file.fd(), buf.data(), want, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return io::fail(io::Error::last_os_error());
    }
    pos_ += static_cast<std::uint64_t>(n);
    return static_cast<std::size_t>(n);
  }
}

io::Result<std::uint64_t> ConcatReader::seek(io::SeekFrom to) {
  auto target = io::seek_target(to, pos_, len_);
  if (target) pos_ = *target;
  return target;
}

}  // namespace pz::concat
