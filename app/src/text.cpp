#include "text.hpp"

#include <sstream>

namespace pz::app {

std::string to_text(double d) {
  std::ostringstream out;
  out << d;
  return out.str();
}

}  // namespace pz::app
