// The input walk: the user's inputs turned into the flat item list that the
// archive writers store.
#pragma once

#include <filesystem>
#include <vector>

#include "pz/error.hpp"
#include "write.hpp"

namespace pz::write {

// Folders are walked depth first, each folder's entries in byte order of
// their names; links inside a folder are skipped, an input that is a link is
// followed. Entry names are relative to each input's parent folder.
CoreResult<std::vector<Item>> walk_inputs(const std::vector<std::filesystem::path>& inputs);

}  // namespace pz::write
