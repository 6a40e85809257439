/*
 * Moves tensors between the ONNX Runtime kernel context and the program at each compute call.
 * read_input_refs walks the inputs in order. It reads each one's element type and dimensions
 * through describe and checks the shape with graph::checked_shape. It then either borrows the data
 * pointer of a large f32 input of rank 1 or more, or copies the value with graph::read_value. On
 * the output side, output_buffer creates an output of a given shape and returns its data.
 * write_output fills that buffer, either by a raw copy of matching storage or through the tensor's
 * byte encoding.
 */
#include "ort/kernel.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <variant>

#include "error.h"
#include "logging.h"
#include "ort/api.h"
#include "ort/graph.h"

namespace quorvel::ort::kernel {

using error::Error;
using host::tensor::HostTensor;

namespace {

constexpr const char* kTarget = "quorvel::ort::kernel";

// Type and dimensions of one input; the information is released on every
// path.
struct Described {
  std::uint32_t onnx_type = 0;
  std::vector<std::int64_t> dims;
};

Described describe(const OrtValue* value) {
  OrtTensorTypeAndShapeInfo* info = nullptr;
  QV_ORT_CALL(GetTensorTypeAndShape, value, &info);
  // The guard is built before any further call, so a throw from the element-type or dimension
  // calls still releases info. Its destructor swallows exceptions because it may run while one
  // unwinds. It skips the release when the API table has no such function.
  struct Release {
    OrtTensorTypeAndShapeInfo* i;
    ~Release() {
      try {
        if (auto rel = api::api().ReleaseTensorTypeAndShapeInfo) rel(i);
      } catch (...) {
      }
    }
  } release{info};
  Described d;
  ONNXTensorElementDataType t = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  QV_ORT_CALL(GetTensorElementType, info, &t);
  // Kept as the raw number; the caller maps it with DType::from_onnx.
  d.onnx_type = static_cast<std::uint32_t>(t);
  std::size_t rank = 0;
  QV_ORT_CALL(GetDimensionsCount, info, &rank);
  d.dims.assign(rank, 0);
  // A rank-0 value (a scalar) has no dimensions to fetch, so GetDimensions is not called with an
  // empty buffer.
  if (rank != 0) QV_ORT_CALL(GetDimensions, info, d.dims.data(), rank);
  return d;
}

}  // namespace

std::vector<exec::input::InputRef> read_input_refs(const OrtKernelContext* ctx) {
  std::size_t n = 0;
  QV_ORT_CALL(KernelContext_GetInputCount, ctx, &n);
  std::vector<exec::input::InputRef> out;
  out.reserve(n);
  // Sums only the borrowed bytes, for the closing trace.
  std::uint64_t borrowed = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const OrtValue* value = nullptr;
    QV_ORT_CALL(KernelContext_GetInput, ctx, i, &value);
    if (value == nullptr) throw Error::model(fmt::format("kernel input {} is missing", i));
    const Described d = describe(value);
    const ir::DType dtype = ir::DType::from_onnx(d.onnx_type);
    std::size_t nbytes = 0;
    // nbytes comes back from the checked shape and decides borrowing. For example, f32 [256, 256]
    // is 65536 × 4 = 262144 bytes, which reaches BORROW_MIN_BYTES and is borrowed; [255, 256] is
    // copied.
    host::tensor::Shape shape = graph::checked_shape(d.dims, dtype, &nbytes);
    if (dtype == ir::DType::F32 && nbytes >= BORROW_MIN_BYTES && !shape.empty()) {
      void* data = nullptr;
      // GetTensorMutableData takes a non-const value, hence the cast; the pointer is handed on as
      // const float*.
      QV_ORT_CALL(GetTensorMutableData, const_cast<OrtValue*>(value), &data);
      if (data == nullptr) throw Error::internal(fmt::format("kernel input {} has no data", i));
      borrowed += nbytes;
      QV_TRACE(kTarget, "kernel input borrowed", {"index", i}, {"shape", host::tensor::shape_text(shape)},
               {"nbytes", nbytes});
      out.push_back(exec::input::InputRef::borrowed(std::move(shape), static_cast<const float*>(data), nbytes));
    } else {
      // Every other case (other dtypes, small or rank-0 f32) is copied.
      HostTensor t = graph::read_value(value);
      QV_TRACE(kTarget, "kernel input copied", {"index", i}, {"tensor", t.brief()});
      out.push_back(exec::input::InputRef::owned(std::move(t)));
    }
  }
  QV_TRACE(kTarget, "kernel inputs", {"n", n}, {"borrowed", logging::bytes(borrowed)});
  return out;
}

