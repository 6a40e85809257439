#include "exec/ops_nn.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "exec/device_compare.h"
#include "exec/run_support.h"

namespace {

using namespace quorvel::testing;
namespace ir = quorvel::ir;
namespace on = quorvel::exec::ops_nn;
using quorvel::exec::backend::WeightPrecision;
using quorvel::host::tensor::shape_text;

ir::Node make_node(std::string_view op, const std::vector<std::string>& in) {
  std::vector<std::string_view> i(in.begin(), in.end());
  return ir::Node::make(op, "n", i, {"y"});
}

struct Case {
  std::string label;
  ir::Node node;
  std::vector<Named> inputs;
  std::vector<Named> consts;
};

// Node inputs in order: graph inputs a0, a1, ... of `ins`, then constants
// w0, w1, ... of `ws`.
Case nn_case(std::string_view op, std::vector<Shape> ins, std::vector<Shape> ws = {}) {
  Case c;
  c.label = std::string(op);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < ins.size(); ++i) {
    names.push_back(fmt::format("a{}", i));
    c.inputs.push_back({names.back(), uniform(ins[i], -1, 1, 31 * i + 7)});
    c.label += " " + shape_text(ins[i]);
  }
  for (std::size_t i = 0; i < ws.size(); ++i) {
    names.push_back(fmt::format("w{}", i));
    c.consts.push_back({names.back(), uniform(ws[i], -1, 1, 13 * i + 5)});
    c.label += " const" + shape_text(ws[i]);
  }
  c.node = make_node(op, names);
  return c;
}

Case attr(Case c, const std::string& name, ir::Attr a, const std::string& note) {
  c.node.attrs[name] = std::move(a);
  c.label += " " + note;
  return c;
}
Case attr_i(Case c, const std::string& name, std::int64_t v) {
  return attr(std::move(c), name, ir::Attr::of_int(v), fmt::format("{}={}", name, v));
}
Case attr_ints(Case c, const std::string& name, std::vector<std::int64_t> v) {
  const std::string note = fmt::format("{}={}", name, shape_text(v));
  return attr(std::move(c), name, ir::Attr::of_ints(std::move(v)), note);
}

// Allowed |device - host| relative to the largest |host| value, by the
// precision the weights are kept in (f16 and Q8_0 also round the activations
// they meet).
double tolerance(WeightPrecision w) {
  switch (w) {
    case WeightPrecision::F32: return 1e-5;
    case WeightPrecision::F16: return 4e-3;
    case WeightPrecision::Q8_0: return 3e-2;
  }
  return 0;
}

void expect_device_matches_host(const Case& c, WeightPrecision w = WeightPrecision::F32,
                                const std::optional<quorvel::exec::backend::Options>& options = std::nullopt) {
  SCOPED_TRACE(c.label + " weights " + std::string(quorvel::exec::backend::to_string(w)));
  const HostTensor want = run_host(c.node, c.inputs, c.consts);
  DeviceRun got;
  try {
    got = run_graph(one_node_graph(c.node, c.inputs, c.consts), c.inputs, options ? *options : device_options(w));
  } catch (const quorvel::error::Error& e) {
    FAIL() << e.text();
  }
  EXPECT_EQ(got.device_ops, 1u);
  EXPECT_EQ(got.fallbacks, 0u);
  EXPECT_TRUE(got.declines.empty()) << (got.declines.empty() ? "" : got.declines[0]);
  const double diff = max_abs_diff(got.out, want);
  EXPECT_LE(diff, tolerance(w) * std::max(1.0, max_abs(want)));
}

// ---- tables ----

std::vector<Case> matmul_cases() {
  std::vector<Case> out;
  const std::vector<std::pair<Shape, Shape>> act = {{{2, 3, 4}, {4, 5}},       {{3, 4}, {2, 4, 5}},
                                                    {{2, 1, 3, 4}, {5, 4, 6}}, {{4, 8}, {8, 3}},
                                                    {{1, 2, 3, 4}, {1, 2, 4, 2}}, {{2, 3, 4}, {2, 4, 1}}};
  for (const auto& [a, b] : act) out.push_back(nn_case("MatMul", {a, b}));
  // B already transposed, [N, K].
  out.push_back(attr_i(nn_case("MatMul", {{3, 4}, {5, 4}}), "__b_transposed", 1));
  return out;
}

