// The engine's error: every engine operation on an archive ends with its
// result or one CoreError.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "pz/io.hpp"

namespace pz {

struct CoreError {
  enum class Kind { NeedPassword, WrongPassword, Unsupported, Cancelled, Corrupt, Io, Other };

  Kind kind = Kind::Other;
  std::string text;  // payload of Corrupt, Io and Other: the layer's own words
  // The name or path the error is about (from the archive or the user), shown
  // after the text; the rules that pick a kind or a friendly text never read it.
  std::string subject;

  static CoreError need_password() { return {Kind::NeedPassword, {}, {}}; }
  static CoreError wrong_password() { return {Kind::WrongPassword, {}, {}}; }
  static CoreError unsupported() { return {Kind::Unsupported, {}, {}}; }
  static CoreError cancelled() { return {Kind::Cancelled, {}, {}}; }
  static CoreError corrupt(std::string t) { return {Kind::Corrupt, std::move(t), {}}; }
  static CoreError io(std::string t) { return {Kind::Io, std::move(t), {}}; }
  static CoreError other(std::string t) { return {Kind::Other, std::move(t), {}}; }

  // The conversion of input/output errors, by their kind. Each format
  // converts its own errors at its edge (zip::core_error, sevenz::core_error, ...).
  static CoreError from_io(const io::Error& e);

  std::string display() const;
  // The display text without the subject: what word rules may look at.
  std::string display_without_subject() const;
  bool operator==(const CoreError&) const = default;
};

template <class T>
using CoreResult = std::expected<T, CoreError>;
using CoreStatus = std::expected<void, CoreError>;

inline std::unexpected<CoreError> fail(CoreError e) { return std::unexpected(std::move(e)); }

// Full Unicode lower-casing of UTF-8 text (invalid bytes become U+FFFD).
std::string unicode_lower(std::string_view text);
// Whether the lower-cased `text` holds `lower_word` (given in lower case).
bool contains_word(std::string_view text, std::string_view lower_word);

}  // namespace pz
