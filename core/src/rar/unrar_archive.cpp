#include "rar/unrar_archive.hpp"

#ifndef _UNIX
#define _UNIX
#endif
#include <unrar/dll.hpp>

#include <limits.h>
#include <locale.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cwchar>
#include <mutex>
#include <utility>
#include <vector>

#include "io.hpp"
#include "rar/full_names.hpp"
#include "rar/header_checks.hpp"
#include "rar/wide_text.hpp"

namespace pz::rar {

namespace {

// The library copies the archive's name into a buffer of this many
// characters and would open a shortened name; longer paths are refused.
constexpr std::size_t kLibraryNameMax = 2048;

// The longest password the library takes, in characters.
constexpr std::size_t kLibraryPasswordMax = 127;

// Windows file times count 100 ns steps from 1601, 11644473600 s before 1970.
constexpr std::uint64_t kWindowsTicksPerSecond = 10'000'000;
constexpr std::int64_t kWindowsEpochSeconds = 11'644'473'600;

LinkKind link_kind(unsigned redir_type) {
  switch (redir_type) {
    case 1: return LinkKind::Symbolic;
    case 2: return LinkKind::WindowsSymbolic;
    case 3: return LinkKind::Junction;
    case 4: return LinkKind::Hard;
    case 5: return LinkKind::FileCopy;
    default: return LinkKind::None;
  }
}

std::wstring_view bounded(const wchar_t* text, std::size_t capacity) {
  return std::wstring_view(text, ::wcsnlen(text, capacity));
}

// Whether `whole` begins with `cut`, a name the library cut short, but for
// its last character (which the cut may have split).
bool continues(std::string_view whole, std::string_view cut) {
  std::size_t keep = cut.size();
  while (keep > 0 && (static_cast<unsigned char>(cut[keep - 1]) & 0xC0) == 0x80) --keep;
  if (keep > 0) --keep;
  return whole.size() >= cut.size() && whole.starts_with(cut.substr(0, keep));
}

// The library turns 8-bit names (those of RAR 1.5-4 archives without a
// Unicode name, and the archive's own path) into wide text with the C
// library's multibyte functions, in the calling thread's locale. In the "C"
// locale of a program that set none, each byte above 0x7F comes out as a
// stand-in. For as long as one call into the library lasts, the thread's
// character type is UTF-8, the form of such names on every system today.
class Utf8Names {
 public:
  Utf8Names() {
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (utf8) previous_ = ::uselocale(utf8);
  }
  ~Utf8Names() {
    if (previous_) ::uselocale(previous_);
  }
  Utf8Names(const Utf8Names&) = delete;
  Utf8Names& operator=(const Utf8Names&) = delete;