// Products whose second operand is a constant weight: pre-transposed at
// compile time and kept in the chosen precision.
std::vector<Case> weight_cases() {
  std::vector<Case> out;
  out.push_back(nn_case("MatMul", {{2, 3, 64}}, {{64, 16}}));
  out.push_back(nn_case("MatMul", {{5, 64}}, {{64, 32}}));
  out.push_back(nn_case("MatMul", {{1, 96}}, {{96, 8}}));
  out.push_back(nn_case("MatMul", {{4, 40}}, {{40, 8}}));  // rows of 40: f16 even when Q8_0 is asked for
  out.push_back(attr_i(nn_case("Gemm", {{4, 64}}, {{16, 64}}), "transB", 1));
  out.push_back(nn_case("Gemm", {{4, 64}}, {{64, 16}, {16}}));
  return out;
}

std::vector<Case> gemm_cases() {
  std::vector<Case> out;
  out.push_back(nn_case("Gemm", {{3, 4}, {4, 5}}));
  out.push_back(attr_i(nn_case("Gemm", {{4, 3}, {4, 5}}), "transA", 1));
  out.push_back(attr_i(nn_case("Gemm", {{3, 4}, {5, 4}}), "transB", 1));
  out.push_back(attr_i(attr_i(nn_case("Gemm", {{4, 3}, {5, 4}, {5}}), "transA", 1), "transB", 1));
  for (const Shape& cs : std::vector<Shape>{{5}, {3, 5}, {1, 1}, {3, 1}, {}})
    out.push_back(nn_case("Gemm", {{3, 4}, {4, 5}, cs}));
  Case scaled = nn_case("Gemm", {{3, 4}, {4, 5}, {3, 5}});
  scaled = attr(std::move(scaled), "alpha", ir::Attr::of_float(0.5f), "alpha=0.5");
  out.push_back(attr(std::move(scaled), "beta", ir::Attr::of_float(2.0f), "beta=2"));
  out.push_back(attr(nn_case("Gemm", {{3, 4}, {4, 5}}), "alpha", ir::Attr::of_float(1.0000001f), "alpha=1.0000001"));
  return out;
}

std::vector<Case> conv_cases() {
  std::vector<Case> out;
  out.push_back(nn_case("Conv", {{1, 4, 16}, {6, 4, 3}}));
  out.push_back(attr_ints(nn_case("Conv", {{1, 4, 16}, {6, 4, 3}, {6}}), "pads", {1, 1}));
  out.push_back(attr_ints(nn_case("Conv", {{2, 4, 16}, {6, 4, 3}, {6}}), "pads", {1, 2}));
  out.push_back(attr_ints(attr_ints(nn_case("Conv", {{1, 2, 10}, {3, 2, 3}}), "strides", {2}), "dilations", {2}));
  out.push_back(attr_ints(attr_ints(nn_case("Conv", {{2, 3, 17}, {5, 3, 4}, {5}}), "strides", {3}), "pads", {2, 0}));
  out.push_back(nn_case("Conv", {{1, 3, 9}, {1, 3, 2}, {}}));  // a scalar bias for one channel
  out.push_back(attr_ints(nn_case("Conv", {{1, 8, 32}}, {{16, 8, 5}, {16}}), "pads", {2, 2}));
  // Tap counts with their own copy loops (1, 5, 7) and one without (6), over
  // two batch rows split between the threads.
  out.push_back(nn_case("Conv", {{2, 3, 11}, {4, 3, 1}}));
  out.push_back(attr_ints(nn_case("Conv", {{2, 5, 23}, {3, 5, 5}}), "pads", {2, 1}));
  out.push_back(attr_ints(nn_case("Conv", {{2, 4, 19}, {2, 4, 7}, {2}}), "pads", {3, 3}));
  out.push_back(attr_ints(nn_case("Conv", {{2, 2, 15}, {3, 2, 6}}), "pads", {0, 5}));
  return out;
}

