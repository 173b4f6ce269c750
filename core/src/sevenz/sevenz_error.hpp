// Errors of the 7z reader and writer.
#pragma once

#include <expected>
#include <string>

#include "pz/error.hpp"

namespace pz::sevenz {

struct SevenZError {
  enum class Kind { PasswordRequired, MaybeBadPassword, Other };
  Kind kind = Kind::Other;
  // For Other: the error kind as capitalised words run together, then its
  // details ("ChecksumVerificationFailed ...", "BadSignature ..."). An i/o
  // error inside the reader carries the i/o text and the reader's context.
  std::string description;
  // The entry name (or path) the error is about, kept out of the description:
  // the rules that pick the engine error's kind read the description only.
  std::string subject;

  static SevenZError password_required() { return {Kind::PasswordRequired, "PasswordRequired", {}}; }
  static SevenZError maybe_bad_password(std::string d = "MaybeBadPassword") {
    return {Kind::MaybeBadPassword, std::move(d), {}};
  }
  static SevenZError other(std::string d, std::string subject = {}) {
    return {Kind::Other, std::move(d), std::move(subject)};
  }
};

template <class T>
using Result = std::expected<T, SevenZError>;

inline std::unexpected<SevenZError> fail(SevenZError e) { return std::unexpected(std::move(e)); }

// The engine error of a SevenZError: the rules by which this format's errors reach
// the engine's callers.
CoreError core_error(const SevenZError& e);

}  // namespace pz::sevenz
