// Moving values between the device and the host during a call: the flush
// (`Run::flush`), which computes the pending device graph and reads every
// device value back as a staged host value, and `Run::ensure_host`. Both are
// members of `exec::runtime::Run`; this header holds the steps they share.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "exec/value.h"

struct ggml_context;
struct ggml_tensor;

namespace quorvel::exec::runtime::transfer {

using value::DeviceTensor;

// A device value in the form the read-back takes: a contiguous f32 tensor
// with as many elements as the logical shape. f16, bf16, i32 and quantised
// tensors are converted on the device; a tensor whose element count differs
// from the shape, or of another type, is an internal error naming `name`.
// The result and the memory it views are marked as graph outputs, so that
// the graph allocator never hands that memory to another node before the
// read-back.
DeviceTensor readable(ggml_context* ctx, const DeviceTensor& t, std::string_view name);

// Marks a tensor of the call (and the tensor it views) as a graph output;
// tensors that already have memory (weights, sticky entries) are left alone.
void keep_for_readback(ggml_tensor* t);

// Distinct tensors reachable from `roots` through their sources: graph
// nodes (any operation) and leafs.
struct Demand {
  std::size_t nodes = 0;
  std::size_t leafs = 0;
};
Demand demand(std::span<ggml_tensor* const> roots);

}  // namespace quorvel::exec::runtime::transfer
