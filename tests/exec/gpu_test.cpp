// The GPU path: ggml's Vulkan backend as the backend's primary device, tried
// on the software Vulkan device (lavapipe, which ggml lists only when
// GGML_VK_VISIBLE_DEVICES names it); programs placed by their weight size,
// device nodes computed there and compared with the CPU; and the backend
// without a Vulkan loader.
//
// ggml's registry, and with it the set of Vulkan devices, is built once per
// process, so every case that needs the registry runs in a forked child that
// sets the environment first. Nothing here builds the registry or computes
// in the parent process.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <ggml-backend.h>
#include <ggml.h>

#include "child.h"
#include "error.h"
#include "exec/backend.h"
#include "capture.h"
#include "exec/crafted_input.h"
#include "exec/program.h"
#include "exec/run_support.h"
#include "exec/sticky.h"
#include "ggml/vulkan_loader.h"
#include "host/eval.h"
#include "host/tensor.h"

namespace {

using namespace quorvel::testing;
namespace be = quorvel::exec::backend;
namespace prog = quorvel::exec::program;
namespace ir = quorvel::ir;
using quorvel::error::Error;
using quorvel::host::tensor::f16_to_f32;
using quorvel::host::tensor::f32_to_f16;
using quorvel::host::tensor::TensorPtr;

// Exit code of a child that found no Vulkan device.
constexpr int NO_DEVICE = quorvel::testing::CHILD_SKIP;

[[noreturn]] void child_exit(int rc) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(rc);
}

using quorvel::testing::in_child;

#define EXPECT_CHILD_PASSES(...)                                              \
  do {                                                                        \
    const int rc_ = in_child(__VA_ARGS__);                                    \
    if (rc_ == NO_DEVICE) GTEST_SKIP() << "no Vulkan device on this machine"; \
    EXPECT_EQ(rc_, 0) << "the child's failures are printed above";           \
  } while (0)

// In a child: makes the software device visible (ggml leaves CPU-type Vulkan
// devices out otherwise) and builds ggml's registry; ends the child with
// NO_DEVICE when the registry lists no GPU.
void show_vulkan_devices() {
  setenv("GGML_VK_VISIBLE_DEVICES", "0", 1);
  be::load_backends_once();
  for (std::size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    const auto t = ggml_backend_dev_type(ggml_backend_dev_get(i));
    if (t == GGML_BACKEND_DEVICE_TYPE_GPU || t == GGML_BACKEND_DEVICE_TYPE_IGPU) return;
  }
  child_exit(NO_DEVICE);
}

be::Options options_with(std::string_view device) {
  be::Options o;
  o.threads = 2;
  o.apply("device", device);
  return o;
}

std::vector<float> wave(std::size_t n, float step, float scale, float shift = 0) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = scale * std::sin(step * static_cast<float>(i) + 0.3f) + shift;
  return v;
}

// ---- the backend with the software Vulkan device visible ----

struct BackendCase {
  std::string what;
  std::string device;     // the "device" option, or "" to use QUORVEL_DEVICE
  std::string env;        // QUORVEL_DEVICE when `device` is ""
  bool gpu;               // a GPU backend is expected
  std::uint64_t gpu_min;  // the resulting threshold
};

TEST(GpuBackend, DeviceOptionMakesTheVulkanDevicePrimary) {
  EXPECT_CHILD_PASSES([] {
    show_vulkan_devices();
    const std::vector<BackendCase> cases = {
        {"device=gpu", "gpu", "", true, 0},
        {"QUORVEL_DEVICE=vulkan", "", "vulkan", true, 0},
        {"device=auto takes a GPU that initialises", "auto", "", true, 268435456},
        {"device=cpu never initialises one", "cpu", "", false, 268435456},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      be::Options o;
      if (c.device.empty()) {
        setenv("QUORVEL_DEVICE", c.env.c_str(), 1);
        o = be::Options::from_env();
        unsetenv("QUORVEL_DEVICE");
      } else {
        o = options_with(c.device);
      }
      EXPECT_EQ(o.gpu_min_weight_bytes, c.gpu_min);
      Events ev;
      const auto b = be::Backend::make(o);
      EXPECT_EQ(b->has_gpu, c.gpu);
      EXPECT_EQ(b->primary, be::lossy_utf8(ggml_backend_name(b->primary_backend)));
      EXPECT_EQ(ggml_backend_dev_type(ggml_backend_get_device(b->cpu())), GGML_BACKEND_DEVICE_TYPE_CPU);
      // The Vulkan device is listed whatever the option says.
      bool listed = false;
      for (const auto* r : ev.with("ggml device"))
        if (r->field("name") != nullptr && r->field("name")->value.rfind("Vulkan", 0) == 0) listed = true;
      EXPECT_TRUE(listed);
      if (c.gpu) {
        ASSERT_EQ(b->backends.size(), 2u);
        EXPECT_EQ(b->backends.front().get(), b->primary_backend);
        EXPECT_NE(b->primary_backend, b->cpu());
        EXPECT_EQ(b->primary.rfind("Vulkan", 0), 0u) << b->primary;
        const auto t = ggml_backend_dev_type(ggml_backend_get_device(b->primary_backend));
        EXPECT_TRUE(t == GGML_BACKEND_DEVICE_TYPE_GPU || t == GGML_BACKEND_DEVICE_TYPE_IGPU);
        EXPECT_EQ(ev.count("using gpu backend"), 1u);
      } else {
        ASSERT_EQ(b->backends.size(), 1u);
        EXPECT_EQ(b->primary_backend, b->cpu());
        EXPECT_EQ(ev.count("using gpu backend"), 0u);
      }
    }
  });
}

// ---- no Vulkan loader ----

TEST(GpuBackend, WithoutAVulkanLoaderOnlyTheCpuIsUsed) {
  EXPECT_CHILD_PASSES([] {
    quorvel::ggml::vulkan_loader::set_library_name_for_tests("libquorvel-test-no-such-vulkan.so.1");
    setenv("GGML_VK_VISIBLE_DEVICES", "0", 1);  // would show lavapipe if a loader were there
    EXPECT_FALSE(quorvel::ggml::vulkan_loader::available());

    const auto b = be::Backend::make(options_with("auto"));
    ASSERT_EQ(b->backends.size(), 1u);
    EXPECT_FALSE(b->has_gpu);
    EXPECT_EQ(b->primary, be::lossy_utf8(ggml_backend_name(b->cpu())));

    const std::string want = "ggml: device=gpu requested but no gpu backend is available";
    EXPECT_EQ(error_text([] { be::Backend::make(options_with("gpu")); }), want);
    setenv("QUORVEL_DEVICE", " Vulkan ", 1);
    EXPECT_EQ(error_text([] { be::Backend::make(be::Options::from_env()); }), want);
    unsetenv("QUORVEL_DEVICE");

    // A program still compiles and runs, on the CPU.
    ir::Graph g;
    g.inputs = {desc("x")};
    g.outputs = {desc("y")};
    g.initializers["w"] = constant(HostTensor::f32({1, 2, 3}, {3}));
    g.nodes = {node("Add", "add", {"x", "w"}, {"y"})};
    const auto p = prog::Program::compile("no-loader", std::move(g), b);
    EXPECT_EQ(p->device_name, "CPU");
    const auto out = p->run(owned({HostTensor::f32({10, 20, 30}, {3})}));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(f32s(out[0]), (std::vector<float>{11, 22, 33}));
  });
}

// ---- program placement by weight size ----

// x + w with a constant w of `n` elements.
ir::Graph add_constant(std::size_t n) {
  ir::Graph g;
  g.inputs = {desc("x")};
  g.outputs = {desc("y")};
  g.initializers["w"] = constant(HostTensor::f32(std::vector<float>(n, 0.5f), {n}));
  g.nodes = {node("Add", "add", {"x", "w"}, {"y"})};
  return g;
}

