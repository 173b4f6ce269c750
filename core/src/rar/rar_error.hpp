// Errors of the UnRAR library: its result code and the step that failed.
#pragma once

#include <string>

namespace pz::rar {

enum class RarStep { Open, ReadHeader, Process };

struct RarError {
  int code = 0;
  RarStep step = RarStep::Open;
  std::string text() const;  // the library's meaning of the code at this step
};

}  // namespace pz::rar
