// The compute record of one compiled fused node: ONNX Runtime's
// OrtNodeComputeInfo table followed by the program it runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <onnxruntime_c_api.h>

#include "exec/program.h"

namespace quorvel::ep::compute {

struct ComputeInfo : OrtNodeComputeInfo {
  std::shared_ptr<const exec::program::Program> program;
  std::string name;
  std::atomic<std::uint64_t> runs{0};

  // Version 29, the three slots, runs 0.
  static ComputeInfo* create(std::shared_ptr<const exec::program::Program> program, std::string name);
  // Frees a record made by create (null: nothing).
  static void release(OrtNodeComputeInfo* info) noexcept;

  static ComputeInfo* from(OrtNodeComputeInfo* info) noexcept { return static_cast<ComputeInfo*>(info); }

 private:
  ComputeInfo() = default;
};

// The table slots.
OrtStatus* ORT_API_CALL create_state(OrtNodeComputeInfo* self, OrtNodeComputeContext* ctx, void** state) noexcept;
OrtStatus* ORT_API_CALL compute(OrtNodeComputeInfo* self, void* state, OrtKernelContext* ctx) noexcept;
void ORT_API_CALL release_state(OrtNodeComputeInfo* self, void* state) noexcept;

// The body of compute, without the guard. Throws error::Error.
void run(const ComputeInfo& info, std::uint64_t run_number, OrtKernelContext* ctx);

}  // namespace quorvel::ep::compute