TEST(GpuProgram, WeightThresholdDecidesTheDevice) {
  EXPECT_CHILD_PASSES([] {
    show_vulkan_devices();
    struct Case {
      std::string what;
      std::optional<std::string> min_mb;  // applied after device=gpu
      std::size_t weights;                // f32 constant elements (2 bytes each toward the threshold)
      bool gpu;
    };
    const std::vector<Case> cases = {
        {"device=gpu: threshold 0, a tiny program", std::nullopt, 3, true},
        {"1 MiB threshold, exactly 1 MiB in f16", "1", 524288, true},
        {"1 MiB threshold, one element short", "1", 524287, false},
        {"1 MiB threshold, a tiny program", "1", 3, false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      be::Options o = options_with("gpu");
      if (c.min_mb) o.apply("gpu_min_weight_mb", *c.min_mb);
      const auto b = be::Backend::make(o);
      ASSERT_TRUE(b->has_gpu);
      const auto p = prog::Program::compile("t", add_constant(c.weights), b);
      EXPECT_EQ(p->device_name, c.gpu ? b->primary : "CPU");
      if (c.gpu) {
        EXPECT_EQ(p->device, b->primary_backend);
        EXPECT_EQ(p->device_name, b->primary);
        EXPECT_EQ(p->galloc.get(), nullptr);  // GPU programs compute through the scheduler
        ASSERT_NE(p->weights.buffer, nullptr);
        EXPECT_EQ(ggml_backend_buffer_get_type(p->weights.buffer.get()),
                  ggml_backend_get_default_buffer_type(b->primary_backend));
      } else {
        EXPECT_EQ(p->device, b->cpu());
        EXPECT_EQ(p->device_name, "CPU");
        EXPECT_NE(p->galloc.get(), nullptr);
      }
    }
  });
}

// ---- device nodes on the GPU ----

// MatMul of a rank-2 input by a pre-transposed constant weight [N, K].
std::vector<Value> emit_test_matmul(quorvel::exec::emit::Context& run, const ir::Node& node, const rt::Ins& in) {
  if (node.op_type != "MatMul" || node.attr_i("__b_transposed", 0) == 0 || in.size() < 2 || !in[0] || !in[1])
    throw Error::unsupported("test matmul");
  const Shape xs = in[0]->value.shape();
  const Shape ws = in[1]->value.shape();
  if (xs.size() != 2 || ws.size() != 2 || xs[1] != ws[1]) throw Error::unsupported("test matmul: shapes");
  const DeviceTensor x = run.dev_f32(*in[0]);
  const DeviceTensor w = run.dev_f32(*in[1]);
  quorvel::exec::ggml::ensure_room(run.ctx());
  return {device(ggml_mul_mat(run.ctx(), w.tensor, x.tensor), {xs[0], ws[0]})};
}

// Add on the device; every other element-wise node declines to the host.
std::vector<Value> emit_test_add(quorvel::exec::emit::Context& run, const ir::Node& node, const rt::Ins& in) {
  if (node.op_type != "Add") throw Error::unsupported(fmt::format("device op {}", node.op_type));
  return emit_add(run, node, in);
}

constexpr std::size_t M = 4, K = 64, N = 32;

// y = sigmoid(x W + b) + b: MatMul and Add on the device, Sigmoid declined
// to the host (a flush in mid-run), then Add on the device again.
ir::Graph mlp_graph() {
  ir::Graph g;
  g.inputs = {desc("x")};
  g.outputs = {desc("y")};
  g.initializers["w"] = constant(HostTensor::f32(wave(K * N, 0.11f, 0.5f), {K, N}));
  g.initializers["b"] = constant(HostTensor::f32(wave(M * N, 0.07f, 0.5f, -0.25f), {M, N}));
  g.nodes = {node("MatMul", "mm", {"x", "w"}, {"h"}), node("Add", "add1", {"h", "b"}, {"a"}),
             node("Sigmoid", "sig", {"a"}, {"s"}), node("Add", "add2", {"s", "b"}, {"y"})};
  return g;
}

// The same in double precision, with the weight rounded to f16 as the
// program keeps it.
std::vector<double> mlp_reference(const std::vector<float>& x) {
  const std::vector<float> w = wave(K * N, 0.11f, 0.5f);
  const std::vector<float> b = wave(M * N, 0.07f, 0.5f, -0.25f);
  std::vector<double> y(M * N);
  for (std::size_t i = 0; i < M; ++i)
    for (std::size_t j = 0; j < N; ++j) {
      double h = 0;
      for (std::size_t k = 0; k < K; ++k) h += double(x[i * K + k]) * double(f16_to_f32(f32_to_f16(w[k * N + j])));
      const double a = h + b[i * N + j];
      y[i * N + j] = 1.0 / (1.0 + std::exp(-a)) + b[i * N + j];
    }
  return y;
}

// Largest |got - want|.
template <typename A, typename B>
double max_diff(const A& got, const B& want) {
  double d = 0;
  for (std::size_t i = 0; i < got.size() && i < want.size(); ++i)
    d = std::max(d, std::fabs(double(got[i]) - double(want[i])));
  return got.size() == want.size() ? d : INFINITY;
}

TEST(GpuProgram, DeviceNodesRunOnTheGpuAndAgreeWithTheCpu) {
  EXPECT_CHILD_PASSES([] {
    show_vulkan_devices();
    rt::ScopedEmitter mm(rt::Route::Nn, &emit_test_matmul);
    rt::ScopedEmitter add(rt::Route::Binary, &emit_test_add);
    const std::vector<float> xv = wave(M * K, 0.37f, 1.0f);

    const auto gpu = be::Backend::make(options_with("gpu"));
    const auto pg = prog::Program::compile("gpu", mlp_graph(), gpu);
    EXPECT_EQ(pg->device, gpu->primary_backend);
    EXPECT_EQ(pg->weights.f16, 1u);  // the matrix weight, narrowed as on the CPU

    Events ev;
    const auto [yg, stats] = run_with_stats(*pg, owned({HostTensor::f32(xv, {M, K})}));
    ASSERT_EQ(yg.size(), 1u);
    EXPECT_EQ(stats.device_ops, 3u);
    EXPECT_EQ(stats.fallbacks, 1u);
    EXPECT_EQ(stats.flushes, 2u);
    // Both flushes computed their operations on the Vulkan device.
    const auto placements = ev.with("ggml backend placement");
    ASSERT_EQ(placements.size(), 2u);
    const std::string first = placements[0]->field("placement")->value;
    const std::string second = placements[1]->field("placement")->value;
    EXPECT_NE(first.find(fmt::format("\"{}:MUL_MAT\": 1", gpu->primary)), std::string::npos) << first;
    EXPECT_NE(first.find(fmt::format("\"{}:ADD\": 1", gpu->primary)), std::string::npos) << first;
    EXPECT_EQ(first.find("\"CPU:"), std::string::npos) << first;
    EXPECT_NE(second.find(fmt::format("\"{}:ADD\": 1", gpu->primary)), std::string::npos) << second;
    EXPECT_EQ(second.find("\"CPU:"), std::string::npos) << second;

    const auto pc = prog::Program::compile("cpu", mlp_graph(), cpu_backend());
    EXPECT_EQ(pc->device_name, "CPU");
    const auto yc = pc->run(owned({HostTensor::f32(xv, {M, K})}));
    ASSERT_EQ(yc.size(), 1u);

    const std::vector<float> g = f32s(yg[0]), c = f32s(yc[0]);
    EXPECT_EQ(yg[0].shape, (Shape{M, N}));
    // The CPU rounds x to f16 for an f16 weight, the Vulkan shader may not:
    // a few units of 1e-3 apart at most for these sums of 64 products.
    EXPECT_LE(max_diff(g, c), 1e-2);
    EXPECT_LE(max_diff(g, mlp_reference(xv)), 1e-2);

    // A second call reuses the weights and the scheduler and gives the same.
    const auto again = pg->run(owned({HostTensor::f32(xv, {M, K})}));
    EXPECT_EQ(f32s(again.at(0)), g);
  });
}

// The library's own emitters: every node goes to the device on both
// backends, the GPU computes all of them, and the results agree.
TEST(GpuProgram, LibraryEmittersAgreeWithTheCpu) {
  EXPECT_CHILD_PASSES([] {
    show_vulkan_devices();
    const auto graph = [] {
      ir::Graph g;
      g.inputs = {desc("x")};
      g.outputs = {desc("y")};
      g.initializers["w"] = constant(HostTensor::f32(wave(K * N, 0.11f, 0.5f), {K, N}));
      g.initializers["b"] = constant(HostTensor::f32(wave(N, 0.07f, 0.5f), {N}));
      ir::Node sm = node("Softmax", "sm", {"r"}, {"y"});
      sm.attrs["axis"] = ir::Attr::of_int(-1);
      g.nodes = {node("MatMul", "mm", {"x", "w"}, {"h"}), node("Add", "add", {"h", "b"}, {"a"}),
                 node("Relu", "relu", {"a"}, {"r"}), sm};
      return g;
    };
    const std::vector<float> xv = wave(M * K, 0.37f, 1.0f);

    const auto gpu = be::Backend::make(options_with("gpu"));
    const auto pg = prog::Program::compile("gpu", graph(), gpu);
    ASSERT_EQ(pg->device, gpu->primary_backend);
    Events evg;
    const auto [yg, gpu_stats] = run_with_stats(*pg, owned({HostTensor::f32(xv, {M, K})}));
    const auto placements = evg.with("ggml backend placement");
    ASSERT_EQ(placements.size(), 1u);
    const std::string placed = placements[0]->field("placement")->value;

    const auto pc = prog::Program::compile("cpu", graph(), cpu_backend());
    const auto [yc, cpu_stats] = run_with_stats(*pc, owned({HostTensor::f32(xv, {M, K})}));
    EXPECT_EQ(gpu_stats.device_ops, 4u);
    EXPECT_EQ(cpu_stats.device_ops, 4u);
    EXPECT_EQ(gpu_stats.fallbacks, 0u);
    for (const char* op : {"MUL_MAT", "ADD", "RELU", "SOFT_MAX"})
      EXPECT_NE(placed.find(fmt::format("\"{}:{}\"", gpu->primary, op)), std::string::npos) << op << " " << placed;
    EXPECT_EQ(placed.find("\"CPU:"), std::string::npos) << placed;
    ASSERT_EQ(yg.size(), 1u);
    ASSERT_EQ(yc.size(), 1u);
    EXPECT_EQ(yg[0].shape, yc[0].shape);
    EXPECT_LE(max_diff(f32s(yg[0]), f32s(yc[0])), 5e-3);
  });
}


// The shape and extra emitters on the GPU: a chain of layout operators,
// gathers, Pow, LeakyRelu, a reflect Pad, CumSum and Resize stays on the
// device (no fallback) on both backends, and the results agree.
TEST(GpuProgram, ShapeAndExtraEmittersAgreeWithTheCpu) {
  EXPECT_CHILD_PASSES([] {
    show_vulkan_devices();
    const auto graph = [] {
      ir::Graph g;
      g.inputs = {desc("x")};
      g.outputs = {desc("y")};
      g.initializers["shape"] = constant(HostTensor::i64({8, 3}, {2}));
      g.initializers["rows"] = constant(HostTensor::i64({0, 3, 7, 2}, {4}));
      g.initializers["w"] = constant(HostTensor::f32(wave(6, 0.3f, 1.0f), {2, 3}));
      g.initializers["st"] = constant(HostTensor::i64({1}, {1}));
      g.initializers["en"] = constant(HostTensor::i64({5}, {1}));
      g.initializers["ax"] = constant(HostTensor::i64({0}, {1}));
      g.initializers["three"] = constant(HostTensor::f32({3.0f}, {}));
      g.initializers["pads"] = constant(HostTensor::i64({0, 1, 0, 1}, {4}));
      g.initializers["one"] = constant(HostTensor::i64({1}, {}));
      g.initializers["uax"] = constant(HostTensor::i64({0, 1}, {2}));
      g.initializers["scales"] = constant(HostTensor::f32({1, 1, 2, 1}, {4}));
      ir::Node tr = node("Transpose", "tr", {"x"}, {"t"});
      tr.attrs["perm"] = ir::Attr::of_ints({0, 2, 1});
      ir::Node cat = node("Concat", "cat", {"g", "w"}, {"c"});
      cat.attrs["axis"] = ir::Attr::of_int(0);
      ir::Node lr = node("LeakyRelu", "lr", {"p"}, {"l"});
      lr.attrs["alpha"] = ir::Attr::of_float(0.1f);
      ir::Node pad = node("Pad", "pad", {"l", "pads"}, {"pd"});
      pad.attrs["mode"] = ir::Attr::of_str("reflect");
      g.nodes = {tr,
                 node("Reshape", "rs", {"t", "shape"}, {"r"}),
                 node("Gather", "ga", {"r", "rows"}, {"g"}),
                 cat,
                 node("Slice", "sl", {"c", "st", "en", "ax"}, {"s"}),
                 node("Pow", "pw", {"s", "three"}, {"p"}),
                 lr,
                 pad,
                 node("CumSum", "cs", {"pd", "one"}, {"cu"}),
                 node("Unsqueeze", "un", {"cu", "uax"}, {"u"}),
                 node("Resize", "re", {"u", "", "scales"}, {"y"})};
      return g;
    };
    const std::vector<float> xv = wave(24, 0.37f, 1.0f);
    const auto gpu = be::Backend::make(options_with("gpu"));
    const auto pg = prog::Program::compile("gpu", graph(), gpu);
    ASSERT_EQ(pg->device, gpu->primary_backend);
    const auto [yg, gpu_stats] = run_with_stats(*pg, owned({HostTensor::f32(xv, {2, 3, 4})}));
    const auto pc = prog::Program::compile("cpu", graph(), cpu_backend());
    const auto [yc, cpu_stats] = run_with_stats(*pc, owned({HostTensor::f32(xv, {2, 3, 4})}));
    EXPECT_EQ(gpu_stats.device_ops, 11u);
    EXPECT_EQ(cpu_stats.device_ops, 11u);
    EXPECT_EQ(gpu_stats.fallbacks, 0u);
    EXPECT_EQ(cpu_stats.fallbacks, 0u);
    ASSERT_EQ(yg.size(), 1u);
    ASSERT_EQ(yc.size(), 1u);
    EXPECT_EQ(yc[0].shape, (Shape{1, 1, 8, 5}));
    EXPECT_EQ(yg[0].shape, yc[0].shape);
    EXPECT_LE(max_diff(f32s(yg[0]), f32s(yc[0])), 5e-3);
  });
}

}  // namespace

