/*
 * Maps a reader or writer error to the engine's error: password and cancel kinds map directly;
 * anything else is corrupt when its kind is Damaged or its lowercased description mentions a
 * checksum or crc, else other, keeping the subject.
 */
#include "sevenz/sevenz_error.hpp"

namespace pz::sevenz {

CoreError core_error(const SevenZError& e) {
  using K = SevenZError::Kind;
  if (e.kind == K::PasswordRequired) return CoreError::need_password();
  if (e.kind == K::MaybeBadPassword) return CoreError::wrong_password();
  if (e.kind == K::Cancelled) return CoreError::cancelled();
  const std::string lower = unicode_lower(e.description);
  auto has = [&](std::string_view w) { return lower.find(w) != std::string::npos; };
  const bool damaged = e.kind == K::Damaged || has("checksum") || has("crc");
  CoreError out = damaged ? CoreError::corrupt(e.description) : CoreError::other(e.description);
  out.subject = e.subject;
  return out;
}

}  // namespace pz::sevenz
