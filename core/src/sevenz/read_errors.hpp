// The errors that the 7z reader makes: damaged headers, damaged data, methods
// it does not know, and i/o errors met while it reads.
#pragma once

#include <string>
#include <string_view>

#include "io.hpp"
#include "sevenz/sevenz_error.hpp"

namespace pz::sevenz {

// A header that breaks the format's rules (a count too large for the input,
// an offset past its end, a folder whose streams do not connect, ...).
inline SevenZError bad_header(std::string_view what) { return SevenZError::other("BadHeader: " + std::string(what)); }

// A header section that does not end where the format says it ends.
inline SevenZError bad_terminated(std::string_view section) {
  return SevenZError::other("BadTerminated" + std::string(section));
}

inline SevenZError unsupported_method(std::string_view name) {
  return SevenZError::other("UnsupportedCompressionMethod: compression method not supported: " + std::string(name));
}

inline SevenZError checksum_failed(std::string_view what) {
  return SevenZError::other("ChecksumVerificationFailed: " + std::string(what));
}

// An entry's data fails its checksum. The entry's name is the subject, never
// read for words ("password.txt" must not make the error a wrong password).
inline SevenZError entry_checksum_failed(std::string_view name) {
  return SevenZError::other("ChecksumVerificationFailed", std::string(name));
}

// An i/o error met while reading `context` (the reader's own word for what
// it read). Damaged or cut data is marked as such; the text of every other
// error is kept, so that a cancellation still reads "cancelled". The error's
// subject stays the subject.
inline SevenZError io_error(const io::Error& e, std::string_view context) {
  const bool damaged = e.kind == io::ErrorKind::InvalidData || e.kind == io::ErrorKind::UnexpectedEof;
  std::string d = damaged ? "BadData: " + e.text : e.text;
  if (!context.empty()) d += " (" + std::string(context) + ")";
  return SevenZError::other(std::move(d), e.subject);
}

// The same for an error met in the data of the entry `name`, which becomes
// the subject.
inline SevenZError entry_io_error(const io::Error& e, std::string_view name) {
  SevenZError out = io_error(e, {});
  if (out.subject.empty()) out.subject = std::string(name);
  return out;
}

}  // namespace pz::sevenz
