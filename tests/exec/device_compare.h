// Helpers for the emitter tests: one-node programs run through the device
// lowering and compared with the host evaluator, the run statistics of the
// call, and a re-run of a test selection under the other CPU build of ggml.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <ggml-backend.h>

#include "error.h"
#include "exec/backend.h"
#include "capture.h"
#include "child.h"
#include "exec/program.h"
#include "ggml/cpu_variant.h"
#include "host/eval.h"
#include "host/tensor.h"
#include "ir.h"
#include "exec/run_support.h"


namespace quorvel::testing {

using host::tensor::HostTensor;
using host::tensor::Shape;

// ---- data ----

// Deterministic values uniform in [lo, hi).
inline HostTensor uniform(const Shape& shape, float lo, float hi, std::uint64_t seed) {
  std::vector<float> v(host::tensor::numel_of(shape));
  std::uint64_t s = seed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull;
  for (float& x : v) {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    const double u = static_cast<double>((s * 0x2545F4914F6CDD1Dull) >> 11) / 9007199254740992.0;
    x = lo + static_cast<float>(u) * (hi - lo);
  }
  return HostTensor::f32(std::move(v), shape);
}

// ---- one-node programs ----

struct Named {
  std::string name;
  HostTensor value;
};

// A graph around one node: `inputs` become graph inputs (in order), `consts`
// initializers; the node's first output is the graph output.
inline ir::Graph one_node_graph(const ir::Node& node, const std::vector<Named>& inputs,
                                const std::vector<Named>& consts = {}) {
  ir::Graph g;
  g.name = "g";
  for (const auto& in : inputs) {
    ir::ValueDesc d;
    d.name = in.name;
    d.dtype = in.value.dtype();
    g.inputs.push_back(d);
  }
  for (const auto& c : consts) g.initializers[c.name] = constant(c.value);
  ir::ValueDesc out;
  out.name = node.outputs.at(0);
  g.outputs.push_back(out);
  g.nodes.push_back(node);
  return g;
}

inline exec::backend::Options device_options(exec::backend::WeightPrecision w = exec::backend::WeightPrecision::F32) {
  exec::backend::Options o;
  o.device = exec::backend::Device::Cpu;
  o.threads = 2;
  o.weights = w;
  o.sticky = false;
  return o;
}

// The result of one program run and what the run reported.
struct DeviceRun {
  HostTensor out;
  std::uint64_t device_ops = 0;
  std::uint64_t fallbacks = 0;
  std::vector<std::string> declines;  // the `msg` of every decline
};

// Compiles and runs the graph once; throws error::Error. The run's events go
// to `outer` when given (a capture replaces the one before it).
inline DeviceRun run_graph(ir::Graph g, const std::vector<Named>& inputs, const exec::backend::Options& o,
                           Events* outer = nullptr) {
  const auto program = exec::program::Program::compile("test", std::move(g), exec::backend::Backend::make(o));
  std::vector<exec::input::InputRef> refs;
  for (const auto& in : inputs) refs.push_back(exec::input::InputRef::owned(in.value));
  std::optional<Events> own;
  if (outer == nullptr) own.emplace();
  Events& ev = outer != nullptr ? *outer : *own;
  auto [outs, stats] = run_with_stats(*program, std::move(refs));
  DeviceRun r;
  r.out = std::move(outs.at(0));
  r.device_ops = stats.device_ops;
  r.fallbacks = stats.fallbacks;
  for (const auto* rec : ev.with("device emitter declined, using host")) {
    const auto* f = rec->field("msg");
    r.declines.push_back(f == nullptr ? "" : f->value);
  }
  return r;
}

// The host evaluator's result for the node over the same values.
inline HostTensor run_host(const ir::Node& node, const std::vector<Named>& inputs, const std::vector<Named>& consts) {
  std::vector<const HostTensor*> ptrs;
  for (const auto& name : node.inputs) {
    const HostTensor* p = nullptr;
    for (const auto& v : inputs)
      if (v.name == name) p = &v.value;
    for (const auto& v : consts)
      if (v.name == name) p = &v.value;
    ptrs.push_back(p);
  }
  return host::eval::eval(node, ptrs).at(0);
}

// Largest |a - b| over the elements; NaN in exactly one of them counts as
// infinite, NaN in both as 0, equal infinities as 0. Shapes must agree.
inline double max_abs_diff(const HostTensor& a, const HostTensor& b) {
  EXPECT_EQ(a.shape, b.shape);
  if (a.shape != b.shape) return INFINITY;
  const auto av = a.as_f32();
  const auto bv = b.as_f32();
  double worst = 0.0;
  for (std::size_t i = 0; i < av.size(); ++i) {
    const double x = av[i], y = bv[i];
    if (std::isnan(x) || std::isnan(y)) {
      if (std::isnan(x) != std::isnan(y)) return INFINITY;
      continue;
    }
    if (x == y) continue;
    worst = std::max(worst, std::fabs(x - y));
  }
  return worst;
}

// Runs `node` as a one-node graph with the device emitters: it must decline
// with `msg`, fall back once, and give exactly the host's result.
inline void expect_declined(const ir::Node& node, const std::vector<Named>& inputs, const std::vector<Named>& consts,
                            const std::string& msg) {
  const HostTensor want = run_host(node, inputs, consts);
  const DeviceRun r = run_graph(one_node_graph(node, inputs, consts), inputs, device_options());
  EXPECT_EQ(r.device_ops, 0u);
  EXPECT_EQ(r.fallbacks, 1u);
  ASSERT_EQ(r.declines.size(), 1u);
  EXPECT_EQ(r.declines[0], msg);
  EXPECT_EQ(max_abs_diff(r.out, want), 0.0);
}

inline double max_abs(const HostTensor& a) {
  double m = 0.0;
  for (float v : a.as_f32())
    if (std::isfinite(v)) m = std::max(m, static_cast<double>(std::fabs(v)));
  return m;
}

// ---- the other CPU build ----

// Set in the children that `rerun_under_build` starts.
inline bool in_child() { return std::getenv("QUORVEL_TEST_CHILD") != nullptr; }

// In a child: makes the software Vulkan device visible (ggml leaves CPU-type
// Vulkan devices such as lavapipe out unless asked), builds ggml's registry
// and tells whether it lists a GPU.
inline bool show_vulkan_devices() {
  setenv("GGML_VK_VISIBLE_DEVICES", "0", 1);
  exec::backend::load_backends_once();
  for (std::size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    const auto t = ggml_backend_dev_type(ggml_backend_dev_get(i));
    if (t == GGML_BACKEND_DEVICE_TYPE_GPU || t == GGML_BACKEND_DEVICE_TYPE_IGPU) return true;
  }
  return false;
}

// Runs this test program again with QUORVEL_CPU_VARIANT=`build` and the
// gtest filter `filter`; returns its exit status and prints its output on
// failure. The CPU build is chosen once per process, so each build needs a
// process of its own.
inline int rerun_under_build(const std::string& build, const std::string& filter) {
  const Respawned r = respawn(filter, {{"QUORVEL_CPU_VARIANT", build}, {"QUORVEL_TEST_CHILD", "1"}});
  if (r.code != 0)
    ADD_FAILURE() << "child with QUORVEL_CPU_VARIANT=" << build << " failed (" << r.code << "):\n" << r.output;
  return r.code;
}

// True when the CPU backend serving this process is the AVX2 build, as its
// registry reports its compile-time features.
inline bool cpu_backend_has_avx2() {
  exec::backend::load_backends_once();
  ggml_backend_reg_t reg = ggml_backend_reg_by_name("CPU");
  if (reg == nullptr) return false;
  auto get = reinterpret_cast<ggml_backend_get_features_t>(
      ggml_backend_reg_get_proc_address(reg, "ggml_backend_get_features"));
  if (get == nullptr) return false;
  for (const ggml_backend_feature* f = get(reg); f->name != nullptr; ++f)
    if (std::string_view(f->name) == "AVX2") return true;
  return false;
}

// The build QUORVEL_CPU_VARIANT selects in this process.
inline std::string chosen_build() {
  const char* env = std::getenv("QUORVEL_CPU_VARIANT");
  const auto c = quorvel::ggml::cpu_variant::choose(env ? std::optional<std::string_view>(env) : std::nullopt,
                                                    quorvel::ggml::cpu_variant::detect());
  return std::string(quorvel::ggml::cpu_variant::build_name(c.build));
}

// In a child started by rerun_under_build: the CPU build in use is the one
// the parent asked for.
inline void expect_asked_build() {
  const std::string asked = std::getenv("QUORVEL_CPU_VARIANT");
  EXPECT_EQ(chosen_build(), asked);
  EXPECT_EQ(cpu_backend_has_avx2(), asked == "hsw");
}

// ---- direct emitter calls ----

// A run of a one-node program and an emitter context over it, for calling
// emitters and their blocks directly.
struct EmitCall : ::testing::Test {
  std::shared_ptr<exec::program::Program> program = [] {
    ir::Graph g;
    g.inputs = {desc("x")};
    g.outputs = {desc("y")};
    g.nodes = {node("Relu", "r", {"x"}, {"y"})};
    return compile(g);
  }();
  exec::runtime::Run run{*program};
  exec::emit::Context cx{run};

  static std::optional<exec::runtime::In> staged(Shape s, std::string name = "v") {
    return exec::runtime::In{Value::staged_of(uniform(s, -1, 1, 1)), std::move(name)};
  }
  static std::optional<exec::runtime::In> host(HostTensor t, std::string name) {
    return exec::runtime::In{Value::host_of(std::move(t)), std::move(name)};
  }
};

}  // namespace quorvel::testing
