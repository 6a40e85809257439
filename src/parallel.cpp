/*
 * workers sizes the thread count from the processors this process may run on. for_ranges splits
 * [0, n) into equal steps and starts a thread for every step but the first. The caller then runs
 * the first step itself, plus any tail no thread took, and keeps the first exception thrown to
 * rethrow after all threads join.
 */
#include "parallel.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <sched.h>

namespace quorvel::parallel {

std::size_t workers() noexcept {
  std::size_t n = std::thread::hardware_concurrency();
  cpu_set_t set;
  // The affinity count replaces hardware_concurrency when it can be read. For example, 12 allowed
  // CPUs give 6 workers, 32 give 8 after the clamp, and 1 gives 1.
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<std::size_t>(CPU_COUNT(&set));
  return std::clamp<std::size_t>(n / 2, 1, 8);
}

void for_ranges(std::size_t n, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& fn) {
  if (n == 0) return;
  grain = std::max<std::size_t>(grain, 1);
  // Parts are capped by the number of grain-sized pieces. For example, n = 1000 and grain = 300
  // give 4 pieces; with 4 workers, step is 250.
  const std::size_t parts = std::min(workers(), (n + grain - 1) / grain);
  if (parts <= 1) {
    fn(0, n);
    return;
  }
  const std::size_t step = (n + parts - 1) / parts;
  std::mutex m;
  std::exception_ptr first;
  const auto body = [&](std::size_t b, std::size_t e) {
    try {
      fn(b, e);
    } catch (...) {
      const std::lock_guard<std::mutex> g(m);
      // Only the first exception is kept; later ones are dropped.
      if (!first) first = std::current_exception();
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(parts - 1);
  std::size_t inline_from = step;  // ranges no thread took run on the caller
  // When a thread cannot be started, the loop stops and inline_from marks where the caller
  // resumes, running the whole untaken tail as one range.
  for (std::size_t b = step; b < n; b += step) {
    try {
      pool.emplace_back(body, b, std::min(n, b + step));
      inline_from = std::min(n, b + step);
    } catch (const std::system_error&) {
      break;
    }
  }
  body(0, step);
  if (inline_from < n) body(inline_from, n);
  // Every thread is joined before the rethrow, since body refers to m and first on this stack.
  for (auto& t : pool) t.join();
  if (first) std::rethrow_exception(first);
}

}  // namespace quorvel::parallel