// ---- the transposed convolution, attention and LSTM lowerings ----

namespace lower {

struct In {
  std::string name;
  HostTensor value;
};

// Deterministic values in [lo, hi).
HostTensor values(const Shape& shape, float lo, float hi, float step) {
  const std::vector<float> w = wave(quorvel::host::tensor::numel_of(shape), step, 1.0f);
  std::vector<float> v(w.size());
  for (std::size_t i = 0; i < w.size(); ++i) v[i] = lo + (w[i] + 1.0f) * 0.5f * (hi - lo);
  return HostTensor::f32(std::move(v), shape);
}

struct Outcome {
  std::vector<HostTensor> out;
  rt::Run::Stats stats;
  std::string placement;
};

// Runs one node as a graph of its inputs on a backend with these options;
// every node output is a graph output.
Outcome run_node(const ir::Node& n, const std::vector<In>& inputs, const be::Options& o) {
  ir::Graph g;
  g.name = "g";
  for (const auto& in : inputs) g.inputs.push_back(desc(in.name, in.value.dtype()));
  for (const auto& out : n.outputs) g.outputs.push_back(desc(out));
  g.nodes = {n};
  const auto program = prog::Program::compile("lower", std::move(g), be::Backend::make(o));
  std::vector<HostTensor> ts;
  for (const auto& in : inputs) ts.push_back(in.value);
  Events ev;
  auto [out, stats] = run_with_stats(*program, owned(std::move(ts)));
  std::string placement;
  for (const auto* rec : ev.with("ggml backend placement")) placement += rec->field("placement")->value;
  return {std::move(out), stats, placement};
}

std::vector<HostTensor> host_of(const ir::Node& n, const std::vector<In>& inputs) {
  std::vector<const HostTensor*> ptrs;
  for (const auto& name : n.inputs) {
    const HostTensor* p = nullptr;
    for (const auto& in : inputs)
      if (!name.empty() && in.name == name) p = &in.value;
    ptrs.push_back(p);
  }
  return quorvel::host::eval::eval(n, ptrs);
}

// Largest |a - b|; NaN in both counts as equal, in one as infinite.
double worst(const HostTensor& a, const HostTensor& b) {
  if (a.shape != b.shape) return INFINITY;
  const auto av = a.as_f32();
  const auto bv = b.as_f32();
  double w = 0;
  for (std::size_t i = 0; i < av.size(); ++i) {
    if (std::isnan(av[i]) || std::isnan(bv[i])) {
      if (std::isnan(av[i]) != std::isnan(bv[i])) return INFINITY;
      continue;
    }
    w = std::max(w, static_cast<double>(std::fabs(av[i] - bv[i])));
  }
  return w;
}

// The node on the Vulkan device agrees with the host evaluator within `tol`,
// is lowered (no fallback) and leaves its named operation where `placed`
// says ("" when not checked).
void expect_on_gpu(const std::string& label, const ir::Node& n, const std::vector<In>& inputs, be::Options o,
                   double tol, const std::string& placed = "") {
  SCOPED_TRACE(label);
  const auto want = host_of(n, inputs);
  Outcome got;
  try {
    got = run_node(n, inputs, o);
  } catch (const Error& e) {
    ADD_FAILURE() << e.text();
    return;
  }
  EXPECT_EQ(got.stats.device_ops, 1u);
  EXPECT_EQ(got.stats.fallbacks, 0u);
  ASSERT_EQ(got.out.size(), want.size());
  double w = 0;
  for (std::size_t i = 0; i < want.size(); ++i) w = std::max(w, worst(got.out[i], want[i]));
  std::printf("%s: largest |gpu - host| %.3g\n", label.c_str(), w);
  EXPECT_LE(w, tol);
  if (!placed.empty()) {
    EXPECT_NE(got.placement.find(placed), std::string::npos) << got.placement;
  }
}

ir::Node conv_transpose(std::int64_t group, std::int64_t stride, std::vector<std::int64_t> pads) {
  ir::Node n = node("ConvTranspose", "ct", {"x", "w", "b"}, {"y"});
  n.attrs["strides"] = ir::Attr::of_ints({stride});
  n.attrs["pads"] = ir::Attr::of_ints(std::move(pads));
  if (group != 1) n.attrs["group"] = ir::Attr::of_int(group);
  return n;
}

}  // namespace lower

