// Reductions of device tensors over one axis.
#pragma once

#include <cstddef>
#include <string_view>

#include "exec/value.h"

struct ggml_context;

namespace quorvel::exec::reduce {

using value::DeviceTensor;

// ReduceSum ("ReduceSum") or ReduceMean ("ReduceMean") over one normalised
// axis of a tensor of rank 0 to 4; the axis kept as 1 or dropped.
DeviceTensor reduce_last(ggml_context* ctx, std::string_view op, const DeviceTensor& x, std::size_t axis,
                         bool keepdims);

}  // namespace quorvel::exec::reduce
