// Work on two threads: the calling one and one beside it, where the system
// gives a second thread (it may not: a process limit, no memory for a
// stack), and inline where it does not.
#pragma once

#include <cstddef>
#include <functional>

namespace platform {

// Runs `first` on the calling thread and `second` on a thread of its own,
// and returns once both are done. Where no thread can be had, `second` runs
// on the calling thread after `first`, or, unless `second_needed`, not at
// all (the caller's `first` then does all the work). An exception from
// either is thrown on here once both are done, `first`'s before `second`'s.
void run_beside(const std::function<void()>& first, const std::function<void()>& second, bool second_needed = true);

// How many threads (1 or 2) a pass over `bytes` of work gets: two where
// there are two processors and the work is large enough (4 MB) to repay
// starting a thread.
int threads_for(std::size_t bytes);

}  // namespace platform