TEST(GpuLowering, ReluConvTransposeAttentionAndLstmAgreeWithTheHost) {
  EXPECT_CHILD_PASSES([] {
    show_vulkan_devices();
    using namespace lower;
    const auto gpu = [](auto&& edit) {
      be::Options o = options_with("gpu");
      edit(o);
      return o;
    };
    const auto plain = [](be::Options&) {};

    // Relu keeps NaN and gives infinities, signed zeros and finite values
    // exactly.
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const std::vector<In> relu_in = {
        {"x", HostTensor::f32({nan, inf, -inf, -0.0f, 0.0f, 1.5f, -2.25f, 3.4e38f, -3.4e38f, 1e-30f, -1e-30f, -nan},
                              {2, 6})}};
    expect_on_gpu("Relu special values", node("Relu", "relu", {"x"}, {"y"}), relu_in, gpu(plain), 0.0);

    // Transposed convolutions: both lowerings, the native one also pinned to
    // the CPU backend, and the depthwise form.
    const std::vector<In> ct_in = {{"x", values({1, 16, 32}, -1, 1, 0.31f)},
                                   {"w", values({16, 8, 8}, -0.3f, 0.3f, 0.17f)},
                                   {"b", values({8}, -0.1f, 0.1f, 0.5f)}};
    const ir::Node ct = conv_transpose(1, 4, {2, 2});
    // Vulkan's matrix-product shaders hold their operand tiles in f16 where
    // the device has f16 arithmetic: about 1e-3 of the operands' size.
    expect_on_gpu("ConvTranspose matmul", ct, ct_in, gpu(plain), 2e-3);
    expect_on_gpu("ConvTranspose native", ct, ct_in, gpu([](be::Options& o) { o.conv_transpose_matmul = false; }),
                  1e-4);
    expect_on_gpu("ConvTranspose native on the CPU", ct, ct_in, gpu([](be::Options& o) {
                    o.conv_transpose_matmul = false;
                    o.conv_transpose_cpu = true;
                  }),
                  1e-4, "\"CPU:CONV_TRANSPOSE_1D\": 1");
    const std::vector<In> dw_in = {{"x", values({1, 8, 12}, -1, 1, 0.23f)},
                                   {"w", values({8, 1, 3}, -0.5f, 0.5f, 0.41f)},
                                   {"b", values({8}, -0.1f, 0.1f, 0.5f)}};
    expect_on_gpu("ConvTranspose depthwise", conv_transpose(8, 2, {1, 0}), dw_in, gpu(plain), 1e-4);

    // Attention around the mode switch with a padding mask per batch.
    for (const std::size_t t : {31u, 32u}) {
      const std::size_t B = 2, H = 3, S = 40, D = 64;
      std::vector<quorvel::host::tensor::Bool8> keep(B * S, quorvel::host::tensor::Bool8(true));
      for (std::size_t s = 25; s < S; ++s) keep[S + s] = false;
      const std::vector<In> att_in = {
          {"q", values({B, H, t, D}, -1.7f, 1.7f, 0.37f)},
          {"kt", values({B, H, D, S}, -1.7f, 1.7f, 0.29f)},
          {"v", values({B, H, S, D}, -1, 1, 0.13f)},
          {"mask", HostTensor::boolean(std::move(keep), {B, 1, 1, S})},
      };
      ir::Node att = node("FusedAttention", "att", {"q", "kt", "v", "mask"}, {"y"});
      att.domain = "com.microsoft";
      att.attrs["scale"] = ir::Attr::of_float(0.125f);
      for (const auto& [mode, tol] : std::vector<std::pair<be::Attention, double>>{
               {be::Attention::Auto, 1e-5}, {be::Attention::Matmul, 1e-5}, {be::Attention::Flash, 1e-3},
               {be::Attention::FlashF32, 1e-5}})
        expect_on_gpu(fmt::format("attention T {} {}", t, be::to_string(mode)), att, att_in,
                      gpu([mode](be::Options& o) { o.attention = mode; }), tol);
    }

    // A bidirectional LSTM with states, peepholes and sequence lengths (one
    // of 0), and one of layout 1: unrolled on the GPU.
    const std::size_t T = 5, N = 3, I = 4, H = 8;
    std::vector<In> lstm_in = {{"x", values({T, N, I}, -1, 1, 0.3f)},
                               {"w", values({2, 4 * H, I}, -0.5f, 0.5f, 0.21f)},
                               {"r", values({2, 4 * H, H}, -0.5f, 0.5f, 0.33f)},
                               {"b", values({2, 8 * H}, -0.2f, 0.2f, 0.11f)},
                               {"lens", HostTensor::i32({5, 0, 3}, {N})},
                               {"h0", values({2, N, H}, -1, 1, 0.7f)},
                               {"c0", values({2, N, H}, -1, 1, 0.9f)},
                               {"p", values({2, 3 * H}, -0.4f, 0.4f, 0.27f)}};
    ir::Node lstm = node("LSTM", "lstm", {"x", "w", "r", "b", "lens", "h0", "c0", "p"}, {"y", "yh", "yc"});
    lstm.attrs["hidden_size"] = ir::Attr::of_int(H);
    lstm.attrs["direction"] = ir::Attr::of_str("bidirectional");
    expect_on_gpu("LSTM bidirectional", lstm, lstm_in, gpu(plain), 1e-3);
    ir::Node l1 = node("LSTM", "lstm1", {"x", "w", "r"}, {"y", "yh", "yc"});
    l1.attrs["hidden_size"] = ir::Attr::of_int(H);
    l1.attrs["layout"] = ir::Attr::of_int(1);
    l1.attrs["clip"] = ir::Attr::of_float(0.5f);
    const std::vector<In> l1_in = {{"x", values({N, T, I}, -1, 1, 0.3f)},
                                   {"w", values({1, 4 * H, I}, -0.5f, 0.5f, 0.21f)},
                                   {"r", values({1, 4 * H, H}, -0.5f, 0.5f, 0.33f)}};
    expect_on_gpu("LSTM layout 1, clip", l1, l1_in, gpu(plain), 1e-3);
  });
}

// ---- weights held as constants of the graph ----

// The graph of one node: the inputs named in `weights` are constants of the
// graph when `resident`, the others graph inputs, whose values are appended
// to `fed` in order.
ir::Graph one_node(const ir::Node& node, const std::vector<lower::In>& inputs, const std::vector<std::string>& weights,
                   bool resident, std::vector<HostTensor>& fed) {
  ir::Graph g;
  g.name = "g";
  for (const auto& in : inputs) {
    if (resident && std::find(weights.begin(), weights.end(), in.name) != weights.end()) {
      g.initializers[in.name] = constant(in.value);
    } else {
      g.inputs.push_back(desc(in.name, in.value.dtype()));
      fed.push_back(in.value);
    }
  }
  for (const auto& out : node.outputs) g.outputs.push_back(desc(out));
  g.nodes = {node};
  return g;
}