// Transposed convolutions of batch one, each with the weight as a graph
// input and as a constant (packed for the product at compile time when the
// group is 1).
std::vector<Case> conv_transpose_cases() {
  std::vector<Case> out;
  const auto both = [&](Shape x, Shape w, std::optional<Shape> b, const auto& with_attrs) {
    std::vector<Shape> ins{x, w};
    if (b) ins.push_back(*b);
    out.push_back(with_attrs(nn_case("ConvTranspose", ins)));
    std::vector<Shape> ws{w};
    if (b) ws.push_back(*b);
    out.push_back(with_attrs(nn_case("ConvTranspose", {x}, ws)));
  };
  const auto plain = [](Case c) { return c; };
  both({1, 4, 5}, {4, 3, 2}, std::nullopt, [](Case c) { return attr_ints(std::move(c), "strides", {2}); });
  both({1, 4, 5}, {4, 3, 2}, Shape{3}, [](Case c) {
    return attr_ints(attr_ints(std::move(c), "strides", {2}), "output_padding", {1});
  });
  both({1, 4, 9}, {4, 3, 4}, Shape{3}, [](Case c) {
    return attr_ints(attr_ints(std::move(c), "strides", {3}), "pads", {1, 2});
  });
  both({1, 6, 7}, {6, 5, 8}, Shape{5}, [](Case c) {
    return attr_ints(attr_ints(attr_ints(std::move(c), "strides", {4}), "pads", {2, 2}), "output_padding", {3});
  });
  both({1, 3, 6}, {3, 2, 3}, std::nullopt, plain);  // stride 1: taps overlap
  both({1, 16, 32}, {16, 8, 8}, Shape{8}, [](Case c) {
    return attr_ints(attr_ints(std::move(c), "strides", {4}), "pads", {2, 2});
  });
  // Depthwise: group = channels, one output channel each.
  both({1, 8, 6}, {8, 1, 3}, Shape{8}, [](Case c) {
    return attr_ints(attr_i(std::move(c), "group", 8), "strides", {2});
  });
  both({1, 4, 5}, {4, 1, 4}, std::nullopt, [](Case c) {
    return attr_ints(attr_ints(attr_i(std::move(c), "group", 4), "strides", {3}), "pads", {1, 0});
  });
  return out;
}

quorvel::exec::backend::Options conv_transpose_options(bool matmul) {
  auto o = device_options();
  o.conv_transpose_matmul = matmul;
  return o;
}

// ---- device against host ----

TEST(NnVsHost, ConvTransposeBothLowerings) {
  for (const bool matmul : {true, false}) {
    SCOPED_TRACE(matmul ? "matrix product" : "ggml conv_transpose_1d");
    for (const auto& c : conv_transpose_cases())
      expect_device_matches_host(c, WeightPrecision::F32, conv_transpose_options(matmul));
  }
}

TEST(NnVsHost, ConvTransposePackedWeightIsTheMatrixProductsOperand) {
  // A constant weight of group 1 is packed at compile time and read from the
  // node's last input; the result is the unpacked one.
  const Case c = attr_ints(nn_case("ConvTranspose", {{1, 4, 5}}, {{4, 3, 2}, {3}}), "strides", {2});
  auto program = quorvel::exec::program::Program::compile("test", one_node_graph(c.node, c.inputs, c.consts),
                                                           quorvel::exec::backend::Backend::make(device_options()));
  const auto& packed = program->graph.nodes.at(0);
  EXPECT_EQ(packed.attr_i("__w_prepacked", 0), 1);
  EXPECT_EQ(packed.inputs.size(), 4u);
  expect_device_matches_host(c);
}

TEST(NnVsHost, MatMul) {
  for (const auto& c : matmul_cases()) expect_device_matches_host(c);
}

TEST(NnVsHost, WeightsInEachPrecision) {
  for (const auto w : {WeightPrecision::F32, WeightPrecision::F16, WeightPrecision::Q8_0})
    for (const auto& c : weight_cases()) expect_device_matches_host(c, w);
}

TEST(NnVsHost, Gemm) {
  for (const auto& c : gemm_cases()) expect_device_matches_host(c);
}

TEST(NnVsHost, Conv) {
  for (const auto& c : conv_cases()) expect_device_matches_host(c);
}

TEST(NnVsHost, WeightsAreResidentInTheChosenType) {
  // The weight reaches the product in its stored type: the results differ
  // from f32 by the rounding of that type, and not at all for f32.
  const Case c = nn_case("MatMul", {{4, 64}}, {{64, 32}});
  const HostTensor want = run_host(c.node, c.inputs, c.consts);
  const auto diff = [&](WeightPrecision w) {
    return max_abs_diff(run_graph(one_node_graph(c.node, c.inputs, c.consts), c.inputs, device_options(w)).out, want);
  };
  const double f32 = diff(WeightPrecision::F32), f16 = diff(WeightPrecision::F16), q8 = diff(WeightPrecision::Q8_0);
  EXPECT_LT(f32, 1e-5);
  EXPECT_GT(f16, f32);
  EXPECT_GT(q8, f16);
}

