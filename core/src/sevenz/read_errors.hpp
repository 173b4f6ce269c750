// The errors that the 7z reader makes: damaged headers, damaged data, methods
// it does not know, and i/o errors met while it reads.
#pragma once

#include <string>
#include <string_view>

#include "io.hpp"
#include "sevenz/sevenz_error.hpp"

namespace pz::sevenz {

// A header that breaks the format's rules (a count too large for the input,
// an offset past its end, a folder whose streams do not connect, ...):
// `what` says which, in words the user can read.
inline SevenZError bad_header(std::string_view what) { return SevenZError::damaged(std::string(what)); }

// A header section (`section`: "the header", "the list of blocks", ...) that
// does not end where the format says it ends.
inline SevenZError bad_terminated(std::string_view section) {
  return SevenZError::damaged(std::string(section) + " does not end where it should");
}

inline SevenZError unsupported_method(std::string_view name) {
  return SevenZError::other("compression method not supported: " + std::string(name));
}

// `what` ("the header", "block 2") fails its checksum.
inline SevenZError checksum_failed(std::string_view what) {
  return SevenZError::damaged("the checksum of " + std::string(what) + " does not match");
}

// An entry's data fails its checksum. The entry's name is the subject, never
// read for words ("password.txt" must not make the error a wrong password).
inline SevenZError entry_checksum_failed(std::string_view name) {
  return SevenZError::damaged("a file's checksum does not match", std::string(name));
}

// An i/o error met while reading `context` (the reader's own word for what
// it read). A cancellation stays one; damaged or cut data is marked as such;
// the text of every other error is kept. The error's subject stays the
// subject.
inline SevenZError io_error(const io::Error& e, std::string_view context) {
  if (e.is_cancellation()) return SevenZError::cancelled();
  const bool damaged = e.kind == io::ErrorKind::InvalidData || e.kind == io::ErrorKind::UnexpectedEof;
  std::string d = e.text;
  if (!context.empty()) d += " (" + std::string(context) + ")";
  return damaged ? SevenZError::damaged(std::move(d), e.subject) : SevenZError::other(std::move(d), e.subject);
}

// The same for an error met in the data of the entry `name`, which becomes
// the subject.
inline SevenZError entry_io_error(const io::Error& e, std::string_view name) {
  SevenZError out = io_error(e, {});
  if (out.subject.empty()) out.subject = std::string(name);
  return out;
}

}  // namespace pz::sevenz