namespace resident {

using lower::In;

// One node of a table: its inputs, and which of them are the weights.
struct Case {
  std::string label;
  ir::Node node;
  std::vector<In> inputs;
  std::vector<std::string> weights;
  double tol = 1e-3;
  std::function<void(be::Options&)> edit = [](be::Options&) {};
  // Operations that must run on the Vulkan device.
  std::vector<std::string> on_gpu = {};
};

// Runs the node as a graph whose weights are graph inputs (fed) or
// constants uploaded with the program (resident) and compares it with the
// host evaluator.
void expect_agreement(const Case& c, bool weights_resident) {
  SCOPED_TRACE(fmt::format("{}, weights {}", c.label, weights_resident ? "resident" : "fed"));
  std::vector<HostTensor> fed;
  ir::Graph g = one_node(c.node, c.inputs, c.weights, weights_resident, fed);
  be::Options o = options_with("gpu");
  if (c.edit) c.edit(o);
  const auto program = prog::Program::compile("resident", std::move(g), be::Backend::make(o));
  ASSERT_EQ(program->device, program->backend->primary_backend);
  if (weights_resident)
    EXPECT_GE(program->weights.tensors.size(), c.weights.size());
  else
    EXPECT_EQ(program->weights.tensors.size(), 0u);
  const auto want = lower::host_of(c.node, c.inputs);
  Events ev;
  const auto [got, stats] = run_with_stats(*program, owned(fed));
  std::string placed;
  for (const auto* rec : ev.with("ggml backend placement")) placed += rec->field("placement")->value;
  for (const auto& op : c.on_gpu)
    EXPECT_NE(placed.find(fmt::format("\"{}:{}\"", program->backend->primary, op)), std::string::npos) << op << " " << placed;
  EXPECT_EQ(stats.device_ops, 1u);
  EXPECT_EQ(stats.fallbacks, 0u);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const double w = lower::worst(got[i], want[i]);
    EXPECT_LE(w, c.tol) << "output " << i;
  }
  // A second call on the same program gives the same.
  const auto again = program->run(owned(fed));
  ASSERT_EQ(again.size(), got.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(lower::worst(again[i], got[i]), 0.0) << "output " << i;
}

ir::Node lstm(std::vector<std::string_view> in, std::size_t hidden, std::string direction) {
  ir::Node n = node("LSTM", "lstm", std::move(in), {"y", "yh", "yc"});
  n.attrs["hidden_size"] = ir::Attr::of_int(static_cast<std::int64_t>(hidden));
  n.attrs["direction"] = ir::Attr::of_str(std::move(direction));
  return n;
}

std::vector<Case> cases() {
  using lower::values;
  std::vector<Case> list;
  const std::vector<In> ct_in = {{"x", values({1, 16, 32}, -1, 1, 0.31f)},
                                 {"w", values({16, 8, 8}, -0.3f, 0.3f, 0.17f)},
                                 {"b", values({8}, -0.1f, 0.1f, 0.5f)}};
  const ir::Node ct = lower::conv_transpose(1, 4, {2, 2});
  // Vulkan's matrix-product shaders hold their operand tiles in f16 where
  // the device has f16 arithmetic.
  list.push_back({"ConvTranspose matmul", ct, ct_in, {"w", "b"}, 2e-3, {}, {"MUL_MAT", "REPEAT", "ACC"}});
  list.push_back({"ConvTranspose native", ct, ct_in, {"w", "b"}, 1e-4,
                  [](be::Options& o) { o.conv_transpose_matmul = false; }});
  list.push_back({"ConvTranspose native on the CPU", ct, ct_in, {"w", "b"}, 1e-4, [](be::Options& o) {
                    o.conv_transpose_matmul = false;
                    o.conv_transpose_cpu = true;
                  }});
  list.push_back({"ConvTranspose depthwise", lower::conv_transpose(8, 2, {1, 0}),
                  {{"x", values({1, 8, 12}, -1, 1, 0.23f)},
                   {"w", values({8, 1, 3}, -0.5f, 0.5f, 0.41f)},
                   {"b", values({8}, -0.1f, 0.1f, 0.5f)}},
                  {"w", "b"}, 1e-4, {}, {"REPEAT", "ACC"}});

  const std::size_t T = 5, N = 3, I = 4, H = 8;
  const auto weights = [&](std::size_t d) {
    return std::vector<In>{{"x", values({T, N, I}, -1, 1, 0.3f)},
                           {"w", values({d, 4 * H, I}, -0.5f, 0.5f, 0.21f)},
                           {"r", values({d, 4 * H, H}, -0.5f, 0.5f, 0.33f)},
                           {"b", values({d, 8 * H}, -0.2f, 0.2f, 0.11f)}};
  };
  const std::vector<std::string> unrolled = {"MUL_MAT", "SIGMOID", "TANH", "REPEAT", "ACC"};
  list.push_back({"LSTM forward", lstm({"x", "w", "r", "b"}, H, "forward"), weights(1), {"w", "r", "b"}, 1e-3, {},
                  unrolled});
  list.push_back({"LSTM reverse", lstm({"x", "w", "r", "b"}, H, "reverse"), weights(1), {"w", "r", "b"}, 1e-3, {},
                  unrolled});
  std::vector<std::string> picked = unrolled;
  picked.push_back("GET_ROWS");
  std::vector<In> full = weights(2);
  full.push_back({"lens", HostTensor::i32({5, 0, 3}, {N})});
  full.push_back({"h0", values({2, N, H}, -1, 1, 0.7f)});
  full.push_back({"c0", values({2, N, H}, -1, 1, 0.9f)});
  full.push_back({"p", values({2, 3 * H}, -0.4f, 0.4f, 0.27f)});
  list.push_back({"LSTM bidirectional, states, peepholes, lengths",
                  lstm({"x", "w", "r", "b", "lens", "h0", "c0", "p"}, H, "bidirectional"), full,
                  {"w", "r", "b", "p"}, 1e-3, {}, picked});

  // Lengths [3, 0, 2] over three steps, the padded steps of X infinite:
  // nothing of the padding may reach Y, Y_h or Y_c.
  const float inf = std::numeric_limits<float>::infinity();
  for (const std::string direction : {"forward", "reverse", "bidirectional"}) {
    const std::size_t D = direction == "bidirectional" ? 2 : 1;
    const std::vector<std::size_t> lens = {3, 0, 2};
    HostTensor x = values({3, 3, I}, -1, 1, 0.3f);
    std::vector<float> xv = x.as_f32().to_vector();
    for (std::size_t t = 0; t < 3; ++t)
      for (std::size_t n = 0; n < 3; ++n)
        if (t >= lens[n])
          for (std::size_t i = 0; i < I; ++i) xv[(t * 3 + n) * I + i] = (n + i) % 2 == 0 ? inf : -inf;
    std::vector<In> in = {{"x", HostTensor::f32(xv, {3, 3, I})},
                          {"w", values({D, 4 * H, I}, -0.5f, 0.5f, 0.21f)},
                          {"r", values({D, 4 * H, H}, -0.5f, 0.5f, 0.33f)},
                          {"b", values({D, 8 * H}, -0.2f, 0.2f, 0.11f)},
                          {"lens", HostTensor::i64({3, 0, 2}, {3})},
                          {"h0", values({D, 3, H}, -1, 1, 0.7f)}};
    list.push_back({"LSTM " + direction + ", lengths [3, 0, 2], infinite padding",
                    lstm({"x", "w", "r", "b", "lens", "h0"}, H, direction), in, {"w", "r", "b"}, 1e-3, {}, picked});
  }

  ir::Node l1 = lstm({"x", "w", "r"}, H, "forward");
  l1.attrs["layout"] = ir::Attr::of_int(1);
  l1.attrs["clip"] = ir::Attr::of_float(0.5f);
  list.push_back({"LSTM layout 1, clip", l1,
                  {{"x", values({N, T, I}, -1, 1, 0.3f)},
                   {"w", values({1, 4 * H, I}, -0.5f, 0.5f, 0.21f)},
                   {"r", values({1, 4 * H, H}, -0.5f, 0.5f, 0.33f)}},
                  {"w", "r"}, 1e-3, {}, unrolled});
  return list;
}

// ---- rows the Vulkan shaders get wrong ----

namespace rows {

using lower::In;

struct Case {
  std::string label;
  ir::Node node;
  std::vector<In> inputs;
  std::vector<std::string> weights;  // constants of the graph, resident on the device
  double tol;
  be::Attention attention = be::Attention::Auto;
};

// `mean` + `spread` x a wave, plus `step` x the row (or channel) index for
// rows of `row` values.
HostTensor around(const Shape& shape, std::size_t row, float mean, float spread, float step = 0) {
  std::vector<float> v = wave(quorvel::host::tensor::numel_of(shape), 0.37f, spread, mean);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] += step * static_cast<float>(i / row);
  return HostTensor::f32(std::move(v), shape);
}

// `n` values of `base` with the given positions set.
std::vector<float> spikes(std::size_t n, float base, const std::vector<std::pair<std::size_t, float>>& at) {
  std::vector<float> v(n, base);
  for (const auto& [i, x] : at) v[i] = x;
  return v;
}

// The host evaluator over f64 copies of the float inputs: a reference
// whose own rounding stays far below the tolerances.
std::vector<HostTensor> wide_reference(const ir::Node& n, const std::vector<In>& inputs) {
  std::vector<In> wide;
  for (const auto& in : inputs)
    wide.push_back({in.name, in.value.dtype() == ir::DType::F32 ? in.value.cast(ir::DType::F64) : in.value});
  return lower::host_of(n, wide);
}

// The node, its weights resident, computed on the Vulkan device alone and
// compared with the wide reference.
void expect_agreement(const Case& c) {
  SCOPED_TRACE(c.label);
  std::vector<HostTensor> fed;
  ir::Graph g = one_node(c.node, c.inputs, c.weights, true, fed);
  be::Options o = options_with("gpu");
  o.attention = c.attention;
  const auto program = prog::Program::compile("rows", std::move(g), be::Backend::make(o));
  ASSERT_EQ(program->device, program->backend->primary_backend);
  const auto want = wide_reference(c.node, c.inputs);
  Events ev;
  RunResult r;
  try {
    r = run_with_stats(*program, owned(fed));
  } catch (const Error& e) {
    ADD_FAILURE() << e.text();
    return;
  }
  std::string placed;
  for (const auto* rec : ev.with("ggml backend placement")) placed += rec->field("placement")->value;
  EXPECT_EQ(placed.find("\"CPU:"), std::string::npos) << placed;
  EXPECT_EQ(r.stats.fallbacks, 0u);
  ASSERT_EQ(r.out.size(), want.size());
  double w = 0;
  for (std::size_t i = 0; i < want.size(); ++i) w = std::max(w, lower::worst(r.out[i], want[i].cast(ir::DType::F32)));
  std::printf("%s: largest |gpu - reference| %.3g\n", c.label.c_str(), w);
  EXPECT_LE(w, c.tol);
}

std::vector<Case> cases() {
  using lower::values;
  std::vector<Case> list;
  // Rows whose mean is large against their spread: E[x^2] - mean^2 in f32
  // cancels to nothing or below zero.
  const auto layer_norm = [](std::int64_t axis) {
    ir::Node n = node("LayerNormalization", "ln", {"x", "scale", "bias"}, {"y"});
    n.attrs["axis"] = ir::Attr::of_int(axis);
    return n;
  };
  // Inputs of 65536 values and more are kept on the device (sticky), so the
  // operations reading them run there, as after any device operation.
  list.push_back({"LayerNormalization, mean 1000, spread 0.01", layer_norm(-1),
                  {{"x", around({16, 4096}, 4096, 1000, 0.01f)},
                   {"scale", values({4096}, 0.5f, 1.5f, 0.13f)},
                   {"bias", values({4096}, -0.1f, 0.1f, 0.29f)}},
                  {"scale", "bias"}, 1e-3});
  list.push_back({"LayerNormalization, mean 30, spread 0.1, over two axes", layer_norm(1),
                  {{"x", around({16, 8, 512}, 4096, 30, 0.1f, 1)},
                   {"scale", values({8, 512}, 0.5f, 1.5f, 0.13f)},
                   {"bias", values({8, 512}, -0.1f, 0.1f, 0.29f)}},
                  {"scale", "bias"}, 1e-3});
  list.push_back({"InstanceNormalization, channel means from 300, spread 0.05",
                  node("InstanceNormalization", "in", {"x", "scale", "bias"}, {"y"}),
                  {{"x", around({1, 8, 8192}, 8192, 300, 0.05f, 7)},
                   {"scale", values({8}, 0.5f, 1.5f, 0.7f)},
                   {"bias", values({8}, -0.1f, 0.1f, 0.9f)}},
                  {"scale", "bias"}, 1e-3});

  // Rows above 16384 values whose maximum sits in a late chunk and exceeds
  // the rest by more than exp's range.
  const std::size_t S = 20000;
  std::vector<float> sm = spikes(S, 0, {{S - 1, 100}});
  for (const auto& row : {spikes(S, -50, {{3, 40}, {17000, 41}}), spikes(S, -1e30f, {{16500, -1e30f + 1e24f}}),
                          wave(S, 0.01f, 5.0f)})
    sm.insert(sm.end(), row.begin(), row.end());
  list.push_back({"Softmax, rows of 20000, late maximum", node("Softmax", "sm", {"x"}, {"y"}),
                  {{"x", HostTensor::f32(sm, {4, S})}}, {}, 1e-6});
  ir::Node sm0 = node("Softmax", "sm", {"x"}, {"y"});
  sm0.attrs["axis"] = ir::Attr::of_int(0);
  list.push_back({"Softmax over axis 0 of 20000", sm0, {{"x", HostTensor::f32(sm, {S, 4})}}, {}, 1e-6});

  // Attention over 20000 keys, one of which scores 100 above the others:
  // the output is that key's value row.
  const std::size_t D = 8, T = 2;
  std::vector<float> kt(D * S, 0.0f);
  for (std::size_t d = 0; d < D; ++d) kt[d * S + (S - 1)] = 12.5f;  // q . k = 100 with q all 1
  std::vector<quorvel::host::tensor::Bool8> keep(S, quorvel::host::tensor::Bool8(true));
  for (std::size_t s = 100; s < 200; ++s) keep[s] = false;
  ir::Node att = node("FusedAttention", "att", {"q", "kt", "v", "mask"}, {"y"});
  att.domain = "com.microsoft";
  const std::vector<In> att_in = {{"q", HostTensor::f32(std::vector<float>(T * D, 1.0f), {1, 1, T, D})},
                                  {"kt", HostTensor::f32(kt, {1, 1, D, S})},
                                  {"v", values({1, 1, S, D}, -1, 1, 0.13f)},
                                  {"mask", HostTensor::boolean(keep, {1, 1, 1, S})}};
  for (const auto& [mode, tol] : std::vector<std::pair<be::Attention, double>>{
           {be::Attention::Matmul, 1e-5}, {be::Attention::FlashF32, 1e-3}, {be::Attention::Flash, 1e-3}})
    list.push_back({fmt::format("FusedAttention over 20000 keys, {}", be::to_string(mode)), att, att_in, {"kt"}, tol,
                    mode});
  return list;
}

// Rows longer than ggml's Vulkan row reductions cover in one pass (a row of
// 2^20 values summed to its first 131072): sums, means, norms, soft-max
// and attention over rows of 600000 values and more, rows of a length
// that no chunk divides among them.
std::vector<Case> long_cases() {
  using lower::values;
  std::vector<Case> list;
  const auto axes = [](std::int64_t a) { return In{"ax", HostTensor::i64({a}, {1})}; };
  const auto reduce = [](const std::string& op, std::int64_t keepdims) {
    ir::Node n = node(op, "r", {"x", "ax"}, {"y"});
    n.attrs["keepdims"] = ir::Attr::of_int(keepdims);
    return n;
  };
  // Zeros and ones (and one large last value): exact sums in any order.
  const auto thirds = [](const Shape& shape) {
    std::vector<float> v(quorvel::host::tensor::numel_of(shape), 0.0f);
    for (std::size_t i = 0; i < v.size(); i += 3) v[i] = 1.0f;
    v.back() = 1000.0f;
    return HostTensor::f32(std::move(v), shape);
  };
  const std::size_t L = 600001;
  list.push_back({"ReduceSum, a row of 2^20", reduce("ReduceSum", 0), {{"x", thirds({1, 1 << 20})}, axes(-1)},
                  {"ax"}, 0.0});
  list.push_back({"ReduceSum, rows of 600007 in three dimensions", reduce("ReduceSum", 1),
                  {{"x", thirds({2, 2, 600007})}, axes(2)}, {"ax"}, 0.0});
  list.push_back({"ReduceMean over axis 0 of 600001", reduce("ReduceMean", 0),
                  {{"x", values({L, 2}, -1, 3, 0.37f)}, axes(0)}, {"ax"}, 1e-5});

  ir::Node ln = node("LayerNormalization", "ln", {"x", "scale", "bias"}, {"y"});
  list.push_back({"LayerNormalization, rows of 600001, mean 30", ln,
                  {{"x", around({2, L}, L, 30, 0.5f, 1)},
                   {"scale", values({L}, 0.5f, 1.5f, 0.13f)},
                   {"bias", values({L}, -0.1f, 0.1f, 0.29f)}},
                  {"scale", "bias"}, 1e-3});
  list.push_back({"InstanceNormalization, channels of 600001",
                  node("InstanceNormalization", "in", {"x", "scale", "bias"}, {"y"}),
                  {{"x", around({1, 2, L}, L, 300, 0.5f, 7)},
                   {"scale", values({2}, 0.5f, 1.5f, 0.7f)},
                   {"bias", values({2}, -0.1f, 0.1f, 0.9f)}},
                  {"scale", "bias"}, 1e-3});

  // The maximum late in the row, the rest far below it: a sum or maximum
  // of the first part alone is off by far more than the tolerance.
  std::vector<float> sm = spikes(L, -50, {{3, 40}, {L - 7, 41}});
  const std::vector<float> second = spikes(L, 0, {{L - 1, 3}, {L / 2, 2}});
  sm.insert(sm.end(), second.begin(), second.end());
  list.push_back({"Softmax, rows of 600001, late maximum", node("Softmax", "sm", {"x"}, {"y"}),
                  {{"x", HostTensor::f32(sm, {2, L})}}, {}, 1e-6});

  // Attention over 600001 keys, the last of which scores 100 above the
  // others: the output is that key's value row.
  const std::size_t D = 8, T = 2;
  std::vector<float> kt(D * L, 0.0f);
  for (std::size_t d = 0; d < D; ++d) kt[d * L + (L - 1)] = 12.5f;  // q . k = 100 with q all 1
  ir::Node att = node("FusedAttention", "att", {"q", "kt", "v"}, {"y"});
  att.domain = "com.microsoft";
  const std::vector<In> att_in = {{"q", HostTensor::f32(std::vector<float>(T * D, 1.0f), {1, 1, T, D})},
                                  {"kt", HostTensor::f32(kt, {1, 1, D, L})},
                                  {"v", values({1, 1, L, D}, -1, 1, 0.13f)}};
  for (const auto& [mode, tol] : std::vector<std::pair<be::Attention, double>>{
           {be::Attention::Matmul, 1e-5}, {be::Attention::FlashF32, 1e-3}, {be::Attention::Flash, 1e-3}})
    list.push_back({fmt::format("FusedAttention over 600001 keys, {}", be::to_string(mode)), att, att_in, {"kt"}, tol,
                    mode});

  ir::Node cs = node("CumSum", "cs", {"x", "ax"}, {"y"});
  list.push_back({"CumSum, a row of 2^20", cs, {{"x", thirds({1, 1 << 20})}, {"ax", HostTensor::i64({1}, {})}},
                  {"ax"}, 0.0});
  return list;
}

}  // namespace rows

