// What a device emitter sees of the compute call: one narrow context with
// the call's ggml context, the operand services (device operands, uploads,
// host parameters, resident weights), the options and backend placement,
// and the room left in the call's context and graph.
//
// An emitter that needs more than a handful of tensors asks for them first
// with `Context::reserve`; when the call's context or graph lacks the room,
// the run flushes the pending stretch and calls the emitter once more, or,
// with nothing to flush, the node declines and runs on the host. A full
// context met inside a helper (ggml::ContextFull) is handled the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "error.h"
#include "exec/runtime.h"
#include "exec/value.h"
#include "host/tensor.h"
#include "ir.h"

struct ggml_backend;
struct ggml_context;
struct ggml_tensor;

namespace quorvel::exec::backend {
struct Options;
}

namespace quorvel::exec::emit {

using host::tensor::HostTensor;
using host::tensor::Shape;
using host::tensor::TensorPtr;
using runtime::In;
using runtime::Ins;
using value::DeviceTensor;

// Tensors and graph nodes every device node may count on: the run flushes
// before a node when the stretch has less room than this left.
inline constexpr std::size_t DEFAULT_ROOM = runtime::EMIT_RESERVE;

// The unsupported error "device graph full: {} more tensors needed, {} left"
// raised by `Context::reserve`.
class NoRoom : public error::Error {
 public:
  NoRoom(std::size_t wanted, std::size_t left);
};

class Context {
 public:
  explicit Context(runtime::Run& run) noexcept : run_(run) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // The call's ggml context: every tensor and operation of the node goes here.
  ggml_context* ctx() const noexcept;

  // ---- operands ----

  // The input as an f32 device tensor (a device value, a resident weight in
  // its stored type, this call's cached upload, a sticky entry or a new
  // upload).
  DeviceTensor dev_f32(const In& input);
  // The host tensor of a host or staged input; internal error "{}: parameter
  // '{}' is on the device" otherwise.
  TensorPtr host_param(const In& input, std::string_view what) const;
  // New leaves filled at the next flush (never cached): integer data as i32,
  // float and bool data as f32; bytes of a given type; a one-element f32.
  DeviceTensor upload(const HostTensor& t, std::string_view name);
  DeviceTensor upload_raw(ir::DType dtype, const Shape& shape, std::vector<std::uint8_t> bytes,
                          std::string_view name);
  DeviceTensor scalar(float v);
  // The program's resident weight of that constant name.
  std::optional<DeviceTensor> weight(std::string_view name) const;

  // ---- options and placement ----

  const backend::Options& options() const noexcept;
  // A GPU backend was initialised.
  bool gpu() const noexcept;
  // The program computes on the CPU backend (where custom CPU kernels run
  // without leaving the device).
  bool on_cpu() const noexcept;
  ggml_backend* cpu_backend() const noexcept;
  // The program's device holds an f32 tensor of this shape in one buffer.
  bool holds_f32(const Shape& shape) const;
  // Computes this one operation on `backend` (one of the backend's own) when
  // the scheduler places the graph; the rest is placed as usual. Internal
  // error "pin to a backend outside the scheduler" for a foreign backend.
  void pin(ggml_tensor* t, ggml_backend* backend);

  // ---- room ----

  // Tensors (and so graph nodes) the call's context and graph still take
  // before the next flush.
  std::size_t room() const noexcept;
  // Room for `n` more tensors and nodes, or NoRoom: the run then flushes
  // and calls the emitter again, or declines the node when a fresh graph
  // cannot hold it either. Ask before building anything.
  void reserve(std::size_t n) const;

 private:
  runtime::Run& run_;
};

// Input `i`, or the model error "{}: missing input {}".
const In& need(const ir::Node& node, const Ins& inputs, std::size_t i);
// Input `i` when present.
bool present(const Ins& inputs, std::size_t i) noexcept;

}  // namespace quorvel::exec::emit
