// How an extraction answers a failure of one entry that the destination or
// the disk reports: under keep_going the entry is recorded in `failures` and
// the extraction goes on; otherwise the failure ends it. A cancellation
// always ends it.
#pragma once

#include <string>
#include <vector>

#include "error.hpp"
#include "io.hpp"
#include "job.hpp"
#include "read.hpp"

namespace pz::read {

CoreStatus entry_failed(std::vector<Failure>& failures, bool keep_going, const Job& job, const std::string& name,
                        const io::Error& e);

// Making a folder (an entry's own or a target's): a refused entry is that
// entry's failure; any other failure ends the extraction.
CoreStatus folder_failed(std::vector<Failure>& failures, bool keep_going, const Job& job, const std::string& name,
                         const io::Error& e);

}  // namespace pz::read