// LayerNormalization, InstanceNormalization, Softmax and attention on the
// Vulkan device agree with a double-precision reference on rows that ggml's
// Vulkan shaders get wrong as single operations.
TEST(GpuLowering, NormalisationAndLongSoftmaxAgreeWithAWideReference) {
  EXPECT_CHILD_PASSES([] {
    show_vulkan_devices();
    for (const auto& c : rows::cases()) rows::expect_agreement(c);
  });
}

// ReduceSum, ReduceMean, the normalisations, Softmax, attention and CumSum
// on the Vulkan device agree with a double-precision reference over rows
// longer than ggml's Vulkan row reductions take in one pass.
TEST(GpuLowering, LongRowsAgreeWithAWideReference) {
  EXPECT_CHILD_PASSES([] {
    show_vulkan_devices();
    for (const auto& c : rows::long_cases()) rows::expect_agreement(c);
  });
}


// The sticky cache on the Vulkan device: the copy is on the device, and the
// input is compared with a host copy kept beside it. A change of one bit
// anywhere is seen (the new values are uploaded and kept, and the host
// copy follows), and the same values again are served.
TEST(GpuSticky, DeviceCopyIsComparedWithItsHostCopy) {
  EXPECT_CHILD_PASSES([] {
    show_vulkan_devices();
    ggml_backend_t gpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_GPU, nullptr);
    ASSERT_NE(gpu, nullptr);
    {
      quorvel::exec::sticky::Sticky cache;
      std::vector<float> data(65536);
      for (std::size_t i = 0; i < data.size(); ++i) data[i] = 0.5f + static_cast<float>(i);
      const Shape shape{256, 256};
      const auto read = [](const quorvel::exec::value::DeviceTensor& t) {
        std::vector<float> out(t.numel());
        ggml_backend_tensor_get(t.tensor, out.data(), 0, out.size() * 4);
        return out;
      };
      const auto first = cache.get_raw(gpu, "x", shape, data);
      ASSERT_TRUE(first);
      EXPECT_FALSE(cache.entries.at("x").host);
      ASSERT_TRUE(cache.get_raw(gpu, "x", shape, data));
      EXPECT_EQ(cache.hits, 1u);
      for (const std::size_t pos : {0u, 65u, 30001u, 65535u}) {
        SCOPED_TRACE(pos);
        std::uint32_t bits;
        std::memcpy(&bits, &data[pos], 4);
        bits ^= 1u;
        std::memcpy(&data[pos], &bits, 4);
        const std::uint64_t hits = cache.hits;
        const auto changed = cache.get_raw(gpu, "x", shape, data);
        ASSERT_TRUE(changed);
        EXPECT_EQ(changed->tensor, first->tensor);
        EXPECT_EQ(cache.hits, hits);
        EXPECT_EQ(read(*changed), data);
        ASSERT_TRUE(cache.get_raw(gpu, "x", shape, data));
        EXPECT_EQ(cache.hits, hits + 1);
      }
    }
    ggml_backend_free(gpu);
  });
}

}  // namespace resident

