// Errors of the 7z reader and writer.
#pragma once

#include <expected>
#include <string>

#include "pz/error.hpp"

namespace pz::sevenz {

struct SevenZError {
  // Damaged: the archive breaks the format's rules or its data fails a
  // check; Cancelled: the job's cancel flag stopped a read inside the
  // reader; Other: anything else (a method the reader does not know, an i/o
  // error that is not damage).
  enum class Kind { PasswordRequired, MaybeBadPassword, Cancelled, Damaged, Other };
  Kind kind = Kind::Other;
  // A plain sentence for the user ("a file's checksum does not match"). An
  // i/o error inside the reader carries the i/o text and the reader's context.
  std::string description;
  // The entry name (or path) the error is about, kept out of the description:
  // the rules that pick the engine error's kind read the description only.
  std::string subject;

  static SevenZError password_required() { return {Kind::PasswordRequired, "a password is required", {}}; }
  static SevenZError maybe_bad_password(std::string d = "the password may be wrong") {
    return {Kind::MaybeBadPassword, std::move(d), {}};
  }
  static SevenZError cancelled() { return {Kind::Cancelled, "cancelled", {}}; }
  static SevenZError damaged(std::string d, std::string subject = {}) {
    return {Kind::Damaged, std::move(d), std::move(subject)};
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
