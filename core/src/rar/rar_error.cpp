/*
 * Turns the UnRAR library's result codes into text and into engine errors, with the failing step
 * choosing among the meanings one code has at different steps. text() gives the message,
 * is_data_damage() singles out a checksum failure while processing, and core_error() sorts codes
 * into corrupt, unsupported, password and other errors.
 */
#include "rar/rar_error.hpp"

namespace pz::rar {

std::string RarError::text() const {
  switch (code) {
    case 0: return "Success";
    case 10: return "Archive end";
    case 11: return "Not enough memory";
    case 12:
      // Code 12 is damage at every step; the step names what was damaged: at ReadHeader it reads
      // "File header damaged", at Process "File CRC error".
      return step == RarStep::Open ? "Archive header damaged"
             : step == RarStep::ReadHeader ? "File header damaged"
                                           : "File CRC error";
    case 13: return "Not a RAR archive";
    case 14: return step == RarStep::Open ? "Unknown encryption" : "Unknown archive format";
    case 15: return step == RarStep::Process ? "Could not open next volume" : "Could not open archive";
    case 16: return "Could not create file";
    case 17: return "Could not close file";
    case 18: return "Read error";
    case 19: return "Write error";
    case 20: return "Archive comment was truncated to fit to buffer";
    case 21: return "Unknown error";
    case 22: return "Password for encrypted archive not specified";
    case 23: return "Cannot open file source for reference record";
    case 24: return "Wrong password was specified";
    default: return "Unknown error";
  }
}

bool is_data_damage(const RarError& e) { return e.code == 12 && e.step == RarStep::Process; }

CoreError core_error(const RarError& e) {
  switch (e.code) {
    case 10:
    case 12:
    // These become Corrupt, the one kind an extraction with keep_going records against the entry
    // instead of ending on.
    case 13: return CoreError::corrupt(e.text());
    case 14: return CoreError::unsupported();
    case 22: return CoreError::need_password();
    case 24: return CoreError::wrong_password();
    default: return CoreError::other(e.text());
  }
}

}  // namespace pz::rar