// Failures recorded so far by the running test.
int failed_parts() {
  const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
  int n = 0;
  for (int i = 0; i < result->total_part_count(); ++i) n += result->GetTestPartResult(i).failed() ? 1 : 0;
  return n;
}

// Each case runs in a child of its own, so one that stops its process does
// not hide the others.
TEST(GpuLowering, ConvTransposeAndLstmAgreeWithWeightsFedAndResident) {
  for (const auto& c : resident::cases()) {
    for (const bool weights_resident : {false, true}) {
      const int rc = in_child([&] {
        const int before = failed_parts();
        show_vulkan_devices();
        resident::expect_agreement(c, weights_resident);
        return failed_parts() > before ? 1 : 0;
      });
      if (rc == NO_DEVICE) GTEST_SKIP() << "no Vulkan device on this machine";
      EXPECT_EQ(rc, 0) << c.label << (weights_resident ? ", weights resident" : ", weights fed")
                       << ": the child's failures are printed above";
    }
  }
}

// The device's resident copy of a large input is told apart from a crafted
// input whose three changed elements defeat an unkeyed hash: y = 2x gives
// the new input's product.
TEST(GpuProgram, ResidentInputIsNotServedForACraftedInput) {
  EXPECT_CHILD_PASSES([] {
    show_vulkan_devices();
    ir::Graph g;
    g.inputs = {desc("x")};
    g.outputs = {desc("y")};
    g.initializers["two"] = constant(HostTensor::f32({2.0f}, {}));
    g.nodes = {node("Mul", "mul", {"x", "two"}, {"y"})};
    const auto program = prog::Program::compile("sticky", std::move(g), be::Backend::make(options_with("gpu")));
    ASSERT_EQ(program->device, program->backend->primary_backend);
    std::vector<float> a(65536);
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = 0.5f + static_cast<float>(i);
    const std::vector<float> b = crafted_collision(a);
    for (int i = 0; i < 2; ++i) {
      const auto [out, stats] = run_with_stats(*program, owned({HostTensor::f32(a, {256, 256})}));
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(f32s(out[0])[8], 2 * a[8]);
      EXPECT_EQ(stats.sticky_hits, i == 0 ? 0u : 1u);
    }
    const auto [out, stats] = run_with_stats(*program, owned({HostTensor::f32(b, {256, 256})}));
    ASSERT_EQ(out.size(), 1u);
    const std::vector<float> y = f32s(out[0]);
    for (std::size_t i : {0u, 8u, 9u, 10u}) EXPECT_EQ(y[i], 2 * b[i]) << "element " << i;
    EXPECT_EQ(stats.sticky_hits, 0u);
  });
}

// ---- tensors beyond what the device can bind ----

namespace limits {

// Exit code of a child whose device takes tensors too large for this
// machine's memory to try.
constexpr int TOO_LARGE = NO_DEVICE + 1;

enum class Kind { StickyInput, MatMulWeight, GatherTable, AutoDevice };

struct Case {
  std::string label;
  Kind kind;
  bool beyond;  // one element (or row) beyond the range, else exactly at it
};

std::string text(Kind k) {
  switch (k) {
    case Kind::StickyInput: return "sticky input";
    case Kind::MatMulWeight: return "MatMul weight (weights=f32)";
    case Kind::GatherTable: return "Gather table";
    case Kind::AutoDevice: return "device=auto, MatMul weight";
  }
  return "";
}

// Whether ggml's backend `b` runs anything on an f32 tensor of `n` elements
// (asked as the scheduler asks for a graph leaf).
bool runs_on(ggml_backend* b, std::size_t n) {
  ggml_init_params params{2 * ggml_tensor_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(params);
  if (ctx == nullptr) return false;
  const bool ok = ggml_backend_supports_op(b, ggml_new_tensor_1d(ctx, GGML_TYPE_F32, static_cast<std::int64_t>(n)));
  ggml_free(ctx);
  return ok;
}

// The most f32 elements one tensor on the device may hold, as ggml reports
// it: ggml's Vulkan backend runs nothing on a tensor beyond its storage
// buffer range (or its largest buffer), and its buffer type makes no
// buffer beyond its largest. 2^25 on lavapipe (a 128 MiB range).
std::size_t range_elements(ggml_backend* b) {
  std::size_t lo = 1, hi = ggml_backend_buft_get_max_size(ggml_backend_get_default_buffer_type(b)) / sizeof(float);
  if (!runs_on(b, lo)) return 0;
  if (runs_on(b, hi)) return hi;
  while (hi - lo > 1) {  // runs on lo elements, not on hi
    const std::size_t mid = lo + (hi - lo) / 2;
    (runs_on(b, mid) ? lo : hi) = mid;
  }
  return lo;
}

// The largest divisor of n that is at most `most`: a row length for a
// matrix of exactly n elements.
std::size_t row_length(std::size_t n, std::size_t most) {
  for (std::size_t d = std::min(n, most); d > 1; --d)
    if (n % d == 0) return d;
  return 1;
}

// Memory this process may still take, in bytes (MemAvailable).
std::uint64_t memory_available() {
  FILE* f = std::fopen("/proc/meminfo", "r");
  if (f == nullptr) return 0;
  char line[256];
  unsigned long long kib = 0;
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1) break;
  std::fclose(f);
  return static_cast<std::uint64_t>(kib) << 10;
}

// Runs the case; the program is compiled and called twice, and compared
// with the host evaluator.
void run_case(const Case& c) {
  SCOPED_TRACE(c.label);
  show_vulkan_devices();
  be::Options o = options_with(c.kind == Kind::AutoDevice ? "auto" : "gpu");
  if (c.kind == Kind::MatMulWeight || c.kind == Kind::AutoDevice) o.apply("weights", "f32");
  auto b = be::Backend::make(o);
  ASSERT_TRUE(b->has_gpu);
  // The large tensor holds exactly the device's range of elements, or one
  // element (or row) more.
  const std::size_t range = range_elements(b->primary_backend);
  ASSERT_GT(range, 0u);
  // The test's values, the program's copy, the device's (a software
  // device's memory is the process's) and the host evaluator's operand.
  const std::uint64_t need = std::uint64_t{4} * (range + 8192) * sizeof(float), have = memory_available();
  if (need > have) {
    std::fprintf(stderr, "the device holds tensors of %zu floats: a case needs about %llu MiB, %llu MiB available\n",
                 range, static_cast<unsigned long long>(need >> 20), static_cast<unsigned long long>(have >> 20));
    child_exit(TOO_LARGE);
  }
  if (c.kind == Kind::AutoDevice) {
    // A threshold the weight reaches either way (it counts two bytes an
    // element).
    o.apply("gpu_min_weight_mb", std::to_string(std::max<std::size_t>(1, 2 * range >> 20)));
    b = be::Backend::make(o);
  }

  ir::Graph g;
  g.outputs = {desc("y")};
  std::vector<HostTensor> fed;
  std::shared_ptr<const HostTensor> weight;
  ir::Node n;
  std::string op;  // the ggml operation reading the large tensor
  std::vector<const HostTensor*> host_in;
  HostTensor x, idx;
  switch (c.kind) {
    case Kind::StickyInput: {
      // One row of the range's elements and one more beyond it, rows of up
      // to 4096 holding exactly the range at it ([8192, 4096] on lavapipe),
      // summed along the last axis. Values 0 and 1 (and one large last
      // element) sum exactly in any order.
      const std::size_t count = range + (c.beyond ? 1 : 0), cols = row_length(range, 4096);
      std::vector<float> v(count, 0.0f);
      for (std::size_t i = 0; i < count; i += 3) v[i] = 1.0f;
      v.back() = 1000.0f;
      x = HostTensor::f32(std::move(v), c.beyond ? Shape{count} : Shape{range / cols, cols});
      g.inputs = {desc("x")};
      g.initializers["ax"] = constant(HostTensor::i64({-1}, {1}));
      n = node("ReduceSum", "sum", {"x", "ax"}, {"y"});
      fed = {x};
      host_in = {&x, g.initializers["ax"].get()};
      op = "SUM_ROWS";
      break;
    }
    case Kind::MatMulWeight:
    case Kind::AutoDevice: {
      // [K, N] f32 of rows of up to 8192: the range at K = range / N
      // (4096 on lavapipe).
      const std::size_t N = row_length(range, 8192), K = range / N + (c.beyond ? 1 : 0);
      weight = std::make_shared<const HostTensor>(HostTensor::f32(wave(K * N, 0.011f, 0.5f), {K, N}));
      x = HostTensor::f32(wave(K, 0.37f, 1.0f), {1, K});
      g.inputs = {desc("x")};
      g.initializers["w"] = weight;
      n = node("MatMul", "mm", {"x", "w"}, {"y"});
      fed = {x};
      host_in = {&x, weight.get()};
      op = "MUL_MAT";
      break;
    }
    case Kind::GatherTable: {
      // [R, C] f32 (a gather table is not narrowed) of rows of up to 4096:
      // the range at R = range / C (8192 on lavapipe).
      const std::size_t C = row_length(range, 4096), R = range / C + (c.beyond ? 1 : 0);
      weight = std::make_shared<const HostTensor>(HostTensor::f32(wave(R * C, 0.013f, 2.0f), {R, C}));
      idx = HostTensor::i64({0, static_cast<std::int64_t>(R - 1), 5}, {3});
      g.inputs = {desc("i", ir::DType::I64)};
      g.initializers["t"] = weight;
      n = node("Gather", "ga", {"t", "i"}, {"y"});
      fed = {idx};
      host_in = {weight.get(), &idx};
      op = "GET_ROWS";
      break;
    }
  }
  g.nodes = {n};
  const std::vector<HostTensor> want = quorvel::host::eval::eval(n, host_in);

  Events ev;
  const auto p = prog::Program::compile("limits", std::move(g), b);
  if (c.kind == Kind::AutoDevice) {
    // A program whose weights the GPU cannot hold runs on the CPU.
    EXPECT_EQ(p->device, c.beyond ? b->cpu() : b->primary_backend);
    EXPECT_EQ(p->device_name, c.beyond ? "CPU" : b->primary);
    EXPECT_EQ(p->weights.cpu_held, 0u);
  } else {
    EXPECT_EQ(p->device, b->primary_backend);
    if (weight != nullptr) {
      EXPECT_EQ(p->weights.cpu_held, c.beyond ? 1u : 0u);
      EXPECT_EQ(ev.count("weight kept on the cpu backend"), c.beyond ? 1u : 0u);
    }
  }
  const bool on_gpu = !c.beyond;
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(fmt::format("call {}", call + 1));
    Events run_ev;
    const auto [got, stats] = run_with_stats(*p, owned(fed));
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].shape, want[0].shape);
    // f32 sums of whole numbers and gathered rows are exact; the device's
    // matrix product holds its operands in f16.
    const double tol = op == "MUL_MAT" && on_gpu ? 5e-2 : op == "MUL_MAT" ? 1e-3 : 0.0;
    EXPECT_LE(lower::worst(got[0], want[0]), tol);
    EXPECT_EQ(stats.fallbacks, 0u);
    if (p->device == b->primary_backend) {
      std::string placed;
      for (const auto* rec : run_ev.with("ggml backend placement")) placed += rec->field("placement")->value;
      const std::string where = fmt::format("\"{}:{}\"", on_gpu ? b->primary : "CPU", op);
      EXPECT_NE(placed.find(where), std::string::npos) << where << " " << placed;
    }
    if (c.kind == Kind::StickyInput) {
      EXPECT_EQ(stats.sticky_hits, call == 1 && on_gpu ? 1u : 0u);
    }
  }
}

}  // namespace limits

