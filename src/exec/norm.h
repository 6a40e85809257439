// Normalisations on device tensors: soft-max over one axis and layer
// normalisation over the trailing axes.
#pragma once

#include <cstddef>
#include <optional>

#include "exec/value.h"

struct ggml_context;

namespace quorvel::exec::norm {

using value::DeviceTensor;

// Soft-max over a normalised axis (rank 0 to 4).
DeviceTensor softmax(ggml_context* ctx, const DeviceTensor& x, std::size_t axis);

// Layer normalisation over the axes from `axis` to the last, times the scale
// plus the optional bias (both of as many elements as those axes hold).
// Shape error "layernorm scale size"; unsupported "LayerNormalization epsilon
// {}" for a negative or NaN epsilon (ggml would stop the process).
DeviceTensor layer_norm(ggml_context* ctx, const DeviceTensor& x, const DeviceTensor& scale,
                        const std::optional<DeviceTensor>& bias, std::size_t axis, float epsilon);

}  // namespace quorvel::exec::norm
