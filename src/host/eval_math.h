// Host evaluator family: element-wise arithmetic, comparisons, logical and
// unary functions, Clip, the reductions and Softmax over host tensors.
//
// Float math runs in the element type's precision (f32, and f16 held as
// f32; f64 in double); integer arithmetic in signed 64-bit with wrap-around
// (integer division by zero gives 0), and so do Neg, Abs and Relu of
// integers; the mean of integers is exact, truncated toward zero. Two
// integer operands compare as integers, any other pair in 64-bit float.
// Pow gives the base's element type. Max, Min and their reductions ignore
// NaN; every comparison with NaN is false.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "host/eval.h"

namespace quorvel::host::eval_math {

using eval::Inputs;
using eval::Outputs;
using tensor::HostTensor;

// Evaluates one node of this family; throws error::Error.
Outputs eval(const ir::Node& node, Inputs inputs);

// Element type of a two-operand result: the common type when both agree,
// else f32 when either holds float data, else i64.
ir::DType result_dtype(const HostTensor& a, const HostTensor& b);

// A op B with broadcasting; `op` is one of "Add", "Sub", "Mul", "Div", "Pow",
// "Max", "Min". Throws the broadcast shape error.
HostTensor binary(std::string_view op, const HostTensor& a, const HostTensor& b);

// Bool tensor of the broadcast shape; `op` is one of "Greater",
// "GreaterOrEqual", "Less", "LessOrEqual", "Equal", "And", "Or".
HostTensor compare(std::string_view op, const HostTensor& a, const HostTensor& b);

// One of the sixteen unary functions over X ("host unary {}" otherwise);
// `alpha` is used by Elu only.
HostTensor unary(std::string_view op, const HostTensor& x, float alpha);

// ReduceSum, ReduceMean, ReduceProd, ReduceMax or ReduceMin. `axes` absent
// or empty reduces every axis without `noop_with_empty_axes`, and returns X
// unchanged with it.
HostTensor reduce(std::string_view op, const HostTensor& x, std::optional<std::span<const std::int64_t>> axes,
                  bool keepdims, bool noop_with_empty_axes);

// Soft-max over the normalised `axis` (below X's rank), in X's precision.
HostTensor softmax(const HostTensor& x, std::size_t axis);

}  // namespace quorvel::host::eval_math
