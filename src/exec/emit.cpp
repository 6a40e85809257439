/*
 * Gives emitters a narrow view of the call, and nearly every `Context` method forwards to the
 * `Run` or to its program's backend. `reserve` compares the room left with the request and throws
 * `NoRoom`, which the run answers by flushing or declining the node. `need` and `present` read
 * optional node inputs by index.
 */
#include "exec/emit.h"

#include <algorithm>

#include <fmt/format.h>

#include "exec/backend.h"
#include "exec/ggml.h"
#include "exec/program.h"

namespace quorvel::exec::emit {

using error::Error;

NoRoom::NoRoom(std::size_t wanted, std::size_t left)
    : Error(Kind::Unsupported, fmt::format("device graph full: {} more tensors needed, {} left", wanted, left)) {}

ggml_context* Context::ctx() const noexcept { return run_.ctx; }

DeviceTensor Context::dev_f32(const In& input) { return run_.dev_f32(input); }

TensorPtr Context::host_param(const In& input, std::string_view what) const { return run_.host_param(input, what); }

DeviceTensor Context::upload(const HostTensor& t, std::string_view name) { return run_.upload(t, name); }

DeviceTensor Context::upload_raw(ir::DType dtype, const Shape& shape, std::vector<std::uint8_t> bytes,
                                 std::string_view name) {
  return run_.upload_raw(dtype, shape, std::move(bytes), name);
}

DeviceTensor Context::scalar(float v) { return run_.scalar(v); }

std::optional<DeviceTensor> Context::weight(std::string_view name) const { return run_.weight(name); }

const backend::Options& Context::options() const noexcept { return run_.program.backend->options; }

bool Context::gpu() const noexcept { return run_.program.backend->has_gpu; }

// The program computes on the CPU when its device pointer is the backend's CPU backend, the last
// of the scheduler list.
bool Context::on_cpu() const noexcept { return run_.program.device == run_.program.backend->cpu(); }

ggml_backend* Context::cpu_backend() const noexcept { return run_.program.backend->cpu(); }

bool Context::holds_f32(const Shape& shape) const { return backend::holds_f32(run_.program.device, shape); }

void Context::pin(ggml_tensor* t, ggml_backend* backend) {
  const auto& list = run_.program.backend->backends;
  // The backend is matched by pointer against the scheduler's list. A null tensor or a backend
  // outside that list is rejected before the pin is recorded in `run_.pins`.
  const bool known = std::any_of(list.begin(), list.end(), [&](const auto& b) { return b.get() == backend; });
  if (t == nullptr || !known)
    throw Error::internal("pin to a backend outside the scheduler");
  run_.pins.push_back(runtime::Pin{t, backend});
}

std::size_t Context::room() const noexcept { return run_.room(); }

void Context::reserve(std::size_t n) const {
  const std::size_t left = room();
  // With 10 left, asking for 12 throws "12 more tensors needed, 10 left". Asking for exactly 10
  // passes.
  if (left < n) throw NoRoom(n, left);
}

// An index past the end, or an empty optional, counts as absent.
bool present(const Ins& inputs, std::size_t i) noexcept { return i < inputs.size() && inputs[i].has_value(); }

const In& need(const ir::Node& node, const Ins& inputs, std::size_t i) {
  if (!present(inputs, i)) throw Error::model(fmt::format("{}: missing input {}", node.text(), i));
  return *inputs[i];
}

}  // namespace quorvel::exec::emit
