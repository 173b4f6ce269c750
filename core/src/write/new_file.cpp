#include "write/new_file.hpp"

#include <cerrno>

#include "write/path_text.hpp"

namespace pz::write {

namespace fs = std::filesystem;

fs::path numbered_name(const fs::path& path, std::uint64_t n) {
  const fs::path folder = parent_of(path).value_or(fs::path("."));
  const std::string name = last_normal_name(path).value_or(path.filename().native());
  const auto parts = split_extension(name);
  const std::string extension = parts.extension ? "." + *parts.extension : std::string();
  return folder / (parts.stem + " (" + std::to_string(n) + ")" + extension);
}

io::Result<NewFile> create_new_file(const fs::path& wanted, const Job& job) {
  fs::path candidate = wanted;
  // Every numbered name would reach the system as the same shorter one.
  if (wanted.native().find('\0') != std::string::npos) return io::fail(io::Error::from_errno(EINVAL));
  for (std::uint64_t n = 2;; ++n) {
    auto file = io::File::create_new(candidate);
    if (file) return NewFile{std::move(candidate), std::move(*file)};
    if (file.error().kind != io::ErrorKind::AlreadyExists) return io::fail(file.error());
    if (auto ok = check_cancel(job); !ok) return io::fail(ok.error());
    candidate = numbered_name(wanted, n);
  }
}

}  // namespace pz::write
