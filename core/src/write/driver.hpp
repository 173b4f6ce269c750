// Pieces of the compression driver that are worth naming on their own.
#pragma once

#include <filesystem>

namespace pz::write {

// The file an archive is written to before it is moved into place: the
// destination with its extension E replaced by E + ".partial"
// (photos.zip -> photos.zip.partial, notes -> notes..partial).
std::filesystem::path partial_path(const std::filesystem::path& output);

}  // namespace pz::write