 private:
  locale_t previous_ = nullptr;
};

}  // namespace

struct Archive::Session {
  std::wstring password;  // empty: none
  std::string volume;     // the path of the volume the library reads, as the system's bytes
  // The file headers the library gave out from `counted_volume`, by their
  // "continued from the previous volume" flag; and the names read whole.
  std::string counted_volume;
  std::size_t given[2] = {0, 0};
  FullNames full_names;
  const DataSink* sink = nullptr;
  RARHeaderDataEx header{};  // large; kept off the stack
  std::vector<wchar_t> link_target = std::vector<wchar_t>(kLibraryNameMax);
};

namespace {

int CALLBACK on_message(UINT msg, LPARAM user, LPARAM p1, LPARAM p2) {
  auto* session = reinterpret_cast<Archive::Session*>(user);
  switch (msg) {
    case UCM_CHANGEVOLUME:
      // The same notice in the bytes the library opened the volume by.
      if (p2 == RAR_VOL_NOTIFY && p1) session->volume = reinterpret_cast<const char*>(p1);
      [[fallthrough]];
    case UCM_CHANGEVOLUMEW:
      // Moved on to the next volume: go on. Asked for a volume that is not
      // there: stop, and the library reports the missing volume.
      return p2 == RAR_VOL_NOTIFY ? 0 : -1;
    case UCM_NEEDPASSWORDW: {
      if (session->password.empty() || p2 <= 1) return -1;
      auto* buffer = reinterpret_cast<wchar_t*>(p1);
      const std::size_t room = static_cast<std::size_t>(p2) - 1;
      const std::size_t n = std::min(room, session->password.size());
      std::wmemcpy(buffer, session->password.data(), n);
      buffer[n] = L'\0';
      return 1;
    }
    case UCM_NEEDPASSWORD:
      // Asked only when the wide request was left unanswered.
      return -1;
    case UCM_PROCESSDATA: {
      if (!session->sink || !*session->sink) return 0;
      if (p2 < 0) return -1;
      const std::span data(reinterpret_cast<const std::uint8_t*>(p1), static_cast<std::size_t>(p2));
      return (*session->sink)(data) ? 0 : -1;
    }
    default: return 0;
  }
}

// A folder made for the library to write one link into, with `depth`
// folders below it (the library measures a link's climbs against the
// folders its path holds as well as against the entry's name); removed with
// what is in it (at most that link).
class PrivateFolder {
 public:
  explicit PrivateFolder(std::size_t depth) {
    std::string pattern = (std::filesystem::temp_directory_path() / "pz-link-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return;
    // The library follows the links in a path it is given: give it none.
    std::error_code ec;
    top_ = std::filesystem::canonical(pattern, ec);
    if (ec) {
      ::rmdir(pattern.c_str());
      top_.clear();
      return;
    }
    inner_ = top_;
    for (std::size_t i = 0; i < depth; ++i) {
      if (inner_.native().size() + kLinkName.size() + 2 >= kLibraryNameMax) break;
      inner_ /= "d";
      if (::mkdir(inner_.c_str(), 0700) != 0) {
        inner_ = inner_.parent_path();
        break;
      }
    }
  }
  ~PrivateFolder() {
    if (top_.empty()) return;
    ::unlink(entry().c_str());
    for (auto folder = inner_; folder != top_; folder = folder.parent_path()) ::rmdir(folder.c_str());
    ::rmdir(top_.c_str());
  }
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;

  bool made() const { return !top_.empty(); }
  std::string entry() const { return (inner_ / kLinkName).native(); }

 private:
  static constexpr std::string_view kLinkName = "link";
  std::filesystem::path top_;
  std::filesystem::path inner_;  // `depth` folders below top_
};

// Runs `check` over the file at `path`; none when it cannot be read (the
// library then reports what it finds).
std::optional<bool> check_file(const std::string& path,
                               io::Result<bool> (*check)(io::ReadSeek&, std::uint64_t)) {
  auto file = io::File::open_read(path);
  if (!file) return std::nullopt;
  auto len = file->size();
  if (!len) return std::nullopt;
  auto sound = check(*file, *len);
  if (!sound) return std::nullopt;
  return *sound;
}

}  // namespace

Archive::Archive(std::unique_ptr<Session> session, void* handle, OpenMode mode, bool solid)
    : session_(std::move(session)), handle_(handle), mode_(mode), solid_(solid) {}

Archive::Archive(Archive&& o) noexcept
    : session_(std::move(o.session_)),
      handle_(std::exchange(o.handle_, nullptr)),
      mode_(o.mode_),
      solid_(o.solid_),
      main_header_damaged_(o.main_header_damaged_) {}

Archive& Archive::operator=(Archive&& o) noexcept {
  if (this != &o) {
    close();
    session_ = std::move(o.session_);
    handle_ = std::exchange(o.handle_, nullptr);
    mode_ = o.mode_;
    solid_ = o.solid_;
    main_header_damaged_ = o.main_header_damaged_;
  }
  return *this;
}

Archive::~Archive() { close(); }

void Archive::close() {
  if (!handle_) return;
  const Utf8Names names;
  ::RARCloseArchive(handle_);
  handle_ = nullptr;
}

RarResult<Archive> Archive::open(const std::filesystem::path& path, OpenMode mode,
                                 const std::optional<std::string>& password) {
  if (path.native().size() >= kLibraryNameMax) return std::unexpected(RarError{ERAR_EOPEN, RarStep::Open});
  // The library reads an archive whose main header is damaged in several
  // ways: as if it had no entries (it only warns), with its entries and then
  // a damaged header, or with a damaged header at once. Such an archive
  // always reads as the last: its first header is damaged.
  const bool main_header_damaged = check_file(path.native(), main_header_sound) == false;
  auto session = std::make_unique<Session>();
  if (password) session->password = wide_from_utf8(*password);
  // As far as the library takes it when it asks (its password buffer).
  session->full_names =
      FullNames(utf8_from_wide(std::wstring_view(session->password).substr(0, kLibraryPasswordMax)));
  session->volume = path.native();

  // The name goes in as the file system's bytes: the library turns it into
  // wide text and back with the process's locale, which keeps bytes that the
  // locale cannot decode, where a wide name it cannot encode would be lost.
  std::string name = path.native();
  RAROpenArchiveDataEx data{};
  data.ArcName = name.data();
  data.OpenMode = mode == OpenMode::List ? RAR_OM_LIST : RAR_OM_EXTRACT;
  data.Callback = on_message;
  data.UserData = reinterpret_cast<LPARAM>(session.get());
  void* handle = nullptr;
  {
    const Utf8Names names;
    handle = ::RAROpenArchiveEx(&data);
  }
  if (!handle) {
    const int code = data.OpenResult != 0 ? static_cast<int>(data.OpenResult) : ERAR_UNKNOWN;
    return std::unexpected(RarError{code, RarStep::Open});
  }
  Archive archive(std::move(session), handle, mode, (data.Flags & ROADF_SOLID) != 0);
  archive.main_header_damaged_ = main_header_damaged;
  return archive;
}

RarResult<std::optional<Header>> Archive::next_header() {
  if (main_header_damaged_) return std::unexpected(RarError{ERAR_BAD_DATA, RarStep::ReadHeader});
  // The header was zeroed once with the session (its reserved fields must
  // be 0); the library fills every field read below on each call, the link
  // buffer only for links (its type says which), so nothing is cleared here:
  // clearing the 20 KiB of both on every entry was a measurable share of
  // the work for archives of many small files.
  RARHeaderDataEx& h = session_->header;
  session_->link_target.front() = L'\0';
  h.RedirName = session_->link_target.data();
  h.RedirNameSize = static_cast<unsigned>(session_->link_target.size());
  int code = 0;
  {
    // The library gives each header's time through localtime(), whose one
    // buffer is the process's: archives read on several threads take turns.
    static std::mutex header_times;
    const std::lock_guard one_at_a_time(header_times);
    const Utf8Names names;
    code = ::RARReadHeaderEx(handle_, &h);
  }
  if (code == ERAR_END_ARCHIVE) return std::nullopt;
  // At the end of a volume the library answers "bad data" when any header
  // failed its checksum, also the header of a RAR 1.5-2.0 file with a comment
  // inside it, whose checksum leaves the comment out. Such a volume has ended
  // soundly.
  if (code == ERAR_BAD_DATA && check_file(session_->volume, old_headers_sound) == true) return std::nullopt;
  if (code != ERAR_SUCCESS) return std::unexpected(RarError{code, RarStep::ReadHeader});

  Header out;
  out.size = (static_cast<std::uint64_t>(h.UnpSizeHigh) << 32) | h.UnpSize;
  out.is_dir = (h.Flags & RHDF_DIRECTORY) != 0;
  out.encrypted = (h.Flags & RHDF_ENCRYPTED) != 0;
  out.solid = (h.Flags & RHDF_SOLID) != 0;
  out.continued = (h.Flags & RHDF_SPLITBEFORE) != 0;
  const std::wstring_view wide = bounded(h.FileNameW, std::size(h.FileNameW));
  out.name = utf8_from_wide(wide);
  if (auto whole = whole_name(out.continued, wide.size() + 1 >= std::size(h.FileNameW), out.name))
    out.name = std::move(*whole);
  else
    out.name_cut = true;
  out.link = link_kind(h.RedirType);
  if (out.link != LinkKind::None)
    out.link_target = utf8_from_wide(bounded(session_->link_target.data(), session_->link_target.size()));
  out.host_os = h.HostOS;
  out.attributes = h.FileAttr;
  const std::uint64_t win_time = (static_cast<std::uint64_t>(h.MtimeHigh) << 32) | h.MtimeLow;
  if (win_time != 0)
    out.mtime = static_cast<std::int64_t>(win_time / kWindowsTicksPerSecond) - kWindowsEpochSeconds;
  return out;
}

std::optional<std::string> Archive::whole_name(bool continued, bool maybe_cut, const std::string& name) {
  Session& s = *session_;
  if (s.volume != s.counted_volume) {
    s.counted_volume = s.volume;
    s.given[0] = s.given[1] = 0;
  }
  const std::size_t ordinal = s.given[continued ? 1 : 0]++;
  if (!maybe_cut) return name;
  auto whole = s.full_names.name(s.volume, continued, ordinal);
  if (whole && *whole && continues(**whole, name)) return std::move(**whole);
  return std::nullopt;
}

RarResult<void> Archive::skip(const StopCheck& stop) {
  // In a solid archive the library's skip decodes the entry in full without
  // a word to the caller (it is a test that keeps the data to itself); its
  // test operation does the same work and hands the data out, so that a
  // cancel is seen while a large entry passes.
  if (stop && solid_ && mode_ == OpenMode::Process)
    return test([&stop](std::span<const std::uint8_t>) { return !stop(); });
  const Utf8Names names;
  const int code = ::RARProcessFileW(handle_, RAR_SKIP, nullptr, nullptr);
  if (code != ERAR_SUCCESS) return std::unexpected(RarError{code, RarStep::Process});
  return {};
}

RarResult<void> Archive::test(const DataSink& sink) {
  session_->sink = &sink;
  const Utf8Names names;
  const int code = ::RARProcessFileW(handle_, RAR_TEST, nullptr, nullptr);
  session_->sink = nullptr;
  if (code != ERAR_SUCCESS) return std::unexpected(RarError{code, RarStep::Process});
  return {};
}

RarResult<std::optional<std::string>> Archive::old_link_target(std::size_t depth) {
  const PrivateFolder folder(depth);
  if (!folder.made()) return std::unexpected(RarError{ERAR_ECREATE, RarStep::Process});
  std::string link = folder.entry();
  int code = 0;
  {
    const Utf8Names names;
    code = ::RARProcessFile(handle_, RAR_EXTRACT, nullptr, link.data());
  }
  if (code != ERAR_SUCCESS) return std::unexpected(RarError{code, RarStep::Process});
  std::vector<char> target(PATH_MAX + 1);
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
  return std::string(target.data(), static_cast<std::size_t>(n));
}

}  // namespace pz::rar
