#include "read/link_reach.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <vector>

#include "read/beneath.hpp"
#include "read/entry_names.hpp"

namespace pz::read {

namespace {

// As many links as the kernel follows in one path.
constexpr int kMaxLinks = 40;

struct Found {
  enum Kind { Folder, Link, Other } kind = Other;  // Other: missing, a file, or anything else
  std::string link_text;
};

// What `name` is in the folder `path` below `root`, links not followed. A
// path that does not lead to a folder holds nothing.
io::Result<Found> look_up(int root, std::span<const std::string> path, const std::string& name) {
  auto folder = open_beneath(root, path, false, name);
  if (!folder) {
    const io::Error& e = folder.error();
    if (e.os_code == ENOENT || e.os_code == ENOTDIR || is_refusal(e)) return Found{};
    return io::fail(e);
  }
  struct stat st {};
  if (::fstatat(folder->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Found{};
    return io::fail(io::Error::last_os_error());
  }
  if (S_ISDIR(st.st_mode)) return Found{Found::Folder, {}};
  if (!S_ISLNK(st.st_mode)) return Found{};
  std::vector<char> text(PATH_MAX + 1);
  const ssize_t n = ::readlinkat(folder->fd(), name.c_str(), text.data(), text.size());
  if (n < 0) {
    if (errno == ENOENT) return Found{};
    return io::fail(io::Error::last_os_error());
  }
  if (static_cast<std::size_t>(n) >= text.size()) return io::fail(io::Error::from_errno(ENAMETOOLONG));
  return Found{Found::Link, std::string(text.data(), static_cast<std::size_t>(n))};
}

// Stands after the components of a link's text in the queue: no component
// holds a "/".
const std::string kLinkEnd = "/";

// Puts the components of `text` in front of `pending`, in their order,
// followed by `end` when it is given.
void push_front_components(std::deque<std::string>& pending, std::string_view text, const std::string* end = nullptr) {
  std::vector<std::string> parts;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t stop = std::min(text.find('/', start), text.size());
    parts.emplace_back(text.substr(start, stop - start));
    start = stop + 1;
  }
  if (end) parts.push_back(*end);
  pending.insert(pending.begin(), parts.begin(), parts.end());
}

}  // namespace

io::Result<bool> leads_below(int root, std::span<const std::string> folder, std::string_view text) {
  if (text.empty() || text.front() == '/') return false;
  std::vector<std::string> at(folder.begin(), folder.end());
  // Reached through folders alone, each of which stays a folder.
  bool settled = true;
  int links = 0;
  std::deque<std::string> pending;
  push_front_components(pending, text);
  while (!pending.empty()) {
    const std::string part = std::move(pending.front());
    pending.pop_front();
    if (part == kLinkEnd) {
      // Where the link leads now; a later entry may replace it.
      settled = false;
      continue;
    }
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (at.empty() || !settled) return false;
      at.pop_back();
      continue;
    }
    auto found = look_up(root, at, part);
    if (!found) return io::fail(found.error());
    switch (found->kind) {
      case Found::Folder:
        at.push_back(part);
        break;
      case Found::Link:
        if (++links > kMaxLinks || found->link_text.empty() || found->link_text.front() == '/') return false;
        // Followed from the folder the link is in, its climbs as they stand.
        push_front_components(pending, found->link_text, &kLinkEnd);
        break;
      case Found::Other:
        at.push_back(part);
        settled = false;
        break;
    }
  }
  return true;
}

}  // namespace pz::read
