// Reductions of device tensors over one axis.
#pragma once

#include <cstddef>
#include <string_view>

#include "exec/value.h"

struct ggml_context;
struct ggml_tensor;

namespace quorvel::exec::reduce {

using value::DeviceTensor;

// ggml's Vulkan row reductions (sum_rows, sum, mean, argmax) loop over a
// row with one workgroup of subgroup size; on lavapipe (8 invocations) a
// loop of more than about 65530 turns stops early, so a row of 2^20
// elements sums only its first 131072. With `split_rows` (every backend
// but the CPU) rows longer than this are reduced in two stages: chunks of
// this length first, then the chunk results. ggml's Vulkan soft-max goes
// wrong on rows longer than this too (exec/norm.h).
inline constexpr std::size_t DEVICE_ROW_CHUNK = 16384;

// The length a row of `n` elements takes in the chunked reduction: whole
// chunks when it is split, else `n`.
std::size_t split_length(std::size_t n, bool split_rows) noexcept;

// The sum over ggml dimension 0 of a contiguous f32 tensor: [1, ne1, ne2, ne3].
ggml_tensor* sum_rows(ggml_context* ctx, ggml_tensor* x, bool split_rows);

// The largest element of each row (ggml dimension 0) of a contiguous f32
// tensor, read at its argmax: [1, ne1, ne2, ne3].
ggml_tensor* max_rows(ggml_context* ctx, ggml_tensor* x, bool split_rows);

// ReduceSum ("ReduceSum") or ReduceMean ("ReduceMean") over one normalised
// axis of a tensor of rank 0 to 4; the axis kept as 1 or dropped.
DeviceTensor reduce_last(ggml_context* ctx, std::string_view op, const DeviceTensor& x, std::size_t axis,
                         bool keepdims, bool split_rows);

}  // namespace quorvel::exec::reduce
