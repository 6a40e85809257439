// Normalisations on device tensors: soft-max over one axis, layer
// normalisation over the trailing axes and the row normalisation they and
// instance normalisation share.
//
// `exact_rows` asks for forms that hold on every ggml backend: ggml's CPU
// norm takes the mean first and the variance of the centred values, and its
// soft-max subtracts the row's true maximum, but its Vulkan norm takes the
// variance as E[x^2] - mean^2 in f32 (which cancels to nothing or below zero
// for rows whose mean is large against their spread, and gives NaN where
// the squares overflow) and its soft-max over rows longer than
// reduce::DEVICE_ROW_CHUNK misses the maximum of most of the row's chunks
// (exp overflows). With `exact_rows` the norm is written out (centred
// twice, then divided by the root of the mean square) and soft-max rows
// longer than that are computed as exp(x - max) / sum, their sums and
// maxima taken in chunks of that length (exec/reduce.h), not by ggml's
// soft-max; without it (the CPU backend) the single ggml operation is
// used.
#pragma once

#include <cstddef>
#include <optional>

#include "exec/value.h"

struct ggml_context;
struct ggml_tensor;

namespace quorvel::exec::norm {

using value::DeviceTensor;

// Soft-max over a normalised axis (rank 0 to 4).
DeviceTensor softmax(ggml_context* ctx, const DeviceTensor& x, std::size_t axis, bool exact_rows);

// ggml_soft_max_ext(x, mask, scale, 0) over ggml dimension 0 of a
// contiguous f32 tensor; `mask` (f32, or null) broadcasts over x.
ggml_tensor* softmax_ext(ggml_context* ctx, ggml_tensor* x, ggml_tensor* mask, float scale, bool exact_rows);

// ggml_norm(x, epsilon) over ggml dimension 0 of a contiguous f32 tensor:
// each row shifted to mean 0 and divided by sqrt(variance + epsilon).
ggml_tensor* norm_rows(ggml_context* ctx, ggml_tensor* x, float epsilon, bool exact_rows);

// Layer normalisation over the axes from `axis` to the last, times the scale
// plus the optional bias (both of as many elements as those axes hold).
// Shape error "layernorm scale size"; unsupported "LayerNormalization epsilon
// {}" for a negative or NaN epsilon (ggml would stop the process).
DeviceTensor layer_norm(ggml_context* ctx, const DeviceTensor& x, const DeviceTensor& scale,
                        const std::optional<DeviceTensor>& bias, std::size_t axis, float epsilon, bool exact_rows);

}  // namespace quorvel::exec::norm
