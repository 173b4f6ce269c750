#include "pz/error.hpp"

#include <unicode/unistr.h>
#include <unicode/locid.h>

namespace pz {

std::string unicode_lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool contains_word(std::string_view text, std::string_view lower_word) {
  return unicode_lower(text).find(lower_word) != std::string::npos;
}

CoreError CoreError::from_io(const io::Error& e) {
  // By kind alone: a text is the layer's words, and may hold a name.
  if (e.is_cancellation()) return cancelled();
  // An authentication code is checked only after the password passed its
  // verification value: its failure is damage, not a wrong password.
  CoreError out = e.kind == io::ErrorKind::AuthenticationFailed ? corrupt(e.text) : io(e.text);
  out.subject = e.subject;
  return out;
}

std::string CoreError::display() const {
  std::string shown = display_without_subject();
  if (!subject.empty() && (kind == Kind::Corrupt || kind == Kind::Io || kind == Kind::Other))
    shown += ": " + subject;
  return shown;
}

std::string CoreError::display_without_subject() const {
  switch (kind) {
    case Kind::NeedPassword: return "This archive is password-protected";
    case Kind::WrongPassword: return "Wrong password";
    case Kind::Unsupported: return "Not a supported archive";
    case Kind::Cancelled: return "Cancelled";
    case Kind::Corrupt: return "The archive is damaged: " + text;
    case Kind::Io:
    case Kind::Other: return text;
  }
  return text;
}

}  // namespace pz
