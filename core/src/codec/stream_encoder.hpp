// A stream encoder: a writer that compresses into the writer it owns.
#pragma once

#include "pz/error.hpp"
#include "io.hpp"

namespace pz {

// finish() ends the compressed stream and flushes down to the file.
class StreamEncoder : public io::Writer {
 public:
  virtual CoreStatus finish() = 0;
};

}  // namespace pz
