// A destination for a new archive: beside the first input, named after what
// is compressed, not yet taken.
#include <sys/stat.h>

#include "write.hpp"
#include "write/path_text.hpp"

namespace pz::write {

namespace fs = std::filesystem;

namespace {

// stat follows links, so a link to a folder counts as a folder.
bool is_folder_following_links(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Several inputs are named after the folder of the first input; a single input is named after
// itself, without its extension unless it is a folder. An empty or missing name gives "Archive".
std::string base_name(const std::vector<fs::path>& inputs, const fs::path& folder) {
  const auto or_default = [](std::optional<std::string> name) {
    return name && !name->empty() ? lossy_utf8(*name) : std::string("Archive");
  };
  if (inputs.size() > 1) return or_default(last_normal_name(folder));
  const fs::path& input = inputs.front();
  auto name = last_normal_name(input);
  if (name && !is_folder_following_links(input)) name = split_extension(*name).stem;
  return or_default(name);
}

}  // namespace

fs::path suggest_name(const std::vector<fs::path>& inputs, ArchiveFormat format) {
  // With no inputs the name is bare and is not checked for being taken.
  if (inputs.empty()) return fs::path("Archive." + std::string(format_extension(format)));
  const fs::path folder = parent_of(inputs.front()).value_or(fs::path("."));
  const std::string base = base_name(inputs, folder);
  const std::string extension(format_extension(format));

  fs::path candidate = folder / (base + "." + extension);
  // Numbers from 2 until a free name; links are followed, so a link that points nowhere does not
  // take its name.
  for (std::uint64_t n = 2; exists_following_links(candidate); ++n)
    candidate = folder / (base + " (" + std::to_string(n) + ")." + extension);
  return candidate;
}

}  // namespace pz::write