// A tensor one element or row beyond the device's largest storage buffer
// stays in the CPU backend's memory with its readers (sticky inputs are not
// kept on the device then); one exactly at that size stays on the device.
// Each case runs in a child of its own (the tensors are large).
TEST(GpuLimits, TensorsBeyondTheDeviceRangeStayOnTheCpu) {
  using limits::Kind;
  for (const Kind k : {Kind::StickyInput, Kind::MatMulWeight, Kind::GatherTable, Kind::AutoDevice})
    for (const bool beyond : {true, false}) {
      const limits::Case c{fmt::format("{}, {} the range", limits::text(k), beyond ? "one beyond" : "at"), k, beyond};
      const int rc = in_child([&] {
        const int before = failed_parts();
        limits::run_case(c);
        return failed_parts() > before ? 1 : 0;
      });
      if (rc == NO_DEVICE) GTEST_SKIP() << "no Vulkan device on this machine";
      if (rc == limits::TOO_LARGE)
        GTEST_SKIP() << "the device's tensors are too large for this machine's memory (the child printed the sizes)";
      EXPECT_EQ(rc, 0) << c.label << ": the child's failures are printed above (100 + signal when it crashed)";
    }
}

// A graph whose Vulkan buffer cannot be had fails its call (ggml went on
// without the buffer its reservation could not allocate, and stopped the
// process); the next calls on the program answer. (a + b) * w: the product
// reads the resident w and runs on the device, its 131 MB result made
// there, under a cap that leaves 100 MiB. The cap counts the device's
// memory only where it is the process's (a software device such as
// lavapipe); on any other device the case is skipped.
TEST(GpuLimits, AGraphTheDeviceCannotAllocateFailsTheCall) {
  // Exit code of a child whose device's memory the cap does not count.
  constexpr int NOT_COUNTED = NO_DEVICE + 2;
  const int rc = in_child([] {
    show_vulkan_devices();
    constexpr std::size_t COLS = 8000;
    ir::Graph g;
    g.inputs = {desc("a"), desc("b")};
    g.outputs = {desc("y")};
    g.initializers["w"] = constant(HostTensor::f32(std::vector<float>(COLS, 2.0f), {1, COLS}));
    g.nodes = {node("Add", "add", {"a", "b"}, {"s"}), node("Mul", "mul", {"s", "w"}, {"y"})};
    const auto p = prog::Program::compile("graph", std::move(g), be::Backend::make(options_with("gpu")));
    ASSERT_EQ(p->device, p->backend->primary_backend);
    const auto small = [&] {
      Events ev;
      const auto out = p->run(owned({HostTensor::f32({1, 2}, {2, 1}), HostTensor::f32(std::vector<float>(COLS, 0.5f), {1, COLS})}));
      ASSERT_EQ(out.size(), 1u);
      ASSERT_EQ(out[0].shape, (Shape{2, COLS}));
      const std::vector<float> y = f32s(out[0]);
      EXPECT_EQ(y.front(), 3.0f);
      EXPECT_EQ(y.back(), 5.0f);
      std::string placed;
      for (const auto* rec : ev.with("ggml backend placement")) placed += rec->field("placement")->value;
      EXPECT_NE(placed.find(fmt::format("\"{}:MUL\"", p->backend->primary)), std::string::npos) << placed;
    };
    small();
    rlimit r{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &r), 0);
    const rlim_t unlimited = r.rlim_cur;
    r.rlim_cur = static_cast<rlim_t>(address_space() + (std::uint64_t{100} << 20));
    ASSERT_EQ(setrlimit(RLIMIT_AS, &r), 0);
    const std::size_t graph_bytes = 4096 * COLS * sizeof(float);
    if (ggml_backend_buffer_t probe =
            ggml_backend_buft_alloc_buffer(ggml_backend_get_default_buffer_type(p->device), graph_bytes)) {
      ggml_backend_buffer_free(probe);
      child_exit(NOT_COUNTED);
    }
    try {
      p->run(owned({HostTensor::f32(std::vector<float>(4096, 1.0f), {4096, 1}),
                    HostTensor::f32(std::vector<float>(COLS, 0.5f), {1, COLS})}));
      ADD_FAILURE() << "the graph's buffers were had within 100 MiB";
    } catch (const Error& e) {
      EXPECT_EQ(e.text().rfind("ggml: scheduler could not allocate a graph of ", 0), 0u) << e.text();
    }
    EXPECT_FALSE(p->backend->run_lock.poisoned());
    for (int i = 0; i < 2; ++i) small();
    r.rlim_cur = unlimited;
    ASSERT_EQ(setrlimit(RLIMIT_AS, &r), 0);
    small();
  });
  if (rc == NO_DEVICE) GTEST_SKIP() << "no Vulkan device on this machine";
  if (rc == NOT_COUNTED)
    GTEST_SKIP() << "the device's memory is not the process's (a hardware GPU): the address-space cap cannot make "
                    "its allocation fail";
  EXPECT_EQ(rc, 0) << "the child's failures are printed above";
}