// ---- declines and errors ----

TEST(NnDeclines, RunOnTheHostWithTheRightResult) {
  struct D {
    Case c;
    const char* msg;
  };
  std::vector<D> cases;
  cases.push_back({nn_case("MatMul", {{3, 4}, {4}}), "MatMul with a 1-D operand"});
  cases.push_back({nn_case("MatMul", {{4}, {4, 2}}), "MatMul with a 1-D operand"});
  cases.push_back({attr_i(nn_case("Conv", {{1, 4, 8}, {4, 2, 3}}), "group", 2), "grouped Conv"});
  cases.push_back({nn_case("Conv", {{1, 2, 8}, {3, 2, 3}, {5}}), "conv bias 5 vs channels 3"});
  cases.push_back({nn_case("Gemm", {{2, 3, 4}, {4, 5}}), "Gemm wants 2-D operands"});
  cases.push_back({nn_case("MatMul", {{0, 4}, {4, 3}}), "empty tensor [0, 4] on device"});
  // ConvTranspose: batches, dilation and groupings other than depthwise stay
  // on the host, whichever lowering is set.
  cases.push_back({nn_case("ConvTranspose", {{2, 4, 5}, {4, 3, 2}}),
                   "native ggml ConvTranspose requires batch size one"});
  cases.push_back({attr_ints(nn_case("ConvTranspose", {{1, 4, 5}, {4, 3, 2}}), "dilations", {2}),
                   "dilated ConvTranspose"});
  cases.push_back({attr_ints(attr_i(nn_case("ConvTranspose", {{1, 8, 5}, {8, 1, 2}}), "group", 8), "dilations", {2}),
                   "dilated ConvTranspose"});
  cases.push_back({attr_i(nn_case("ConvTranspose", {{1, 8, 6}, {8, 2, 3}}), "group", 8),
                   "ConvTranspose group 8 for channels 8, weight [8, 2, 3]"});
  cases.push_back({attr_i(nn_case("ConvTranspose", {{2, 8, 6}, {8, 1, 3}}), "group", 8),
                   "ConvTranspose group 8 for channels 8, weight [8, 1, 3]"});
  cases.push_back({nn_case("ConvTranspose", {{1, 2, 3}, {2, 2, 2}, {3}}), "conv bias 3 vs channels 2"});
  for (const auto& d : cases) {
    SCOPED_TRACE(d.c.label);
    expect_declined(d.c.node, d.c.inputs, d.c.consts, d.msg);
  }
}

TEST(NnDeclines, PadsThatCropEveryPositionEndTheCall) {
  // Refused where the device lowering starts, as the host refuses them.
  for (const auto& [pads, text] : std::vector<std::pair<std::vector<std::int64_t>, std::string>>{
           {{2, 2}, "model: ConvTranspose(n): shape: conv_transpose1d output length 0 after pads 2 and 2"},
           {{5, 0}, "model: ConvTranspose(n): shape: conv_transpose1d output length -1 after pads 5 and 0"}}) {
    const Case c = attr_ints(nn_case("ConvTranspose", {{1, 2, 3}, {2, 2, 2}}), "pads", pads);
    Events ev;
    EXPECT_EQ(error_text([&] { run_graph(one_node_graph(c.node, c.inputs), c.inputs, device_options(), &ev); }),
              text);
    EXPECT_EQ(ev.count("device emitter declined, using host"), 0u);
  }
}

TEST(NnDeclines, TwoDimensionalConvIsTheHostsToRefuse) {
  // No strides, pads or dilations: the attributes pass as 1-D ones.
  const Case c = nn_case("Conv", {{1, 2, 5, 5}, {3, 2, 3, 3}});
  Events ev;
  EXPECT_EQ(error_text([&] { run_graph(one_node_graph(c.node, c.inputs), c.inputs, device_options(), &ev); }),
            "model: Conv(n): shape: conv1d wants 3-D tensors, got [1, 2, 5, 5] and [3, 2, 3, 3]");
  EXPECT_EQ(ev.field("device emitter declined, using host", "msg"), "Conv other than 1-D");
}

