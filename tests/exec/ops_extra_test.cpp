/*
 * Builds tables of single-node cases for Pow, Flatten, LeakyRelu, InstanceNormalization, Pad,
 * Resize and CumSum and hands each to expect_on_device, with tol loosening the comparison where
 * float rounding can differ. Further tests pin exact Resize coordinates on device and host, the
 * messages with which the device emitter declines a node, lowering over a transposed (strided)
 * input, and the errors ox::emit raises directly. The same tables are then rerun on a software
 * Vulkan device and under two CPU builds in child processes, where in_child decides which side of
 * that split a test body runs.
 */
#include "exec/ops_extra.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <ggml.h>

#include "exec/device_compare.h"
#include "exec/run_support.h"
#include "exec/shape_cases.h"

namespace {

using namespace quorvel::testing;
namespace ir = quorvel::ir;
namespace ox = quorvel::exec::ops_extra;

// Wraps a float list as a rank-1 f32 tensor; the length is read into n before the move, since the
// move can leave v empty.
HostTensor f(std::vector<float> v) {
  const std::size_t n = v.size();
  return HostTensor::f32(std::move(v), {n});
}
// The empty shape makes a rank-0, one-element tensor, the form the device Pow and Pad paths expect
// for a scalar.
HostTensor scalar(float v) { return HostTensor::f32({v}, {}); }

std::vector<OpCase> pow_cases() {
  std::vector<OpCase> out;
  // Nine exponents times four shapes gives 36 cases; they cover zero of both signs, negatives and
  // 16, the largest exponent that stays on the device (17 is declined below).
  for (const float e : {0.0f, -0.0f, 1.0f, 2.0f, 3.0f, 5.0f, 16.0f, -1.0f, -2.0f})
    for (const Shape& s : {Shape{4}, Shape{2, 3}, Shape{2, 3, 4}, Shape{1, 2, 3, 4}})
      out.push_back(tol(op_case("Pow", {s}, {scalar(e)}), 1e-5));
  // An exponent of shape [1] against a rank-3 input: broadcasting needs no rank expansion, so it
  // stays on the device, unlike the [1, 1] exponent against [3] declined below.
  out.push_back(tol(op_case("Pow", {{2, 3, 4}}, {f({3.0f})}), 1e-6));
  return out;
}

std::vector<OpCase> simple_cases() {
  std::vector<OpCase> out;
  // Axis 3 equals the rank, so every dimension lands in the first output dimension; -1 counts from
  // the end.
  for (const std::int64_t axis : {0, 1, 3, -1})
    out.push_back(attr(op_case("Flatten", {{2, 3, 4}}), "axis", ir::Attr::of_int(axis)));
  out.push_back(op_case("Flatten", {{2, 3, 4, 5}}));
  out.push_back(op_case("LeakyRelu", {{7}}));
  out.push_back(attr(op_case("LeakyRelu", {{2, 3, 4}}), "alpha", ir::Attr::of_float(0.3f)));
  out.push_back(op_case("LeakyRelu", {{2, 1, 3, 4}}));
  // Scale and bias lengths match dimension 1 of x, the channel count.
  out.push_back(tol(op_case("InstanceNormalization", {{2, 3, 5}, {3}, {3}}), 1e-5));
  out.push_back(tol(op_case("InstanceNormalization", {{1, 2, 3, 4}, {2}, {2}}), 1e-5));
  out.push_back(tol(attr(op_case("InstanceNormalization", {{2, 4, 9}, {4}, {4}}), "epsilon", ir::Attr::of_float(0.1f)),
                    1e-5));
  return out;
}

// Taken by value so the caller's case is unchanged; the mode is appended to the label so traces
// tell reflect and edge cases apart.
OpCase mode(OpCase c, const char* m) {
  c.label += std::string(" ") + m;
  c.node.attrs["mode"] = ir::Attr::of_str(m);
  return c;
}

std::vector<OpCase> pad_cases() {
  // Pads list all starts, then all ends: {1, 2, 3, 4} on [2, 3] gives [1+2+3, 2+3+4] = [6, 9].
  // Negative pads crop, which the device allows in reflect and edge mode but declines in constant
  // mode.
  return {
      op_case("Pad", {{2, 3}}, {ints({1, 2, 3, 4})}),
      op_case("Pad", {{2, 3}}, {ints({0, 0, 0, 0})}),
      op_case("Pad", {{2, 3, 4}}, {ints({0, 1, 2, 0, 0, 1}), scalar(0.0f)}),
      op_case("Pad", {{1, 2, 3, 4}}, {ints({0, 0, 1, 1, 0, 0, 1, 1}), HostTensor::f64({1e-50}, {})}),
      mode(op_case("Pad", {{3}}, {ints({2, 2})}), "reflect"),
      mode(op_case("Pad", {{2, 3}}, {ints({0, 1, 0, 2})}), "reflect"),
      mode(op_case("Pad", {{2, 3, 4}}, {ints({1, 0, 2, 1, 0, 3})}), "edge"),
      mode(op_case("Pad", {{2, 3}}, {ints({0, -1, 0, 0})}), "reflect"),
      mode(op_case("Pad", {{2, 3}}, {ints({0, -1, 0, 0})}), "edge"),
      mode(op_case("Pad", {{2, 2, 3, 4}}, {ints({0, 0, 1, 2, 0, 0, 2, 1})}), "reflect"),
  };
}

std::vector<OpCase> resize_cases() {
  auto sizes = [](std::vector<std::int64_t> v) { return ints(std::move(v)); };
  // Without a mode attribute the cases use the default mode; the third input gives output sizes
  // directly instead of scales, and sizes equal to the input shape give an unchanged copy.
  return {
      op_case("Resize", {{1, 2, 3, 4}}, {std::nullopt, f({1, 1, 2, 2})}),
      tol(attr(op_case("Resize", {{1, 2, 3, 4}}, {std::nullopt, f({1, 1, 2, 2})}), "mode", ir::Attr::of_str("linear")),
          1e-6),
      tol(attr(op_case("Resize", {{1, 2}}, {std::nullopt, f({1, 2})}), "mode", ir::Attr::of_str("linear")), 1e-6),
      tol(attr(op_case("Resize", {{2, 3, 5}}, {std::nullopt, std::nullopt, sizes({2, 3, 9})}), "mode",
               ir::Attr::of_str("linear")),
          1e-6),
      op_case("Resize", {{2, 3, 4}}, {std::nullopt, std::nullopt, sizes({2, 6, 2})}),
      op_case("Resize", {{2, 3}}, {std::nullopt, std::nullopt, sizes({2, 3})}),
      tol(attr(attr(op_case("Resize", {{1, 1, 4, 4}}, {std::nullopt, f({1, 1, 0.5f, 1.5f})}), "mode",
                    ir::Attr::of_str("linear")),
               "coordinate_transformation_mode", ir::Attr::of_str("align_corners")),
          1e-6),
      // 10 x 2.3 gives 23 columns, as ONNX Runtime's f32 product does.
      tol(attr(attr(op_case("Resize", {{1, 1, 10, 10}}, {std::nullopt, f({1, 1, 1.7f, 2.3f})}), "mode",
                    ir::Attr::of_str("linear")),
               "coordinate_transformation_mode", ir::Attr::of_str("pytorch_half_pixel")),
          1e-6),
  };
}

// The axis travels as a rank-0 i64 input; exclusive and reverse are set only when true, so the
// other cases run with the attributes absent.
OpCase cumsum(Shape s, std::int64_t axis, bool exclusive, bool reverse) {
  OpCase c = tol(op_case("CumSum", {s}, {HostTensor::i64({axis}, {})}), 1e-5);
  if (exclusive) c = attr(c, "exclusive", ir::Attr::of_int(1));
  if (reverse) c = attr(c, "reverse", ir::Attr::of_int(1));
  return c;
}

std::vector<OpCase> cumsum_cases() {
  std::vector<OpCase> out;
  // Two flags times two flags times four shapes gives 16 cases.
  for (const bool ex : {false, true})
    for (const bool rev : {false, true}) {
      out.push_back(cumsum({7}, 0, ex, rev));
      out.push_back(cumsum({2, 3}, 0, ex, rev));
      out.push_back(cumsum({2, 3, 4}, -1, ex, rev));
      out.push_back(cumsum({2, 3, 4, 5}, 1, ex, rev));
    }
  // Outer axes summed slice by slice: long and short slices, several outer
  // blocks, columns fewer than threads.
  out.push_back(cumsum({40, 2, 37}, 0, false, false));
  // -2 on rank 3 selects the middle axis of length 50.
  out.push_back(cumsum({3, 50, 2}, -2, false, false));
  // The axis as a one-element tensor of shape [1].
  out.push_back(tol(op_case("CumSum", {{3, 4}}, {ints({1})}), 1e-5));
  return out;
}

TEST(ExtraOnDevice, Pow) {
  for (const auto& c : pow_cases()) expect_on_device(c);
}
TEST(ExtraOnDevice, FlattenLeakyReluInstanceNorm) {
  for (const auto& c : simple_cases()) expect_on_device(c);
}
TEST(ExtraOnDevice, Pad) {
  for (const auto& c : pad_cases()) expect_on_device(c);
}
TEST(ExtraOnDevice, Resize) {
  for (const auto& c : resize_cases()) expect_on_device(c);
}
TEST(ExtraOnDevice, CumSum) {
  for (const auto& c : cumsum_cases()) expect_on_device(c);
}

// Resize where the coordinate rules read the output length n (floored from
// the scale): align_corners maps output i to i * (m - 1) / (n - 1), and
// pytorch_half_pixel samples position 0 when n is 1, as ONNX Runtime and
// PyTorch do. The device lowering and the host evaluator alike.
TEST(ResizeCoordinates, DeviceAndHostFollowOnnxRuntime) {
  // Each case names the input shape, the per-axis scales and the exact expected tensor; x is
  // filled by iota from 1.
  struct Case {
    const char* label;
    const char* mode;
    const char* transform;
    Shape x;
    std::vector<float> scales;
    HostTensor want;
  };
  const std::vector<Case> cases = {
      {"1..7 by 0.5", "linear", "align_corners", {1, 7}, {1, 0.5f}, HostTensor::f32({1, 4, 7}, {1, 3})},
      {"1..7 by 0.5", "nearest", "align_corners", {1, 7}, {1, 0.5f}, HostTensor::f32({1, 4, 7}, {1, 3})},
      {"[2, 4] by 0.6", "linear", "align_corners", {2, 4}, {0.6f, 0.6f}, HostTensor::f32({1, 4}, {1, 2})},
      {"1..3 by 0.5", "linear", "pytorch_half_pixel", {1, 3}, {1, 0.5f}, HostTensor::f32({1}, {1, 1})},
      {"1..4 by 0.4", "nearest", "pytorch_half_pixel", {1, 4}, {1, 0.4f}, HostTensor::f32({1}, {1, 1})},
  };
  for (const Case& c : cases) {
    // The empty name fills the unused second input slot so scales land in the third.
    ir::Node n = ir::Node::make("Resize", "rs", {"x", "", "scales"}, {"y"});
    n.attrs["mode"] = ir::Attr::of_str(c.mode);
    n.attrs["coordinate_transformation_mode"] = ir::Attr::of_str(c.transform);
    const NamedTensors inputs = {{"x", iota_f32(c.x, 1.0f)}};
    const NamedTensors consts = {{"scales", HostTensor::f32(c.scales, {c.scales.size()})}};
    // Each case runs twice; DeclineAll lives in the optional for the whole host pass, and only the
    // device pass checks that the one node ran on the device.
    for (const bool on_host : {false, true}) {
      SCOPED_TRACE(std::string(c.mode) + " " + c.transform + " " + c.label + (on_host ? " (host)" : " (device)"));
      std::optional<DeclineAll> decline;
      if (on_host) decline.emplace();
      const RunResult r = run_one_node(n, inputs, consts, {ir::DType::F32});
      if (!on_host) {
        EXPECT_EQ(r.stats.device_ops, 1u);
      }
      ASSERT_EQ(r.out.size(), 1u);
      expect_same_tensor(r.out[0], c.want);
    }
  }
}

TEST(ExtraOnDevice, Declines) {
  struct D {
    OpCase c;
    std::string msg;
  };
  // Pads for axis 1 only, and for both axes listed in reverse order: never
  // applied as if they were per axis of x in order.
  OpCase axes_pad = op_case("Pad", {{2, 3}}, {ints({1, 1}), std::nullopt, ints({1})});
  OpCase axes_pad2 = op_case("Pad", {{2, 3}}, {ints({0, 1, 0, 2}), std::nullopt, ints({1, 0})});
  const std::vector<D> cases = {
      {op_case("Pow", {{3, 2}}, {f({2.0f, 3.0f})}), "device Pow requires a scalar exponent without rank expansion"},
      {op_case("Pow", {{3}}, {HostTensor::f32({2.0f}, {1, 1})}),
       "device Pow requires a scalar exponent without rank expansion"},
      {op_case("Pow", {{3}}, {scalar(0.5f)}), "device Pow supports small integer scalar exponents"},
      {op_case("Pow", {{3}}, {scalar(17.0f)}), "device Pow supports small integer scalar exponents"},
      {op_case("Pad", {{2, 3}}, {ints({1, 1, 1, 1}), scalar(1.0f)}), "device Pad constant value/cropping"},
      {op_case("Pad", {{2, 3}}, {ints({0, -1, 0, 0})}), "device Pad constant value/cropping"},
      {mode(op_case("Pad", {{1, 3}}, {ints({1, 0, 0, 0})}), "reflect"), "device Pad mode"},
      {mode(op_case("Pad", {{2, 2}}, {ints({0, -1, 0, -1})}), "edge"), "device Pad empty dimension"},
      // An axes input: the pads are per listed axis, never applied to others.
      {axes_pad, "device Pad with an axes input"},
      {axes_pad2, "device Pad with an axes input"},
  };
  for (const auto& d : cases) {
    SCOPED_TRACE(d.c.label);
    // The host refuses these itself; the decline is what matters.
    if (d.msg == "device Pad with an axes input" || d.msg == "device Pad empty dimension" ||
        d.msg == "device Pad mode") {
      const auto g = one_node_graph(d.c.node, d.c.inputs, d.c.consts);
      Events ev;
      try {
        run_graph(g, d.c.inputs, device_options(), &ev);
      } catch (const quorvel::error::Error&) {
      }
      const auto declined = ev.with("device emitter declined, using host");
      ASSERT_EQ(declined.size(), 1u);
      EXPECT_EQ(declined[0]->field("msg")->value, d.msg);
      continue;
    }
    // Every other case goes through expect_declined with its expected message.
    expect_declined(d.c.node, d.c.inputs, d.c.consts, d.msg);
  }
}

// Each lowering over a transposition (a strided view) gives what the host
// gives node by node.
TEST(ExtraOnDevice, OverTransposedInputs) {
  const HostTensor x = uniform({2, 3, 4}, -2, 2, 9);
  ir::Graph g;
  g.inputs = {desc("x")};
  ir::Node tr = op_node("Transpose", {"x"}, {"t"});  // [4, 3, 2]
  tr.name = "tr";
  tr.attrs["perm"] = ir::Attr::of_ints({2, 1, 0});
  std::vector<ir::Node> uses;
  // Each use names its node after its output and appends that output to the graph, so r.out[k]
  // lines up with uses[k].
  const auto use = [&](ir::Node n, std::string out) {
    n.outputs = {out};
    n.name = out;
    g.outputs.push_back(desc(out));
    uses.push_back(std::move(n));
  };
  // Rank-3 pads on t of shape [4, 3, 2]: starts {1, 0, 0}, ends {1, 2, 1}.
  g.initializers["pads"] = constant(ints({1, 0, 0, 1, 2, 1}));
  g.initializers["three"] = constant(scalar(3.0f));
  g.initializers["ax"] = constant(HostTensor::i64({1}, {}));
  g.initializers["scales"] = constant(f({1, 2, 1}));
  ir::Node pad = op_node("Pad", {"t", "pads"});
  pad.attrs["mode"] = ir::Attr::of_str("reflect");
  use(pad, "pad");
  use(op_node("Pad", {"t", "pads"}), "pad0");
  use(op_node("Pow", {"t", "three"}), "pow");
  ir::Node cs = op_node("CumSum", {"t", "ax"});
  cs.attrs["reverse"] = ir::Attr::of_int(1);
  cs.attrs["exclusive"] = ir::Attr::of_int(1);
  use(cs, "cs");
  use(op_node("LeakyRelu", {"t"}), "lr");
  use(op_node("Flatten", {"t"}), "fl");
  use(op_node("Resize", {"t", "", "scales"}), "rs");
  // The transpose comes first so every later node reads its strided result.
  g.nodes = {tr};
  for (const auto& n : uses) g.nodes.push_back(n);
  const auto p = compile(g);
  const auto r = run_with_stats(*p, owned({x}));
  EXPECT_EQ(r.stats.fallbacks, 0u);
  // One device op per node, the transpose included, and no fallbacks.
  EXPECT_EQ(r.stats.device_ops, 1u + uses.size());
  const HostTensor* xp = &x;
  // The host transpose gives t, and each use is evaluated on the host from t and the initializers,
  // with nullptr for an omitted input.
  const HostTensor t = quorvel::host::eval::eval(tr, {&xp, 1}).at(0);
  ASSERT_EQ(r.out.size(), uses.size());
  for (std::size_t k = 0; k < uses.size(); ++k) {
    SCOPED_TRACE(uses[k].outputs[0]);
    std::vector<const HostTensor*> in;
    for (const auto& name : uses[k].inputs) {
      if (name == "t") in.push_back(&t);
      else if (name.empty()) in.push_back(nullptr);
      else in.push_back(g.initializers.at(name).get());
    }
    const HostTensor want = quorvel::host::eval::eval(uses[k], in).at(0);
    // The bound scales with the largest expected magnitude but never drops below 1e-5.
    EXPECT_LE(max_abs_diff(r.out[k], want), 1e-5 * std::max(1.0, max_abs(want)));
  }
}

struct ExtraEmit : EmitCall {};

TEST_F(ExtraEmit, ErrorsAndDeclines) {
  // Each call stages its own names, as the device form is cached by name; the inputs cover an
  // empty spatial extent, rank 2, a [1, 3] scale, a missing bias and a NaN epsilon.
  ir::Node in = op_node("InstanceNormalization", {"x", "s", "b"});
  // Each call its own names: the call caches the device form by name.
  // An empty spatial extent declines (ggml would normalise nothing).
  EXPECT_EQ(error_text([&] { ox::emit(cx, in, {staged({1, 2, 0}, "x1"), staged({2}, "s1"), staged({2}, "b1")}); }),
            "unsupported: empty tensor [1, 2, 0] on device");
  EXPECT_EQ(error_text([&] { ox::emit(cx, in, {staged({2, 3}, "x2"), staged({3}, "s2"), staged({3}, "b2")}); }),
            "shape: InstanceNormalization rank");
  EXPECT_EQ(error_text([&] { ox::emit(cx, in, {staged({2, 3, 4}, "x3"), staged({1, 3}, "s3"), staged({3}, "b3")}); }),
            "shape: InstanceNormalization scale/bias");
  EXPECT_EQ(error_text([&] { ox::emit(cx, in, {staged({2, 3, 4}, "x4"), staged({3}, "s4")}); }),
            "model: InstanceNormalization(n): missing input 2");
  in.attrs["epsilon"] = ir::Attr::of_float(std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(error_text([&] { ox::emit(cx, in, {staged({2, 3, 4}, "x5"), staged({3}, "s5"), staged({3}, "b5")}); }),
            "unsupported: InstanceNormalization epsilon nan");

  ir::Node fl = op_node("Flatten", {"x"});
  fl.attrs["axis"] = ir::Attr::of_int(4);
  // Axis 4 exceeds rank 3, the largest allowed axis.
  EXPECT_EQ(error_text([&] { ox::emit(cx, fl, {staged({2, 3, 4}, "x6")}); }), "shape: Flatten axis");
  // Two pads for a rank-2 input, where four are needed.
  EXPECT_EQ(error_text([&] { ox::emit(cx, op_node("Pad", {"x", "p"}), {staged({2, 3}), host(ints({1, 1}), "p")}); }),
            "shape: Pad rank");
  ir::Node cs = op_node("CumSum", {"x", "a"});
  // Axis 2 is past the last axis of a rank-2 input.
  EXPECT_EQ(error_text([&] { ox::emit(cx, cs, {staged({2, 3}), host(ints({2}), "a")}); }),
            "shape: axis 2 out of range for rank 2");
  // Loop, TopK and Softplus each reach a different unsupported message.
  EXPECT_EQ(error_text([&] { ox::emit(cx, op_node("Loop", {"x"}), {staged({2})}); }),
            "unsupported: control flow and sequence bookkeeping execute in the provider's host interpreter");
  EXPECT_EQ(error_text([&] { ox::emit(cx, op_node("TopK", {"x"}), {staged({2})}); }),
            "unsupported: TopK has no ggml emitter");
  EXPECT_EQ(error_text([&] { ox::emit(cx, op_node("Softplus", {"x"}), {staged({2})}); }), "unsupported: Softplus");
}

TEST_F(ExtraEmit, PowOfOneKeepsTheInputsNameAndSquaresAreCounted) {
  const auto in = staged({2, 3}, "g");
  // An exponent of 1 returns the staged input itself, so its name is unchanged.
  const auto one = ox::emit(cx, op_node("Pow", {"x", "e"}), {in, host(scalar(1.0f), "e")});
  EXPECT_STREQ(ggml_get_name(one[0].device()->tensor), "in:g");
  const auto sixteen = ox::emit(cx, op_node("Pow", {"x", "e"}), {in, host(scalar(16.0f), "e")});
  // Four squarings, no product.
  int sqr = 0;
  // Walks from the output through src[0] while the op is a squaring; 16 = 2^4 gives exactly four.
  for (const ggml_tensor* t = sixteen[0].device()->tensor; t != nullptr && t->op == GGML_OP_SQR; t = t->src[0]) ++sqr;
  EXPECT_EQ(sqr, 4);
  // The squared result takes the node's output name.
  EXPECT_STREQ(ggml_get_name(sixteen[0].device()->tensor), "y");
}

// ---- the software Vulkan device ----

TEST(ExtraOnVulkan, TablesAgreeWithTheHost) {
  if (in_child()) GTEST_SKIP() << "inside a child";
  // The combined tables run in a child with a 1e-5 tolerance; CHILD_SKIP means no Vulkan device
  // was found.
  const int rc = expect_on_vulkan(
      [] {
        std::vector<OpCase> all;
        // Each table function is called inside the lambda, so the case list is built where it
        // runs.
        for (auto table : {pow_cases, simple_cases, pad_cases, resize_cases, cumsum_cases})
          for (auto& c : table()) all.push_back(std::move(c));
        return all;
      },
      1e-5);
  if (rc == CHILD_SKIP) GTEST_SKIP() << "no Vulkan device on this machine";
  EXPECT_EQ(rc, 0) << "the child's failures are printed above";
}

// ---- both CPU builds ----

TEST(CpuBuilds, TablesAgreeUnderBothBuilds) {
  if (in_child()) GTEST_SKIP() << "inside a child";
  // Reruns the device tests under each build, with the BuildInChild test included in the filter.
  for (const char* build : {"hsw", "x64"})
    EXPECT_EQ(rerun_under_build(build, "ExtraOnDevice.*:CpuBuilds.BuildInChild"), 0) << build;
}

TEST(CpuBuilds, BuildInChild) {
  // Runs only in a child, where expect_asked_build checks the build that was asked for.
  if (!in_child()) GTEST_SKIP() << "only inside a child";
  expect_asked_build();
}

}  // namespace
