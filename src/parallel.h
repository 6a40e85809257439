// Compile-time work split across threads: the import of initializers, weight
// transposition and the conversion of weights into their stored format. Not
// for compute calls (ggml's own workers do those).
#pragma once

#include <cstddef>
#include <functional>

namespace quorvel::parallel {

// Threads `for_ranges` uses: half the processors this process may run on,
// 1 to 8.
std::size_t workers() noexcept;

// Calls fn(begin, end) over consecutive ranges covering [0, n), each at
// least `grain` long (but the last), on up to workers() threads (the caller
// being one of them). Returns when every range is done; the first exception
// a range throws is rethrown after all threads have finished. Runs inline
// when one range suffices or a thread cannot be started.
void for_ranges(std::size_t n, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& fn);

}  // namespace quorvel::parallel
