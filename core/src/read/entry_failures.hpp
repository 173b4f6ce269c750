// How an extraction answers a failure of one entry that the destination or
// the disk reports. An entry refused for what it names (its name, a link in
// its way, a link that leaves the destination) is never the end of an
// extraction: it is not written, it is recorded in `failures` whatever
// keep_going says, and the extraction goes on, so that the user learns what
// was left out. Any other failure is recorded under keep_going and ends the
// extraction otherwise. A cancellation always ends it.
#pragma once

#include <string>
#include <vector>

#include "pz/error.hpp"
#include "io.hpp"
#include "job.hpp"
#include "read.hpp"

namespace pz::read {

// A test reads the data of entries in pieces of this size.
inline constexpr std::size_t kTestPiece = 8192;

// Whether `e` ends a test or an extraction whatever keep_going says: a
// missing or wrong password, or a cancellation.
bool ends_the_operation(const CoreError& e);

// `e` as the failure of the entry `name`, which becomes its subject unless it
// names something already, so that an error that ends an extraction or a
// preview says which entry it was. Password and cancellation errors name none.
CoreError about_entry(CoreError e, const std::string& name);

// Records `e` under `name` when it refuses the entry; answers whether it did.
bool record_refusal(std::vector<Failure>& failures, const std::string& name, const io::Error& e);

CoreStatus entry_failed(std::vector<Failure>& failures, bool keep_going, const Job& job, const std::string& name,
                        const io::Error& e);

// Making a folder (an entry's own or a target's): a refused entry is that
// entry's failure; any other failure ends the extraction.
CoreStatus folder_failed(std::vector<Failure>& failures, bool keep_going, const Job& job, const std::string& name,
                         const io::Error& e);

}  // namespace pz::read
