// Neural-network operators on the host: MatMul, Gemm, LayerNormalization,
// FusedAttention and the 1-D Conv and ConvTranspose, computed in f32 (f64
// operands in double; MatMul and Gemm of integers exactly, in the integer
// type).
// `ConvAttrs` is the convolution attribute validator that the device lowering
// shares, so host and device accept and refuse the same nodes alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "host/eval.h"

namespace quorvel::host::eval_nn {

using eval::Inputs;
using eval::Outputs;
using tensor::HostTensor;
using tensor::Shape;

// Evaluates one MatMul, Gemm, LayerNormalization, FusedAttention, Conv or
// ConvTranspose node; returns one f32 tensor. Throws error::Error.
Outputs eval(const ir::Node& node, Inputs inputs);

// numpy-style matrix product with broadcast batch dimensions; 1-D operands are
// promoted ([K] on the left as [1, K], on the right as [K, 1]) and the promoted
// axis is dropped again. Exact zeros of `a` skip their term. f32 result (f64
// for f64 operands; two integer operands give their type, i64 when they
// differ, with wrapping arithmetic).
HostTensor matmul(const HostTensor& a, const HostTensor& b);

// Layer normalisation over the axes from `axis` (0..rank) to the last, the
// normalised shape. `scale` and `bias` (may be null) hold as many elements as
// that shape, read flat whatever their shapes, or broadcast over it
// (`broadcast_over`); a longer bias has its first elements read. f32 result of
// X's shape.
HostTensor layer_norm(const HostTensor& x, const HostTensor& scale, const HostTensor* bias, std::size_t axis,
                      float epsilon);

// The shape `p` under the rank of the normalised shape `ns` (leading 1s
// added or dropped) when it broadcasts over `ns` without changing it, as a
// layer normalisation's Scale and B do; nothing otherwise.
std::optional<Shape> broadcast_over(const Shape& p, const Shape& ns);

// False for a Conv or ConvTranspose whose attributes alone make
// `ConvAttrs::from_node` refuse it: strides or dilations of other than one
// entry, pads of other than two, an auto_pad other than "NOTSET", or an
// output_shape. True for every other operator.
bool attrs_supported(const ir::Node& node);

// Validated attributes of a 1-D Conv or ConvTranspose node.
// After `from_node`: stride >= 1, dilation >= 1, group >= 1,
// output_padding < max(stride, dilation); pads are non-negative.
struct ConvAttrs {
  std::uint64_t output_padding = 0;
  std::uint64_t stride = 1;
  std::uint64_t pad_begin = 0;
  std::uint64_t pad_end = 0;
  std::uint64_t dilation = 1;
  std::uint64_t group = 1;

  // Reads "strides", "pads", "dilations", "auto_pad", "output_padding",
  // "output_shape" and "group"; throws error::Error.
  static ConvAttrs from_node(const ir::Node& node);

  // Conv output length for input length `len` and kernel length `k`. Throws a
  // shape error when k is 0 or the dilated kernel is longer than the padded
  // input.
  std::uint64_t conv_length(std::uint64_t len, std::uint64_t k) const;
  // ConvTranspose output length for input length `len` and kernel length `k`.
  // Throws a shape error on overflow and when the pads crop every placed
  // position (an output length of 0 or less); an input that places nothing
  // gives 0.
  std::uint64_t conv_transpose_length(std::uint64_t len, std::uint64_t k) const;
};

// ONNX Conv over X [N, C, L] and W [M, C/group, K]; bias (may be null) holds
// at least M values. Result [N, M, Lout], f32.
HostTensor conv1d(const HostTensor& x, const HostTensor& w, const HostTensor* bias, const ConvAttrs& attrs);

// ONNX ConvTranspose over X [N, C, L] and W [C, M/group, K]; bias (may be
// null) holds at least M values. Result [N, M, Lout], f32 (f64 for f64
// operands).
HostTensor conv_transpose1d(const HostTensor& x, const HostTensor& w, const HostTensor* bias,
                            const ConvAttrs& attrs);

}  // namespace quorvel::host::eval_nn
