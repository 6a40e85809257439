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
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <ggml-backend.h>
#include <ggml.h>

#include "child.h"
#include "error.h"
#include "exec/backend.h"
#include "capture.h"
#include "exec/program.h"
#include "exec/run_support.h"
#include "ggml/vulkan_loader.h"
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

TensorPtr constant(HostTensor t) { return std::make_shared<const HostTensor>(std::move(t)); }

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
