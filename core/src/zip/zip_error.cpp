/*
 * Turns a ZipError into its own text and into the engine's CoreError. text() puts a fixed phrase
 * before each kind's reason or numbers; core_error gives the I/O, damage and password kinds their
 * own CoreError kinds and the rest as other errors worded as text() words them.
 */
#include "zip/zip_error.hpp"

namespace pz::zip {

std::string ZipError::text() const {
  switch (kind) {
    case Kind::Io: return "i/o error: " + io.message();
    case Kind::InvalidArchive: return "invalid Zip archive: " + reason;
    case Kind::UnsupportedArchive: return "unsupported Zip archive: " + reason;
    // The reason field is not used for this kind.
    case Kind::PasswordRequired: return "unsupported Zip archive: Password required to decrypt file";
    case Kind::InvalidPassword: return "provided password is incorrect";
    case Kind::FileNotFound: return "specified file not found in archive";
    case Kind::UnsupportedMethod: return "compression method not supported: " + reason;
    case Kind::SizeOverLimit:
      return "decompressed size " + std::to_string(size) + " exceeds limit " + std::to_string(limit);
    case Kind::SizeUnknown: return "decompressed size is unknown, so a size limit cannot be checked";
  }
  // Reached only for a kind value outside the enumerators.
  return reason;
}

CoreError core_error(const ZipError& e) {
  using K = ZipError::Kind;
  switch (e.kind) {
    case K::Io: return CoreError::from_io(e.io);
    // The reason goes over bare, without the "invalid Zip archive: " prefix that text() adds.
    case K::InvalidArchive: return CoreError::corrupt(e.reason);
    case K::UnsupportedArchive: return CoreError::other("unsupported Zip archive: " + e.reason);
    case K::PasswordRequired: return CoreError::need_password();
    case K::InvalidPassword: return CoreError::wrong_password();
    case K::FileNotFound: return CoreError::other("specified file not found in archive");
    case K::UnsupportedMethod: return CoreError::other("compression method not supported: " + e.reason);
    case K::SizeOverLimit:
      return CoreError::other("decompressed size " + std::to_string(e.size) + " exceeds limit " +
                              std::to_string(e.limit));
    case K::SizeUnknown: return CoreError::other("decompressed size is unknown, so a size limit cannot be checked");
  }
  // As in text(), only a value outside the enumerators gets here.
  return CoreError::other(e.text());
}

}  // namespace pz::zip
