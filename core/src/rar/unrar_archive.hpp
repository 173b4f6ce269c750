// The UnRAR library's archive handle, owned: opened by path, closed with its
// owner. The library reads the archive (and its volumes) itself; this class
// answers its callback: passwords, volume changes and unpacked data.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "rar/rar_error.hpp"

namespace pz::rar {

enum class OpenMode {
  List,     // headers only; files continued from an earlier volume are not shown
  Process,  // headers and data (skip or test each entry)
};

// What a file header says of a link entry.
enum class LinkKind { None, Symbolic, WindowsSymbolic, Junction, Hard, FileCopy };

// One file header, as the library reports it.
struct Header {
  // The library's wide name as UTF-8, invalid values replaced. The library
  // cuts a name at 1,024 characters; a longer one is read whole from the
  // archive's header.
  std::string name;
  // The library cut the name and the archive's header could not be read for
  // the whole of it (RAR 1.5-4 headers that are encrypted, a header that
  // fails its checksum): `name` is only its start.
  bool name_cut = false;
  std::uint64_t size = 0;  // unpacked size
  bool is_dir = false;
  bool encrypted = false;
  bool solid = false;
  bool continued = false;  // the rest of a file begun in an earlier volume
  LinkKind link = LinkKind::None;
  // The stored link target: a path for symbolic links, an entry name for hard
  // links and file copies. Empty for an old-style symbolic link, whose target
  // is the entry's data.
  std::string link_target;
  std::uint32_t host_os = 0;     // 0 MS-DOS, 2 Windows, 3 Unix, ...
  std::uint32_t attributes = 0;  // mode bits from Unix, attribute bits from Windows
  std::optional<std::int64_t> mtime;  // seconds since 1970, when recorded
};

// Takes each piece of unpacked data while an entry is tested; answers false
// to stop the library (which then fails the entry).
using DataSink = std::function<bool(std::span<const std::uint8_t>)>;

// Asked while the library decodes data that nobody takes; true stops it.
using StopCheck = std::function<bool()>;

template <class T>
using RarResult = std::expected<T, RarError>;

class Archive {
 public:
  // Opens `path`. The password (when given) is handed to the library whenever
  // it asks for one, also while it reads encrypted headers during the open.
  static RarResult<Archive> open(const std::filesystem::path& path, OpenMode mode,
                                 const std::optional<std::string>& password);

  Archive(Archive&&) noexcept;
  Archive& operator=(Archive&&) noexcept;
  ~Archive();

  bool solid() const { return solid_; }

  // The next file header; none at the end of the archive. An archive whose
  // main header is damaged fails here, as a damaged header, however far the
  // library would read it.
  RarResult<std::optional<Header>> next_header();
  // Moves past the current entry. A solid archive opened for processing
  // still decodes it: `stop` is then asked as each piece of its data passes,
  // and true ends the skip with an error (the archive cannot go on after it).
  RarResult<void> skip(const StopCheck& stop = {});
  // Tests the current entry (data, checksum, password), handing the unpacked
  // data to `sink`. Nothing is written to disk.
  RarResult<void> test(const DataSink& sink = {});
  // The target of the current entry when it is a RAR 1.5-4 symbolic link,
  // whose target is its data: the library hands that data to no caller and
  // reads it only to make the link itself. It makes the link in a private
  // folder of the system's temporary folder, `depth` folders deep (the
  // entry's own depth, so that the library judges the target's climbs
  // against the entry's place alone), the target is read back, and the
  // folder is removed. None when the library would not make the link: a
  // target that is absolute, or that climbs above the archive's top folder.
  RarResult<std::optional<std::string>> old_link_target(std::size_t depth);

  // What the library's callback works with; defined with the callback.
  struct Session;

 private:
  Archive(std::unique_ptr<Session> session, void* handle, OpenMode mode, bool solid);
  void close();
  // The whole name of the header just read, whose name as the library gave
  // it is `name` (cut short when `maybe_cut`); none when it cannot be read
  // (see FullNames, or the file cannot be read). Every header passes here,
  // to be counted in its volume.
  std::optional<std::string> whole_name(bool continued, bool maybe_cut, const std::string& name);

  std::unique_ptr<Session> session_;
  void* handle_ = nullptr;
  OpenMode mode_ = OpenMode::List;
  bool solid_ = false;
  bool main_header_damaged_ = false;
};

}  // namespace pz::rar
