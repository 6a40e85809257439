// Matrix products on device tensors: the batched ggml product with
// broadcasting, the ONNX MatMul and the Gemm core, for every emitter that
// multiplies (MatMul, Gemm, convolutions, LSTM gates, attention).
//
// Every product goes through one ggml_mul_mat at f32 accumulation precision.
// A resident weight kept in f16 or Q8_0 (the pre-transposed second operand of
// a MatMul or Gemm) is the left ggml operand, used as stored.
#pragma once

#include <optional>

#include "exec/value.h"

struct ggml_context;

namespace quorvel::exec::emit {
class Context;
}

namespace quorvel::exec::matmul {

using value::DeviceTensor;

// For a = [batch_a..., P, K] and b = [batch_b..., Q, K] (ranks 2 to 4): the
// [batch..., Q, P] tensor with element [..., q, p] = sum over k of
// b[..., q, k] a[..., p, k], batch being the broadcast of both batches.
// b must be f32; a may be a contiguous f16 or Q8_0 weight that needs no
// repeat. Shape errors "matmul inner dims {} vs {}" and "cannot broadcast {}
// with {}"; unsupported for what ggml cannot multiply.
DeviceTensor mul_mat(ggml_context* ctx, const DeviceTensor& a, const DeviceTensor& b);

// A view with the last two axes exchanged (rank 2 or more).
DeviceTensor transpose_last2(ggml_context* ctx, const DeviceTensor& t);

// ONNX MatMul x @ w for operands of rank 2 to 4: w as stored, or, when
// `w_transposed`, holding [..., N, K] (its last two axes exchanged).
DeviceTensor matmul(ggml_context* ctx, const DeviceTensor& x, const DeviceTensor& w, bool w_transposed);

// Gemm: alpha * A' B' + beta * C for 2-D A and B, A' = A^T when `trans_a`,
// B' = B^T when `trans_b`, C broadcast to the product's shape. A factor
// within 1e-7 of 1 is left out (NaN is applied). Shape error "cannot
// broadcast {} with {}" for a C that does not broadcast.
DeviceTensor gemm(emit::Context& c, const DeviceTensor& a, const DeviceTensor& b, bool trans_a, bool trans_b,
                  float alpha, const std::optional<DeviceTensor>& bias, float beta);

}  // namespace quorvel::exec::matmul
