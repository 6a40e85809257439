// Where the graph outputs of a program run go. The plug-in boundary hands
// ONNX Runtime's output buffers to the run through a Sink, so that a device
// result is read straight into the buffer ONNX Runtime owns and a host
// result is written once, without a further copy held by the run.
#pragma once

#include <cstddef>

#include "host/tensor.h"
#include "ir.h"

namespace quorvel::exec::output {

class Sink {
 public:
  virtual ~Sink() = default;
  // Creates graph output `index` with `shape` and its declared element type
  // `dtype` and returns its writable buffer (null for no element). Throws
  // error::Error when the buffer cannot be had.
  virtual void* buffer(std::size_t index, const host::tensor::Shape& shape, ir::DType dtype) = 0;
  // Writes graph output `index` from a host tensor, converted to `dtype`.
  virtual void write(std::size_t index, host::tensor::HostTensor&& tensor, ir::DType dtype) = 0;
};

}  // namespace quorvel::exec::output
