// The per-call run of a compiled program.
#pragma once

#include <vector>

#include "exec/input.h"
#include "host/tensor.h"

namespace quorvel::exec::program {
class Program;
}

namespace quorvel::exec::runtime {

// Creates the call state for `program`, executes it with `inputs` and drops
// it. Called by Program::run with the backend's run lock held. Throws
// error::Error.
std::vector<host::tensor::HostTensor> run_locked(const program::Program& program,
                                                 std::vector<input::InputRef> inputs);

}  // namespace quorvel::exec::runtime
