// Helpers for tests of program runs: a CPU backend, graph building, and
// small device emitters installed through exec::runtime::ScopedEmitter.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <ggml.h>

#include "error.h"
#include "errors.h"
#include "exec/backend.h"
#include "exec/emit.h"
#include "exec/ggml.h"
#include "exec/program.h"
#include "exec/runtime.h"
#include "host/tensor.h"
#include "ir.h"

namespace quorvel::testing {

namespace rt = exec::runtime;
using exec::value::DeviceTensor;
using exec::value::Value;
using host::tensor::HostTensor;
using host::tensor::Shape;

inline exec::backend::Options cpu_options() {
  exec::backend::Options o;
  o.device = exec::backend::Device::Cpu;
  o.threads = 2;
  return o;
}

inline std::shared_ptr<exec::backend::Backend> cpu_backend(exec::backend::Options o = cpu_options()) {
  return exec::backend::Backend::make(o);
}

inline host::tensor::TensorPtr constant(HostTensor t) { return std::make_shared<const HostTensor>(std::move(t)); }

// 0, 1, 2, ... (plus base) in the given shape.
inline HostTensor iota_f32(const Shape& s, float base = 0) {
  std::vector<float> v(host::tensor::numel_of(s));
  std::iota(v.begin(), v.end(), base);
  return HostTensor::f32(v, s);
}

inline ir::ValueDesc desc(std::string name, ir::DType t = ir::DType::F32) {
  ir::ValueDesc d;
  d.name = std::move(name);
  d.dtype = t;
  return d;
}

inline ir::Node node(std::string_view op, std::string_view name, std::vector<std::string_view> in,
                     std::vector<std::string_view> out) {
  return ir::Node::make(op, name, in, out);
}

inline std::shared_ptr<exec::program::Program> compile(ir::Graph g, exec::backend::Options o = cpu_options()) {
  return exec::program::Program::compile("test", std::move(g), cpu_backend(o));
}

inline std::vector<exec::input::InputRef> owned(std::vector<HostTensor> ts) {
  std::vector<exec::input::InputRef> r;
  for (auto& t : ts) r.push_back(exec::input::InputRef::owned(std::move(t)));
  return r;
}

inline std::vector<float> f32s(const HostTensor& t) { return t.as_f32().to_vector(); }

// y = (x + x) + x
inline ir::Graph add_graph() {
  ir::Graph g;
  g.inputs = {desc("x")};
  g.outputs = {desc("y")};
  g.nodes = {node("Add", "n1", {"x", "x"}, {"a"}), node("Add", "n2", {"a", "x"}, {"y"})};
  return g;
}

// The outputs of one call and the statistics its "run" event reports.
struct RunResult {
  std::vector<HostTensor> out;
  rt::Run::Stats stats;
};

// Runs the program once as Program::run does (under the backend's run lock)
// and keeps the call's statistics.
inline RunResult run_with_stats(const exec::program::Program& p, std::vector<exec::input::InputRef> inputs) {
  return p.backend->run_lock.with([&] {
    rt::Run run(p);
    RunResult r;
    r.out = run.execute(std::move(inputs));
    r.stats = run.stats;
    return r;
  });
}

using NamedTensors = std::vector<std::pair<std::string, HostTensor>>;

// Runs `node` as a program of its own on the CPU backend: `inputs` become the
// graph inputs in order (handed over as borrowed views of their f32 storage
// when `borrowed`, as owned copies otherwise), `consts` initializers, and
// every node output a graph output of the element type in `outputs`.
inline RunResult run_one_node(const ir::Node& node, const NamedTensors& inputs, const NamedTensors& consts,
                              const std::vector<ir::DType>& outputs, bool borrowed = false) {
  ir::Graph g;
  g.name = "one_node";
  for (const auto& [name, t] : inputs) g.inputs.push_back(desc(name, t.dtype()));
  for (const auto& [name, t] : consts) g.initializers[name] = constant(t);
  for (std::size_t k = 0; k < node.outputs.size(); ++k)
    g.outputs.push_back(desc(node.outputs[k], k < outputs.size() ? outputs[k] : ir::DType(ir::DType::F32)));
  g.nodes = {node};
  const auto p = compile(std::move(g));
  std::vector<exec::input::InputRef> refs;
  for (const auto& [name, t] : inputs) {
    if (borrowed) refs.push_back(exec::input::InputRef::borrowed(t.shape, t.get_if<float>()->data(), t.nbytes()));
    else refs.push_back(exec::input::InputRef::owned(t));
  }
  return run_with_stats(*p, std::move(refs));
}

// Element type, shape and values (compared as f64) of `got` equal `want`'s.
inline void expect_same_tensor(const HostTensor& got, const HostTensor& want) {
  EXPECT_EQ(got.dtype(), want.dtype());
  EXPECT_EQ(got.shape, want.shape);
  EXPECT_EQ(got.as_f64().to_vector(), want.as_f64().to_vector());
}

// ---- test emitters ----

inline Value device(ggml_tensor* t, const Shape& shape) { return Value::device_of(exec::ggml::dev(t, shape)); }

// Element-wise sum of two inputs of the same shape.
inline std::vector<Value> emit_add(quorvel::exec::emit::Context& run, const ir::Node& node, const rt::Ins& in) {
  if (in.size() < 2 || !in[0] || !in[1]) throw error::Error::model("test add: missing input");
  const Shape s = in[0]->value.shape();
  if (s != in[1]->value.shape() || s.size() > 4) throw error::Error::unsupported("test add: shapes");
  const DeviceTensor a = run.dev_f32(*in[0]);
  const DeviceTensor b = run.dev_f32(*in[1]);
  exec::ggml::ensure_room(run.ctx());
  return {device(ggml_add(run.ctx(), a.tensor, b.tensor), s)};
}

inline std::vector<Value> emit_decline(quorvel::exec::emit::Context&, const ir::Node&, const rt::Ins&) {
  throw error::Error::unsupported("test decline");
}

inline std::vector<Value> emit_fail(quorvel::exec::emit::Context&, const ir::Node&, const rt::Ins&) {
  throw error::Error::shape("boom");
}

// A declining emitter on every route while alive: every node runs on the
// host whatever the emitters can do.
class DeclineAll {
 public:
  DeclineAll()
      : b_(rt::Route::Binary, &emit_decline),
        n_(rt::Route::Nn, &emit_decline),
        s_(rt::Route::Shape, &emit_decline),
        e_(rt::Route::Extra, &emit_decline),
        a_(rt::Route::Attention, &emit_decline),
        l_(rt::Route::Lstm, &emit_decline) {}

 private:
  rt::ScopedEmitter b_, n_, s_, e_, a_, l_;
};

// Reshape to the dimensions of input 1, read as a host parameter.
inline std::vector<Value> emit_reshape(quorvel::exec::emit::Context& run, const ir::Node&, const rt::Ins& in) {
  const auto shape_t = run.host_param(*in.at(1), "reshape shape");
  Shape dims;
  for (auto d : shape_t->as_i64()) dims.push_back(static_cast<std::size_t>(d));
  const DeviceTensor x = run.dev_f32(*in.at(0));
  return {Value::device_of(exec::ggml::reshape(run.ctx(), x, dims))};
}

}  // namespace quorvel::testing
