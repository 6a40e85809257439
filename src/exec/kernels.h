// Custom CPU kernels of the device lowering (ggml custom operations run on
// the CPU backend's threads, each thread taking a contiguous range of rows):
// an exact element pick, an exact clip, relu and leaky relu that keep NaN, a
// one-pass erf and an im2col for 1-D convolutions.
//
// ggml's arithmetic cannot select without touching the branch not taken
// (0 * Inf is NaN) and its clamp turns NaN into the upper bound; `select`
// and `clip` pick values instead. They compute on the CPU, so callers on
// another backend either accept the copies to and from it (select, clip) or
// use a ggml formulation (erf, im2col; see `emit::Context::on_cpu`).
#pragma once

#include <cstdint>

#include "exec/value.h"
#include "host/tensor.h"

struct ggml_context;
struct ggml_tensor;

namespace quorvel::exec::emit {
class Context;
}

namespace quorvel::exec::kernels {

using host::tensor::Shape;
using value::DeviceTensor;

// out = c != 0 ? x : y element by element, never arithmetic on the value not
// chosen. c, x and y are f32 with each ggml extent 1 or the output's
// (broadcast); otherwise the unsupported error "Where operand {} does not
// broadcast to {} on device".
DeviceTensor select(ggml_context* ctx, const DeviceTensor& c, const DeviceTensor& x, const DeviceTensor& y,
                    const Shape& out);

// Clip of an f32 device tensor to [lo, hi] exactly as the host does it
// (compared in double, NaN kept). The bounds must be ordered and not NaN.
// Uploads the four f32 bounds as "clip_bounds".
DeviceTensor clip(emit::Context& c, const DeviceTensor& x, double lo, double hi);

// erf(x) of an f32 tensor (Abramowitz and Stegun 7.1.26, absolute error below
// 1.5e-7; erf(+-0) = +-0, erf(+-inf) = +-1, erf(NaN) = NaN). CPU backend
// only.
DeviceTensor erf(ggml_context* ctx, const DeviceTensor& x);

// GELU of a f32 tensor, (x / 2) (1 + erf(x / sqrt 2)) with the erf above.
// CPU backend only.
DeviceTensor gelu_erf(ggml_context* ctx, const DeviceTensor& x);

// max(x, 0) of an f32 tensor with NaN kept as NaN. CPU backend only.
DeviceTensor relu(ggml_context* ctx, const DeviceTensor& x);

// x >= 0 ? x : alpha * x of an f32 tensor, NaN kept as NaN and -0 as -0.
// CPU backend only.
DeviceTensor leaky_relu(ggml_context* ctx, const DeviceTensor& x, float alpha);

// The im2col columns of a 1-D convolution: ggml extents [C*K, L_out, N],
// channel-major, tap-minor, zeros outside the padded input, from x, ggml
// [L, C, N] f32 with dense rows, and params, i32 [stride, dilation,
// pad_begin]. CPU backend only; ggml's im2col is the same layout elsewhere.
ggml_tensor* im2col(ggml_context* ctx, ggml_tensor* x, ggml_tensor* params, std::int64_t ck, std::int64_t out_len,
                    std::int64_t n);

// Running sums along the middle axis of x, a contiguous f32 tensor viewed as
// ggml [inner, n, outer]: the result (same extents) holds at t the sum of
// x's slices 0..t, added in order. CPU backend only.
ggml_tensor* cumsum_middle(ggml_context* ctx, ggml_tensor* x, std::int64_t inner, std::int64_t n, std::int64_t outer);

}  // namespace quorvel::exec::kernels
