// Errors of the ZIP reader and writer.
#pragma once

#include <cstdint>
#include <string>

#include "pz/error.hpp"
#include "io.hpp"

namespace pz::zip {

struct ZipError {
  enum class Kind {
    Io,                  // io: the input/output error
    InvalidArchive,      // reason: e.g. "Could not find EOCD"
    UnsupportedArchive,  // reason: e.g. "AES extra data field not found"
    PasswordRequired,    // an encrypted entry read without a password
    InvalidPassword,     // "provided password is incorrect"
    FileNotFound,        // "specified file not found in archive"
    UnsupportedMethod,   // reason: the method, e.g. "98" or "PPMd"
    SizeOverLimit,       // size, limit
    SizeUnknown,
  };

  Kind kind = Kind::Io;
  io::Error io;
  std::string reason;
  std::uint64_t size = 0, limit = 0;

  static ZipError from_io(io::Error e) { return {Kind::Io, std::move(e), {}}; }
  static ZipError invalid(std::string r) { return {Kind::InvalidArchive, {}, std::move(r)}; }
  static ZipError unsupported(std::string r) { return {Kind::UnsupportedArchive, {}, std::move(r)}; }
  static ZipError password_required() { return {Kind::PasswordRequired, {}, {}}; }
  static ZipError bad_password() { return {Kind::InvalidPassword, {}, {}}; }
  static ZipError not_found() { return {Kind::FileNotFound, {}, {}}; }
  static ZipError method(std::string m) { return {Kind::UnsupportedMethod, {}, std::move(m)}; }
  static ZipError over_limit(std::uint64_t s, std::uint64_t l) {
    ZipError e{Kind::SizeOverLimit, {}, {}};
    e.size = s;
    e.limit = l;
    return e;
  }
  static ZipError size_unknown() { return {Kind::SizeUnknown, {}, {}}; }

  // The reader's own text: "invalid Zip archive: R", "unsupported Zip archive: R",
  // "provided password is incorrect", "compression method not supported: M",
  // "i/o error: T", ...
  std::string text() const;
};

// The engine error of a ZipError: the rules by which this format's errors reach
// the engine's callers.
CoreError core_error(const ZipError& e);

}  // namespace pz::zip
