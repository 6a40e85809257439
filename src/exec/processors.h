// The processors this process may run on. Below the compute pool and the
// backend, which both share them out.
#pragma once

#include <optional>

namespace quorvel::exec::processors {

// The processors this process may run on: its CPU affinity, within its
// cgroup's CPU quota; nothing when the count is unknown.
std::optional<unsigned> available_parallelism();

}  // namespace quorvel::exec::processors
