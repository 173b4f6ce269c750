#include "rar/whole_archive.hpp"

#include "concat.hpp"
#include "rar/joined_sets.hpp"

namespace pz::rar {

io::Result<WholeArchive> WholeArchive::open(const std::filesystem::path& path, Job* job) {
  const auto pieces = concat::volume_parts(path);
  if (!pieces || pieces->size() < 2) return WholeArchive(path, nullptr);
  auto joined = shared_join(*pieces, job);
  if (!joined) return io::fail(joined.error());
  return WholeArchive(path, std::move(*joined));
}

}  // namespace pz::rar
