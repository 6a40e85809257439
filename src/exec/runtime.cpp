#include "exec/runtime.h"

#include "error.h"

namespace quorvel::exec::runtime {

std::vector<host::tensor::HostTensor> run_locked(const program::Program&, std::vector<input::InputRef>) {
  throw error::Error::internal("run loop not built");
}

}  // namespace quorvel::exec::runtime
