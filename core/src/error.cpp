#include "pz/error.hpp"

#include <unicode/unistr.h>
#include <unicode/locid.h>

#include "rar/rar_error.hpp"
#include "sevenz/sevenz_error.hpp"
#include "zip/zip_error.hpp"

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
  if (e.is_cancellation()) return cancelled();
  const std::string lower = unicode_lower(e.text);
  if (lower.find("cancelled") != std::string::npos) return cancelled();
  if (lower.find("password") != std::string::npos) return wrong_password();
  CoreError out = io(e.text);
  out.subject = e.subject;
  return out;
}

CoreError CoreError::from_zip(const zip::ZipError& e) {
  using K = zip::ZipError::Kind;
  switch (e.kind) {
    case K::Io: return from_io(e.io);
    case K::InvalidArchive: return corrupt(e.reason);
    case K::UnsupportedArchive:
      if (contains_word(e.reason, "password")) return need_password();
      return other("unsupported Zip archive: " + e.reason);
    case K::InvalidPassword: return wrong_password();
    case K::FileNotFound: return other("specified file not found in archive");
    case K::UnsupportedMethod: return other("compression method not supported: " + e.reason);
    case K::SizeOverLimit:
      return other("decompressed size " + std::to_string(e.size) + " exceeds limit " + std::to_string(e.limit));
    case K::SizeUnknown: return other("decompressed size is unknown, so a size limit cannot be checked");
  }
  return other(e.text());
}

CoreError CoreError::from_sevenz(const sevenz::SevenZError& e) {
  using K = sevenz::SevenZError::Kind;
  if (e.kind == K::PasswordRequired) return need_password();
  if (e.kind == K::MaybeBadPassword) return wrong_password();
  const std::string lower = unicode_lower(e.description);
  auto has = [&](std::string_view w) { return lower.find(w) != std::string::npos; };
  if (has("cancelled")) return cancelled();
  if (has("password")) return wrong_password();
  CoreError out = (has("checksum") || has("crc") || has("bad")) ? corrupt(e.description) : other(e.description);
  out.subject = e.subject;
  return out;
}

CoreError CoreError::from_rar(const rar::RarError& e) {
  switch (e.code) {
    case 10:
    case 12:
    case 13: return corrupt(e.text());
    case 14: return unsupported();
    case 22: return need_password();
    case 24: return wrong_password();
    default: return other(e.text());
  }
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

namespace pz::zip {

std::string ZipError::text() const {
  switch (kind) {
    case Kind::Io: return "i/o error: " + io.message();
    case Kind::InvalidArchive: return "invalid Zip archive: " + reason;
    case Kind::UnsupportedArchive: return "unsupported Zip archive: " + reason;
    case Kind::InvalidPassword: return "provided password is incorrect";
    case Kind::FileNotFound: return "specified file not found in archive";
    case Kind::UnsupportedMethod: return "compression method not supported: " + reason;
    case Kind::SizeOverLimit:
      return "decompressed size " + std::to_string(size) + " exceeds limit " + std::to_string(limit);
    case Kind::SizeUnknown: return "decompressed size is unknown, so a size limit cannot be checked";
  }
  return reason;
}

}  // namespace pz::zip

namespace pz::rar {

std::string RarError::text() const {
  switch (code) {
    case 0: return "Success";
    case 10: return "Archive end";
    case 11: return "Not enough memory";
    case 12:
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

}  // namespace pz::rar
