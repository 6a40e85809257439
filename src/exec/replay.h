// A device graph kept from one compute call for the next calls with the same
// input shapes. A call whose inputs are all f32 and uploaded as device
// leafs, and whose nodes all run on the single-backend CPU graph allocator
// with one flush at the end (no host node, fallback, control flow, random
// generator or sticky input), leaves its graph built and allocated; the next
// call with the same input shapes sets the inputs, computes that graph and
// reads the outputs, without building or allocating anything. Only the
// holder of the backend's run lock touches it; any other flush of the
// program drops it first, since that flush may move the allocator's memory
// under it.
//
// Small f32 inputs are copied to the host and normally stay there (staged)
// until a device node needs them, since a host node or a host parameter may
// read them. Once a call has shown that the program runs every node on the
// device, the next calls upload them as leafs right away and may record;
// should such a call then need them on the host after all (an early flush,
// a host node), the program goes back to staging them, for good.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <ggml-cpp.h>

#include "exec/ggml.h"
#include "exec/input.h"
#include "host/tensor.h"

struct ggml_cgraph;
struct ggml_tensor;

namespace quorvel::exec::replay {

struct Recorded {
  // A graph input copied from the caller's buffer (or its host copy) into
  // its leaf.
  struct Input {
    std::size_t index = 0;
    ggml_tensor* leaf = nullptr;
  };
  // A leaf whose bytes came from the program's constants.
  struct Constant {
    ggml_tensor* leaf = nullptr;
    std::vector<std::uint8_t> bytes;
  };
  // A value the flush read back, in the flush's order.
  struct Output {
    std::string name;
    ggml_tensor* tensor = nullptr;
    host::tensor::Shape shape;
    std::optional<std::size_t> direct;  // graph output index written straight into the sink
    // Computed into memory placed at every call (the caller's buffer, or a
    // scratch buffer when that one does not suit): the tensor holds no
    // memory between calls.
    bool external = false;
  };

  // The key: the shape of each graph input (all f32), whether it was
  // borrowed, and whether the outputs go to a sink.
  std::vector<host::tensor::Shape> shapes;
  std::vector<bool> borrowed;
  bool sink = false;

  ggml::Context ctx;
  ggml_cgraph* graph = nullptr;
  std::vector<Input> inputs;
  std::vector<Constant> constants;
  std::vector<Output> outputs;
  // Statistics of the recorded call, repeated in the "run" event.
  std::uint64_t device_ops = 0;
  std::uint64_t ggml_nodes = 0;

  // True when these inputs (and sink use) are the recorded call's.
  bool matches(const std::vector<input::InputRef>& in, bool with_sink) const;
  // The f32 elements of input `index` of a matching call.
  static const float* data(const input::InputRef& in) noexcept;
  static std::size_t nbytes(const input::InputRef& in) noexcept;
};

// What a program keeps across calls.
struct State {
  std::unique_ptr<Recorded> recorded;
  // Upload small f32 inputs as device leafs at once (see above).
  bool inputs_on_device = false;
  // A call with inputs so uploaded needed them on the host: stage them again.
  bool refused = false;
};

}  // namespace quorvel::exec::replay
