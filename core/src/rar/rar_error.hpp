// Errors of the UnRAR library: its result code and the step that failed.
#pragma once

#include <string>

#include "pz/error.hpp"

namespace pz::rar {

enum class RarStep { Open, ReadHeader, Process };

struct RarError {
  int code = 0;
  RarStep step = RarStep::Open;
  std::string text() const;  // the library's meaning of the code at this step
};

// The library's checksum failure of an entry's data ("File CRC error"): the
// entry is damaged, and the archive goes on with the next header.
bool is_data_damage(const RarError& e);

// The engine error of a RarError: the rules by which this format's errors reach
// the engine's callers.
CoreError core_error(const RarError& e);

}  // namespace pz::rar
