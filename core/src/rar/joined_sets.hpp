// The joined copies of RAR archives cut into numbered pieces, shared by the
// operations of the process: a set is joined once, and its copy serves every
// listing, preview, test and extraction of it while its pieces are unchanged
// (the same files, sizes and modification times); a changed piece makes a
// new join.
//
// A copy lives while an operation uses it; the copy handed out last is kept
// besides, so that the operations that follow a listing (preview, test,
// extraction) find it, until another set is joined (it is let go before that
// join, whose room it may be holding) or the process ends. A copy is unnamed
// (piece_join.hpp): it takes room on the disk while it lives, and never
// outlives the process.
//
// Operations on one set at once share one join: the first joins, the others
// wait until its copy is whole (a copy is handed out only then), and take the
// join over when it fails or is cancelled.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "rar/piece_join.hpp"

namespace pz::rar {

// The joined copy of the set whose pieces are `pieces` (in order). With a
// job, a join counts its progress in the job and a wait for another's join
// ends with the cancellation error when the job is cancelled.
io::Result<std::shared_ptr<const JoinedCopy>> shared_join(const std::vector<std::filesystem::path>& pieces, Job* job);

}  // namespace pz::rar