struct NnDirect : EmitCall {
  // A staged input under a name not used before in this run (the run caches
  // uploads by value name).
  std::optional<rt::In> staged(Shape s, std::string name) {
    return rt::In{Value::staged_of(uniform(s, -1, 1, 3)), fmt::format("{}.{}", name, ++uses)};
  }
  int uses = 0;
};

TEST_F(NnDirect, Errors) {
  const auto emit = [&](const ir::Node& n, rt::Ins ins) {
    return error_text([&] { on::emit(cx, n, ins); });
  };
  EXPECT_EQ(emit(make_node("Relu", {"x"}), {staged({1, 2, 3}, "x")}), "unsupported: device nn op Relu");
  EXPECT_EQ(emit(make_node("ConvTranspose", {"x", "w"}), {staged({1, 2, 3}, "x"), staged({3, 2, 3}, "w")}),
            "shape: conv_transpose channels 2 vs weight 3");
  EXPECT_EQ(emit(make_node("MatMul", {"a", "b"}), {staged({2, 3}, "a")}), "model: MatMul(n): missing input 1");
  EXPECT_EQ(emit(make_node("MatMul", {"a", "b"}), {staged({2, 3}, "a"), staged({4, 5}, "b")}),
            "shape: matmul inner dims 4 vs 3");
  EXPECT_EQ(emit(make_node("MatMul", {"a", "b"}), {staged({2, 2, 3}, "a"), staged({3, 3, 5}, "b")}),
            "shape: cannot broadcast [3] with [2]");
  EXPECT_EQ(emit(make_node("Conv", {"x", "w"}), {staged({1, 2, 8}, "x"), staged({3, 4, 3}, "w")}),
            "shape: conv channels 2 vs weight 4");
  EXPECT_EQ(emit(make_node("Conv", {"x", "w", "b"}), {staged({1, 2, 8}, "x"), staged({4, 2, 3}, "w"), staged({3}, "b")}),
            "shape: conv bias 3 vs channels 4");
  EXPECT_EQ(emit(make_node("Conv", {"x", "w"}), {staged({1, 2, 3}, "x"), staged({4, 2, 5}, "w")}),
            "shape: conv1d kernel of 5 taps with dilation 1 is longer than the padded input 3");
  ir::Node strided = make_node("Conv", {"x", "w"});
  strided.attrs["strides"] = ir::Attr::of_ints({0});
  EXPECT_EQ(emit(strided, {staged({1, 2, 8}, "x"), staged({4, 2, 3}, "w")}),
            "shape: convolution stride/dilation/output_padding");
  ir::Node pads2d = make_node("Conv", {"x", "w"});
  pads2d.attrs["pads"] = ir::Attr::of_ints({1, 1, 1, 1});
  EXPECT_EQ(emit(pads2d, {staged({1, 2, 8}, "x"), staged({4, 2, 3}, "w")}),
            "unsupported: Conv(n): only 1-D convolutions (strides [1], pads [1, 1, 1, 1])");
}

TEST_F(NnDirect, GemmScalingThreshold) {
  // A factor within 1e-7 of 1 is left out; NaN is applied, as on the host.
  struct A {
    float alpha;
    bool scaled;
  };
  for (const A a : {A{0.99999994f, false}, A{1.0000001f, true}, A{1.0f, false},
                    A{std::numeric_limits<float>::quiet_NaN(), true}}) {
    SCOPED_TRACE(a.alpha);
    ir::Node g = make_node("Gemm", {"a", "b"});
    g.attrs["alpha"] = ir::Attr::of_float(a.alpha);
    const DeviceTensor y = on::gemm(cx, g, {staged({2, 3}, "a"), staged({3, 4}, "b")});
    EXPECT_EQ(y.tensor->op == GGML_OP_SCALE, a.scaled);
  }
}

// ---- both CPU builds ----

TEST(NnCpuBuilds, TablesAgreeUnderBothBuilds) {
  if (in_child()) GTEST_SKIP() << "inside a child";
  for (const char* build : {"hsw", "x64"})
    EXPECT_EQ(rerun_under_build(build, "NnVsHost.*:NnCpuBuilds.BuildInChild"), 0) << build;
}

TEST(NnCpuBuilds, BuildInChild) {
  if (!in_child()) GTEST_SKIP() << "only inside a child";
  expect_asked_build();
}

}  // namespace