std::size_t output_count(const OrtKernelContext* ctx) {
  std::size_t n = 0;
  QV_ORT_CALL(KernelContext_GetOutputCount, ctx, &n);
  return n;
}

void* output_buffer(OrtKernelContext* ctx, std::size_t index, const host::tensor::Shape& shape) {
  std::vector<std::int64_t> dims;
  dims.reserve(shape.size());
  // Shape holds size_t dimensions but ONNX Runtime takes int64, so any dimension above INT64_MAX
  // is refused before the output is created.
  for (std::size_t d : shape) {
    if (d > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max()))
      throw Error::shape(fmt::format("output {} dimension {} too large", index, d));
    dims.push_back(static_cast<std::int64_t>(d));
  }
  OrtValue* value = nullptr;
  QV_ORT_CALL(KernelContext_GetOutput, ctx, index, dims.data(), dims.size(), &value);
  if (value == nullptr) throw Error::internal(fmt::format("onnxruntime gave no output {}", index));
  // The output exists with its shape even when empty. For a zero-element shape such as [3, 0],
  // null is returned without asking for data.
  if (host::tensor::numel_of(shape) == 0) return nullptr;
  void* data = nullptr;
  QV_ORT_CALL(GetTensorMutableData, value, &data);
  if (data == nullptr) throw Error::internal(fmt::format("output {} has no data", index));
  return data;
}

void write_output(OrtKernelContext* ctx, std::size_t index, const HostTensor& tensor, ir::DType dtype) {
  void* data = output_buffer(ctx, index, tensor.shape);
  const std::size_t n = tensor.numel();
  // With no elements, data is null and nothing is written; only the trace runs.
  if (n != 0) {
    // Storage already in the declared encoding is copied as it is; anything
    // else goes through the byte encoding.
    bool copied = false;
    std::visit(
        [&](const auto& v) {
          using E = typename std::decay_t<decltype(v)>::value_type;
          // A direct copy happens only when the stored dtype is the declared one, the declared
          // type is not F16 and the storage element width equals dtype.size(). For example, F32
          // storage declared F32 copies n × 4 bytes, while F16 always takes the encoding path.
          if (tensor.dtype() != dtype || dtype == ir::DType::F16 || sizeof(E) != dtype.size()) return;
          // The storage length must equal numel, else memcpy would read past or short of it.
          if (v.size() != n)
            throw Error::internal(fmt::format("output {} holds {} values for {} elements", index, v.size(), n));
          std::memcpy(data, v.data(), n * sizeof(E));
          copied = true;
        },
        tensor.data);
    if (!copied) {
      const std::vector<std::uint8_t> bytes = tensor.to_bytes(dtype);
      // Guards the memcpy so that exactly n elements of dtype are written.
      if (bytes.size() != n * dtype.size())
        throw Error::internal(fmt::format("output {} encodes to {} bytes for {} elements", index, bytes.size(), n));
      std::memcpy(data, bytes.data(), bytes.size());
    }
  }
  QV_TRACE(kTarget, "kernel output", {"index", index}, {"tensor", tensor.brief()}, {"dtype", dtype.name()});
}

}  // namespace quorvel::ort::kernel
