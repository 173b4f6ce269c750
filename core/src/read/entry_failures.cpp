#include "read/entry_failures.hpp"

#include "read/entry_names.hpp"

namespace pz::read {

bool ends_the_operation(const CoreError& e) {
  using K = CoreError::Kind;
  return e.kind == K::NeedPassword || e.kind == K::WrongPassword || e.kind == K::Cancelled;
}

CoreError about_entry(CoreError e, const std::string& name) {
  using K = CoreError::Kind;
  const bool names_something = e.kind == K::Corrupt || e.kind == K::Io || e.kind == K::Other;
  if (names_something && e.subject.empty()) e.subject = name;
  return e;
}

bool record_refusal(std::vector<Failure>& failures, const std::string& name, const io::Error& e) {
  if (!is_refusal(e)) return false;
  failures.push_back({name, e.message()});
  return true;
}

CoreStatus entry_failed(std::vector<Failure>& failures, bool keep_going, const Job& job, const std::string& name,
                        const io::Error& e) {
  if (e.is_cancellation() || job.is_cancelled()) return fail(CoreError::cancelled());
  if (record_refusal(failures, name, e)) return {};
  if (!keep_going) return fail(about_entry(CoreError::from_io(e), name));
  failures.push_back({name, e.message()});
  return {};
}

CoreStatus folder_failed(std::vector<Failure>& failures, bool keep_going, const Job& job, const std::string& name,
                         const io::Error& e) {
  if (is_refusal(e)) return entry_failed(failures, keep_going, job, name, e);
  if (e.is_cancellation() || job.is_cancelled()) return fail(CoreError::cancelled());
  return fail(CoreError::from_io(e));
}

}  // namespace pz::read
