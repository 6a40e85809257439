// Tensors across the boundary at each compute call: the kernel context's
// inputs as program inputs (large f32 inputs borrowed in place, the rest
// copied), and the program's outputs written into ONNX Runtime's outputs.
#pragma once

#include <cstddef>
#include <vector>

#include <onnxruntime_c_api.h>

#include "exec/input.h"
#include "host/tensor.h"
#include "ir.h"

namespace quorvel::ort::kernel {

// f32 inputs of at least this many bytes and rank 1 or more are borrowed.
inline constexpr std::size_t BORROW_MIN_BYTES = 262144;

// One entry per kernel input, in order. A missing input, a negative
// dimension or a size that overflows is an error. Throws error::Error.
std::vector<exec::input::InputRef> read_input_refs(const OrtKernelContext* ctx);

std::size_t output_count(const OrtKernelContext* ctx);

// Creates output `index` with the tensor's shape and fills it with the
// tensor's values in `dtype`.
void write_output(OrtKernelContext* ctx, std::size_t index, const host::tensor::HostTensor& tensor, ir::DType dtype);

// Creates output `index` with `shape` and returns its writable data (null
// when it has no element), for a result read straight into it.
void* output_buffer(OrtKernelContext* ctx, std::size_t index, const host::tensor::Shape& shape);

}  // namespace quorvel::ort::kernel
