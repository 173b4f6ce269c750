// Freeing what takes long to free (a Zstandard context waits for the jobs its
// workers have begun) away from the job that no longer needs it, on one
// thread that the process joins before it exits: nothing is left running
// detached, and nothing is cut off half freed.
#pragma once

#include <functional>

namespace pz {

// Runs `free` on the freeing thread, which starts with the first call; on
// the calling thread when no thread can be started.
void free_in_background(std::function<void()> free);

// Waits until everything handed over so far is freed and the freeing thread
// has ended; a later free_in_background starts it again. The process does
// this at exit; tests call it to see what is left running.
void finish_background_frees();

}  // namespace pz
