/*
 * Tests that the device lowering of element-wise, activation, soft-max, layer-norm, reduction,
 * Clip, Where and Cast nodes gives what the host evaluator gives. Each case is a one-node graph
 * whose inputs are seeded uniform tensors, built by op_case and extended by with_attr and
 * with_const. It is run once by run_host and once by run_graph with device options, and
 * expect_device_matches_host then requires one device op, no fallback or decline, and agreement
 * within a relative tolerance. Further tests pin down exact NaN, infinity and signed-zero results,
 * the decline path, errors from emit called directly, binary operand order, and reruns in child
 * processes on Vulkan and under other CPU builds.
 */
#include "exec/ops_binary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <ggml-backend.h>
#include <ggml.h>

#include "exec/device_compare.h"
#include "exec/run_support.h"

namespace {

using namespace quorvel::testing;
namespace ir = quorvel::ir;
namespace ob = quorvel::exec::ops_binary;
using quorvel::host::tensor::Bool8;
using quorvel::host::tensor::shape_text;

constexpr float INF = std::numeric_limits<float>::infinity();
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// Every node is named "n", so error texts read "Op(n): ...", and it has the single output "y"
// unless told otherwise. The views are built from the string vectors only to match Node::make's
// parameter types.
ir::Node make_node(std::string_view op, const std::vector<std::string>& in, std::vector<std::string> out = {"y"}) {
  std::vector<std::string_view> i(in.begin(), in.end());
  std::vector<std::string_view> o(out.begin(), out.end());
  return ir::Node::make(op, "n", i, o);
}

// One row of a table. The label is the SCOPED_TRACE text; inputs become graph inputs fed at run
// time; consts are named node inputs whose values are fixed in the graph.
struct Case {
  std::string label;
  ir::Node node;
  std::vector<Named> inputs;
  std::vector<Named> consts;
  // Allowed |device - host|, relative to max(1, largest |host| value).
  double tol = 1e-6;
};

// A case whose inputs x0, x1, ... are graph inputs of the given shapes with
// values in [lo, hi).
Case op_case(std::string_view op, std::vector<Shape> shapes, float lo, float hi, double tol = 1e-6) {
  // The seed 17 * i + rank + 3 depends on each input's position and rank, so runs repeat and two
  // inputs of one case differ. For example, input 1 of rank 2 gets seed 22. The label is the op
  // followed by each shape's text.
  Case c;
  std::vector<std::string> names;
  std::string label(op);
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    names.push_back(fmt::format("x{}", i));
    c.inputs.push_back({names.back(), uniform(shapes[i], lo, hi, 17 * i + shapes[i].size() + 3)});
    label += " " + shape_text(shapes[i]);
  }
  c.label = label;
  c.node = make_node(op, names);
  c.tol = tol;
  return c;
}

// An attribute of the same name is overwritten. The label gains the note if one is given, or else
// the attribute's name.
Case with_attr(Case c, std::string name, ir::Attr a, std::string note = "") {
  c.node.attrs[name] = std::move(a);
  c.label += " " + (note.empty() ? name : note);
  return c;
}

// An extra node input from a constant.
Case with_const(Case c, std::string name, HostTensor t) {
  // The name is appended after the inputs already present, so the order of with_const calls fixes
  // positions: for Clip, "lo" before "hi" makes them inputs 1 and 2.
  c.node.inputs.push_back(name);
  c.label += " " + name + "=" + t.brief();
  c.consts.push_back({std::move(name), std::move(t)});
  return c;
}

void expect_device_matches_host(const Case& c) {
  SCOPED_TRACE(c.label);
  // The host result is computed first, so that a host failure shows up before any device work.
  const HostTensor want = run_host(c.node, c.inputs, c.consts);
  DeviceRun got;
  // A thrown library error becomes a test failure carrying its text. FAIL() returns from this
  // function, so the checks below are skipped for that case.
  try {
    got = run_graph(one_node_graph(c.node, c.inputs, c.consts), c.inputs, device_options());
  } catch (const quorvel::error::Error& e) {
    FAIL() << e.text();
  }
  // Exactly one device op and no fallback means the single node was lowered as a whole and did not
  // run on the host.
  EXPECT_EQ(got.device_ops, 1u);
  EXPECT_EQ(got.fallbacks, 0u);
  EXPECT_TRUE(got.declines.empty()) << (got.declines.empty() ? "" : got.declines[0]);
  // The bound scales with the host output: with tol 1e-5 and a largest |host| of 4 it is 4e-5, and
  // tol 0 asks for identical values.
  EXPECT_LE(max_abs_diff(got.out, want), c.tol * std::max(1.0, max_abs(want)));
}

std::vector<Case> arithmetic_cases() {
  // Equal shapes, trailing broadcast each way, an outer broadcast [3, 1] by [1, 4], rank-4
  // broadcasts with inner ones, and a rank-0 second operand.
  const std::vector<std::pair<Shape, Shape>> pairs = {
      {{4}, {4}},          {{2, 3}, {3}},          {{3}, {2, 3}},     {{3, 1}, {1, 4}},
      {{2, 3, 4}, {2, 1, 4}}, {{2, 1, 3, 4}, {5, 1, 1}}, {{1}, {2, 2, 2, 2}}, {{2, 3}, {}}};
  std::vector<Case> out;
  for (const char* op : {"Add", "Sub", "Mul", "Div"}) {
    for (const auto& [a, b] : pairs) {
      // Tolerance 0: the four arithmetic ops must match the host exactly.
      Case c = op_case(op, {a, b}, -2.0f, 2.0f, 0.0);
      // Divisors away from zero.
      if (std::string_view(op) == "Div") c.inputs[1].value = uniform(b, 0.5f, 2.0f, 99);
      out.push_back(std::move(c));
    }
  }
  return out;
}

std::vector<Case> unary_cases() {
  struct U {
    const char* op;
    float lo, hi;
    double tol;
  };
  // Each input range stays inside the op's domain (Log from 0.1, Sqrt from 0, Reciprocal from
  // 0.5). Neg, Abs and Relu must be exact.
  const std::vector<U> ops = {{"Exp", -3, 3, 1e-6},     {"Log", 0.1f, 4, 1e-6},    {"Sin", -3, 3, 1e-6},
                              {"Cos", -3, 3, 1e-6},     {"Neg", -3, 3, 0},         {"Abs", -3, 3, 0},
                              {"Sqrt", 0, 4, 1e-6},     {"Relu", -3, 3, 0},        {"Tanh", -3, 3, 1e-6},
                              {"Sigmoid", -6, 6, 1e-6}, {"GeluErf", -4, 4, 1e-6},  {"Elu", -3, 3, 1e-6},
                              {"Erf", -5, 5, 1e-6},     {"Reciprocal", 0.5f, 2, 1e-6}};
  const std::vector<Shape> shapes = {{5}, {2, 3}, {2, 3, 4}, {2, 1, 3, 2}};
  std::vector<Case> out;
  for (const auto& u : ops)
    for (const auto& s : shapes) out.push_back(op_case(u.op, {s}, u.lo, u.hi, u.tol));
  // alpha within 1e-6 of 1 is lowered as 1.
  out.push_back(with_attr(op_case("Elu", {{2, 3}}, -3, 3, 1e-6), "alpha", ir::Attr::of_float(1.0000005f),
                          "alpha=1.0000005"));
  return out;
}

std::vector<Case> normalisation_cases() {
  std::vector<Case> out;
  // Axes cover negative values, axis 0, an inner axis of rank 4, and a tensor with a dimension of
  // 1.
  const std::vector<std::pair<Shape, std::int64_t>> softmax = {
      {{7}, -1}, {{2, 3}, 0}, {{2, 3, 4}, 1}, {{2, 3, 4, 5}, -1}, {{2, 3, 4, 5}, 2}, {{3, 1, 4}, 0}};
  for (const auto& [s, axis] : softmax)
    out.push_back(with_attr(op_case("Softmax", {s}, -4, 4, 1e-5), "axis", ir::Attr::of_int(axis),
                            fmt::format("axis={}", axis)));

  struct Ln {
    Shape x, scale;
    std::int64_t axis;
    bool bias;
  };
  // The scale covers the trailing dimensions from axis on: for [2, 3, 4] at axis 1, the normalised
  // shape is [3, 4]. When bias is set, B takes the scale's shape.
  const std::vector<Ln> ln = {{{2, 5}, {5}, -1, true},
                              {{2, 3, 4}, {3, 4}, 1, false},
                              {{2, 2, 3, 4}, {4}, -1, true},
                              {{6}, {6}, 0, true},
                              {{2, 3, 4, 5}, {3, 4, 5}, 1, true},
                              // Scale and B that broadcast over the normalised shape.
                              {{2, 4, 8}, {1}, -1, true},
                              {{2, 4, 8}, {1, 8}, 1, true},
                              {{2, 4, 8}, {4, 1}, 1, true},
                              {{2, 3, 4}, {1, 1, 4}, 1, true}};
  for (const auto& l : ln) {
    std::vector<Shape> shapes = {l.x, l.scale};
    if (l.bias) shapes.push_back(l.scale);
    Case c = op_case("LayerNormalization", shapes, -3, 3, 1e-5);
    // Scale values come from [0.5, 1.5) rather than the case's range.
    c.inputs[1].value = uniform(l.scale, 0.5f, 1.5f, 5);
    out.push_back(with_attr(std::move(c), "axis", ir::Attr::of_int(l.axis), fmt::format("axis={}", l.axis)));
  }
  // An epsilon of 0.5 is large against the variance of values in [-3, 3), so mishandling it would
  // change the result visibly.
  out.push_back(with_attr(op_case("LayerNormalization", {{3, 8}, {8}}, -3, 3, 1e-5), "epsilon",
                          ir::Attr::of_float(0.5f), "epsilon=0.5"));
  return out;
}

std::vector<Case> reduction_cases() {
  std::vector<Case> out;
  for (const char* op : {"ReduceSum", "ReduceMean"}) {
    // Axes as the attribute (opsets before 13/18) and as input 1.
    out.push_back(with_attr(with_attr(op_case(op, {{2, 3, 4}}, -2, 2, 1e-5), "axes", ir::Attr::of_ints({1})),
                            "keepdims", ir::Attr::of_int(0)));
    // Axis -1 given as a constant input, with keepdims left at its default.
    out.push_back(with_const(op_case(op, {{2, 3, 4}}, -2, 2, 1e-5), "axes", HostTensor::i64({-1}, {1})));
    // A rank-1 tensor reduced over its only axis with keepdims 0 gives a rank-0 result.
    out.push_back(with_attr(with_const(op_case(op, {{5}}, -2, 2, 1e-5), "axes", HostTensor::i64({0}, {1})),
                            "keepdims", ir::Attr::of_int(0)));
    out.push_back(with_const(op_case(op, {{2, 3, 4, 5}}, -2, 2, 1e-5), "axes", HostTensor::i64({0}, {1})));
    out.push_back(with_const(op_case(op, {{3, 2}}, -2, 2, 1e-5), "axes", HostTensor::i64({-2}, {1})));
  }
  return out;
}

std::vector<Case> clip_cases() {
  std::vector<Case> out;
  // Bounds as inputs (opset 11 on).
  out.push_back(with_const(with_const(op_case("Clip", {{2, 3, 4}}, -3, 3, 0), "lo", HostTensor::scalar_f32(-1)), "hi",
                           HostTensor::scalar_f32(1.5f)));
  // Only the upper bound: clamps from below at -infinity.
  Case only_hi = op_case("Clip", {{4, 5}}, -3, 3, 0);
  // The empty name in position 1 marks the lower bound as absent. The consts list is replaced
  // rather than appended, since with_const would place "hi" at position 1.
  only_hi.node.inputs = {"x0", "", "hi"};
  only_hi.consts = {{"hi", HostTensor::scalar_f32(0.25f)}};
  only_hi.label += " hi only";
  out.push_back(only_hi);
  // Bounds as attributes (opsets before 11).
  out.push_back(with_attr(with_attr(op_case("Clip", {{3, 4}}, -3, 3, 0), "min", ir::Attr::of_float(-0.5f)), "max",
                          ir::Attr::of_float(0.75f)));
  // Only the max attribute is given, so the lower bound is absent.
  out.push_back(with_attr(op_case("Clip", {{7}}, -3, 3, 0), "max", ir::Attr::of_float(0.0f)));
  // No bounds: a plain copy.
  out.push_back(op_case("Clip", {{2, 2, 2, 2}}, -3, 3, 0));
  // A double bound between two floats: compared as the host compares.
  out.push_back(with_const(op_case("Clip", {{64}}, 0, 1, 0), "lo", HostTensor::f64({0.1}, {})));
  return out;
}

// True where (7i + 3) mod 5 < 2, a pattern of period 5 with two trues: i = 1 gives 10 mod 5 = 0
// (true), i = 2 gives 17 mod 5 = 2 (false), i = 4 gives 31 mod 5 = 1 (true).
HostTensor pattern_bool(const Shape& s) {
  std::vector<Bool8> v(quorvel::host::tensor::numel_of(s));
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = Bool8((i * 7 + 3) % 5 < 2);
  return HostTensor::boolean(std::move(v), s);
}

std::vector<Case> where_cases() {
  struct W {
    Shape c, x, y;
  };
  // The condition, X and Y each broadcast in turn, including a condition of lower rank than both
  // branches.
  const std::vector<W> ws = {{{3, 4}, {3, 4}, {4}},          {{1, 4}, {3, 4}, {3, 1}},
                             {{2, 1, 1, 3}, {2, 3, 2, 3}, {3}}, {{6}, {6}, {6}},
                             {{2, 3}, {1}, {2, 1}},           {{4}, {2, 3, 4}, {2, 3, 4}}};
  std::vector<Case> out;
  for (const auto& w : ws) {
    Case c = op_case("Where", {w.c, w.x, w.y}, -2, 2, 0);
    c.inputs[0].value = pattern_bool(w.c);
    out.push_back(std::move(c));
  }
  // A scalar (host) branch.
  Case s = op_case("Where", {{3, 4}, {3, 4}}, -2, 2, 0);
  s.inputs[0].value = pattern_bool({3, 4});
  // The fill becomes input 2, Y, after the condition and X.
  out.push_back(with_const(std::move(s), "fill", HostTensor::scalar_f32(-INF)));
  return out;
}

// ---- device against host, one table per family ----

TEST(DeviceVsHost, Arithmetic) {
  for (const auto& c : arithmetic_cases()) expect_device_matches_host(c);
}
TEST(DeviceVsHost, Unary) {
  for (const auto& c : unary_cases()) expect_device_matches_host(c);
}
TEST(DeviceVsHost, SoftmaxAndLayerNorm) {
  for (const auto& c : normalisation_cases()) expect_device_matches_host(c);
}
TEST(DeviceVsHost, Reductions) {
  for (const auto& c : reduction_cases()) expect_device_matches_host(c);
}
TEST(DeviceVsHost, Clip) {
  for (const auto& c : clip_cases()) expect_device_matches_host(c);
}
TEST(DeviceVsHost, Where) {
  for (const auto& c : where_cases()) expect_device_matches_host(c);
}

TEST(DeviceVsHost, CastKeepsOrRoundsValues) {
  // Cast of a device value: to f32 it passes through, to f16 it rounds to f16
  // precision (as the host does), overflowing to infinity.
  const HostTensor x = HostTensor::f32({2049.0f, 2051.0f, 0.1f, 70000.0f, -3.0f, NaN}, {2, 3});
  // ONNX element types: 1 is f32, 10 is f16, 11 is f64.
  for (const std::int64_t to : {1, 10, 11}) {
    SCOPED_TRACE(to);
    ir::Graph g;
    g.inputs = {desc("x")};
    g.outputs = {desc("y")};
    // A Neg runs first, so the Cast gets a value already on the device.
    ir::Node neg = make_node("Neg", {"x"}, {"nx"});
    ir::Node cast = make_node("Cast", {"nx"}, {"y"});
    cast.name = "cast";
    cast.attrs["to"] = ir::Attr::of_int(to);
    g.nodes = {neg, cast};
    const DeviceRun r = run_graph(g, {{"x", x}}, device_options());
    // A cast to f64 runs on the host, which keeps f64 values in double.
    EXPECT_EQ(r.device_ops, to == 11 ? 1u : 2u);
    EXPECT_EQ(r.fallbacks, 0u);
    const HostTensor nx = run_host(neg, {{"x", x}}, {});
    const HostTensor want = run_host(cast, {{"nx", nx}}, {});
    EXPECT_EQ(max_abs_diff(r.out, want), 0.0);
    if (to == 10) {
      // After Neg, -2049 lies halfway between the f16 neighbours -2048 and -2050 and rounds to the
      // even one, -2048. -70000 lies beyond f16's largest finite value, 65504, and becomes -inf.
      EXPECT_EQ(r.out.as_f32()[0], -2048.0f);
      EXPECT_EQ(r.out.as_f32()[3], -INF);
    }
  }
}

TEST(DeviceVsHost, CastOfAStagedValueStaysOnTheHostSide) {
  // The Cast reads the graph input itself, with no device op before it. Values reach ±70000, so
  // some of them overflow f16.
  Case c = with_attr(op_case("Cast", {{2, 3}}, -70000, 70000, 0), "to", ir::Attr::of_int(10));
  expect_device_matches_host(c);
}

// ---- mended behaviour ----

TEST(WhereExact, BranchNotChosenNeverLeaks) {
  // Where(IsNaN(x), 0, x): IsNaN runs on the host, Where on the device.
  const HostTensor x = HostTensor::f32({1.0f, NaN, -INF, INF, 2.0f, NaN}, {6});
  for (const float fill : {0.0f, -INF, INF, -1e30f}) {
    SCOPED_TRACE(fill);
    ir::Graph g;
    g.inputs = {desc("x")};
    g.outputs = {desc("y")};
    g.initializers["fill"] = constant(HostTensor::scalar_f32(fill));
    // Where reads fill as X and x as Y, so NaN positions take the fill and every other value
    // passes through, the infinities included.
    g.nodes = {make_node("IsNaN", {"x"}, {"c"}), make_node("Where", {"c", "fill", "x"}, {"y"})};
    const DeviceRun r = run_graph(g, {{"x", x}}, device_options());
    EXPECT_EQ(r.device_ops, 1u);
    EXPECT_EQ(r.fallbacks, 0u);
    // With fill = -1e30 the result must hold that finite value, not a blend with the NaN it
    // replaces.
    const std::vector<float> want = {1.0f, fill, -INF, INF, 2.0f, fill};
    const auto got = r.out.as_f32();
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << i;
  }
}

TEST(WhereExact, InfinitiesInTheOtherBranch) {
  // X holds Inf where the condition is false, Y holds NaN where it is true.
  Case c = op_case("Where", {{4}, {4}, {4}}, 0, 1, 0);
  c.inputs[0].value = HostTensor::boolean({true, false, true, false}, {4});
  c.inputs[1].value = HostTensor::f32({1, INF, 3, -INF}, {4});
  c.inputs[2].value = HostTensor::f32({NaN, 20, NaN, 40}, {4});
  const DeviceRun r = run_graph(one_node_graph(c.node, c.inputs), c.inputs, device_options());
  EXPECT_EQ(r.out.as_f32().to_vector(), (std::vector<float>{1, 20, 3, 40}));
  EXPECT_EQ(r.device_ops, 1u);
}

TEST(ClipExact, AttributesAndNaN) {
  // min/max as attributes are honoured; NaN stays NaN (ggml's clamp would
  // give the upper bound).
  Case c = with_attr(with_attr(op_case("Clip", {{5}}, 0, 1, 0), "min", ir::Attr::of_float(-1.0f)), "max",
                     ir::Attr::of_float(1.0f));
  c.inputs[0].value = HostTensor::f32({-5.0f, NaN, 5.0f, 0.5f, -INF}, {5});
  const DeviceRun r = run_graph(one_node_graph(c.node, c.inputs), c.inputs, device_options());
  EXPECT_EQ(r.device_ops, 1u);
  const auto got = r.out.as_f32();
  EXPECT_EQ(got[0], -1.0f);
  EXPECT_TRUE(std::isnan(got[1]));
  EXPECT_EQ(got[2], 1.0f);
  EXPECT_EQ(got[3], 0.5f);
  // -INF is clamped up to the lower bound.
  EXPECT_EQ(got[4], -1.0f);
}

TEST(ClipExact, MinAboveMaxGivesTheMaxEverywhere) {
  // min(max(x, lo), hi), as ONNX Runtime and numpy compute it; NaN stays.
  Case c = with_const(with_const(op_case("Clip", {{4}}, 0, 1, 0), "lo", HostTensor::scalar_f32(1.0f)), "hi",
                      HostTensor::scalar_f32(0.0f));
  // With lo = 1 and hi = 0, max(x, 1) followed by min(·, 0) gives 0 for every non-NaN value, -5
  // and 5 included.
  c.inputs[0].value = HostTensor::f32({-5.0f, 0.5f, 5.0f, NaN}, {4});
  const DeviceRun r = run_graph(one_node_graph(c.node, c.inputs, c.consts), c.inputs, device_options());
  EXPECT_EQ(r.device_ops, 1u);
  const auto got = r.out.as_f32();
  EXPECT_EQ(got[0], 0.0f);
  EXPECT_EQ(got[1], 0.0f);
  EXPECT_EQ(got[2], 0.0f);
  EXPECT_TRUE(std::isnan(got[3]));
}

TEST(ClipExact, NaNBoundIsTheHostsToRefuse) {
  Case c = with_const(with_const(op_case("Clip", {{3}}, 0, 1, 0), "lo", HostTensor::scalar_f32(NaN)), "hi",
                      HostTensor::scalar_f32(1.0f));
  Events ev;
  // The device emitter declines a NaN bound, recording the message checked below, and the host
  // then rejects the node with a model error.
  EXPECT_EQ(error_text([&] {
              run_graph(one_node_graph(c.node, c.inputs, c.consts), c.inputs, device_options(), &ev);
            }),
            "model: Clip(n): model: Clip bound is NaN");
  EXPECT_EQ(ev.field("device emitter declined, using host", "msg"), "Clip bounds nan and 1");
}

TEST(ReluExact, NaNStaysNaN) {
  // ggml's relu gives 0 for NaN; ONNX Runtime keeps NaN.
  Case c = op_case("Relu", {{6}}, 0, 1, 0);
  c.inputs[0].value = HostTensor::f32({NaN, -INF, INF, -0.0f, -2.0f, 3.0f}, {6});
  const DeviceRun r = run_graph(one_node_graph(c.node, c.inputs), c.inputs, device_options());
  EXPECT_EQ(r.device_ops, 1u);
  const auto got = r.out.as_f32();
  EXPECT_TRUE(std::isnan(got[0]));
  EXPECT_EQ(got[1], 0.0f);
  EXPECT_EQ(got[2], INF);
  EXPECT_EQ(got[3], 0.0f);
  // Relu of -0.0 must give +0, not keep the sign.
  EXPECT_FALSE(std::signbit(got[3]));
  EXPECT_EQ(got[4], 0.0f);
  EXPECT_EQ(got[5], 3.0f);
}

TEST(ErfExact, InfinitiesAndNaN) {
  Case c = op_case("Erf", {{6}}, 0, 1, 0);
  c.inputs[0].value = HostTensor::f32({INF, -INF, NaN, 0.0f, 1.0f, -0.5f}, {6});
  const DeviceRun r = run_graph(one_node_graph(c.node, c.inputs), c.inputs, device_options());
  const auto got = r.out.as_f32();
  EXPECT_EQ(got[0], 1.0f);
  EXPECT_EQ(got[1], -1.0f);
  EXPECT_TRUE(std::isnan(got[2]));
  EXPECT_EQ(got[3], 0.0f);
  // erf(1) = 0.8427008, erf(-0.5) = -0.5204999 (math.erf).
  EXPECT_NEAR(got[4], 0.8427008f, 1e-6);
  EXPECT_NEAR(got[5], -0.5204999f, 1e-6);
}

TEST(ErfExact, GgmlFormulationForOtherBackends) {
  // Programs off the CPU backend compute erf with ggml operations; run that
  // formulation here on the CPU backend directly.
  const std::vector<float> x = {INF, -INF, NaN, 0.0f, 1.0f, -0.5f, 3.0f, 1e-3f, -0.0f};
  quorvel::exec::backend::load_backends_once();
  ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
  ASSERT_NE(cpu, nullptr);
  // The context holds room for 64 tensor headers and one graph. With no_alloc set, tensor data is
  // placed only later, by the backend buffer.
  ggml_init_params params{ggml_tensor_overhead() * 64 + ggml_graph_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(params);
  const DeviceTensor in = quorvel::exec::ggml::new_tensor(ctx, ir::DType::F32, Shape{x.size()});
  const DeviceTensor out = ob::erf_approx(ctx, in);
  ggml_cgraph* g = ggml_new_graph(ctx);
  ggml_build_forward_expand(g, out.tensor);
  // The graph is built before the buffer is made, so every intermediate of erf_approx already
  // exists in the context and receives memory. The input is written only after this, because it
  // had no storage before.
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
  ggml_backend_tensor_set(in.tensor, x.data(), 0, x.size() * sizeof(float));
  ASSERT_EQ(ggml_backend_graph_compute(cpu, g), GGML_STATUS_SUCCESS);
  std::vector<float> got(x.size());
  ggml_backend_tensor_get(out.tensor, got.data(), 0, got.size() * sizeof(float));
  // Freed in reverse order of creation: the buffer, then the context holding its tensors, then the
  // backend.
  ggml_backend_buffer_free(buf);
  ggml_free(ctx);
  ggml_backend_free(cpu);
  EXPECT_EQ(got[0], 1.0f);
  EXPECT_EQ(got[1], -1.0f);
  EXPECT_TRUE(std::isnan(got[2]));
  EXPECT_EQ(got[3], 0.0f);
  EXPECT_FALSE(std::signbit(got[3]));
  // Element 8 is -0.0: erf must keep the sign of a negative zero.
  EXPECT_EQ(got[8], 0.0f);
  EXPECT_TRUE(std::signbit(got[8]));
  // math.erf: 0.8427008, -0.5204999, 0.9999779, 0.0011284
  const std::vector<float> want = {0.8427008f, -0.5204999f, 0.9999779f, 0.0011284f};
  // Elements 4 to 7 are compared with a tolerance of 2e-4, the accuracy of this formulation.
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[4 + i], want[i], 2e-4) << i;
}

// ---- special values: NaN, infinities, signed zeros, the largest floats ----

const std::vector<float> SPECIALS = {NaN,   INF,  -INF,  -0.0f, 0.0f,   std::numeric_limits<float>::max(),
                                     -std::numeric_limits<float>::max(), 1.5f, -2.25f, 1e-30f, -1e-30f, 0.5f};

// Every element-wise operator and activation the device lowers, over the
// special values (binary operators over every pair of them).
std::vector<Case> special_cases() {
  // Binary inputs pair every special value with every other: row u of xa repeats SPECIALS[u], and
  // xb runs through SPECIALS, giving 12 × 12 = 144 pairs.
  const std::size_t n = SPECIALS.size();
  const HostTensor x = HostTensor::f32(SPECIALS, {n});
  std::vector<float> a, b;
  for (float u : SPECIALS)
    for (float v : SPECIALS) a.push_back(u), b.push_back(v);
  const HostTensor xa = HostTensor::f32(a, {n, n}), xb = HostTensor::f32(b, {n, n});
  std::vector<Case> out;
  const auto unary = [&](const char* op, double tol) {
    Case c = op_case(op, {{n}}, 0, 1, tol);
    c.inputs[0].value = x;
    return c;
  };
  for (const char* op : {"Neg", "Abs", "Relu", "Reciprocal"}) out.push_back(unary(op, 0));
  for (const char* op : {"Exp", "Log", "Sin", "Cos", "Sqrt", "Tanh", "Sigmoid", "GeluErf", "Elu", "Erf"})
    out.push_back(unary(op, 1e-6));
  // LeakyRelu with its default alpha, then 0.25, then 0, which must still keep NaN and signed
  // zeros as the host does.
  out.push_back(unary("LeakyRelu", 0));
  out.push_back(with_attr(unary("LeakyRelu", 0), "alpha", ir::Attr::of_float(0.25f)));
  out.push_back(with_attr(unary("LeakyRelu", 0), "alpha", ir::Attr::of_float(0.0f)));
  // Integer, zero and negative exponents, where the host's pow has its own rules for infinities
  // and zeros.
  for (const float e : {0.0f, 1.0f, 2.0f, 3.0f, -1.0f, -2.0f})
    out.push_back(with_const(unary("Pow", 1e-6), "e", HostTensor::scalar_f32(e)));
  out.push_back(with_const(with_const(unary("Clip", 0), "lo", HostTensor::scalar_f32(-1)), "hi",
                           HostTensor::scalar_f32(1)));
  // Infinite bounds: every value but NaN passes through unchanged.
  out.push_back(with_const(with_const(unary("Clip", 0), "lo", HostTensor::scalar_f32(-INF)), "hi",
                           HostTensor::scalar_f32(INF)));
  for (const char* op : {"Add", "Sub", "Mul", "Div"}) {
    Case c = op_case(op, {{n, n}, {n, n}}, 0, 1, 0);
    c.inputs[0].value = xa;
    c.inputs[1].value = xb;
    out.push_back(std::move(c));
  }
  // Softmax rows holding one special value each.
  std::vector<float> rows;
  // Each row is [v, 1, -2], so a NaN or infinity in one row must not affect the others.
  for (float v : SPECIALS) rows.insert(rows.end(), {v, 1.0f, -2.0f});
  Case sm = op_case("Softmax", {{n, 3}}, 0, 1, 1e-6);
  sm.inputs[0].value = HostTensor::f32(rows, {n, 3});
  out.push_back(std::move(sm));
  return out;
}

// The device gives what the host gives: NaN where it gives NaN, the same
// infinities, a zero of the same sign where both give zero, finite values
// within the case's tolerance relative to max(1, |host|).
void expect_same_specials(const HostTensor& got, const HostTensor& want, double tol) {
  // ASSERT_EQ ends this function on a shape mismatch, before any indexing.
  ASSERT_EQ(got.shape, want.shape);
  const auto g = got.as_f32(), w = want.as_f32();
  for (std::size_t i = 0; i < w.size(); ++i) {
    SCOPED_TRACE(fmt::format("element {}: host {}, device {}", i, w[i], g[i]));
    if (std::isnan(w[i])) {
      EXPECT_TRUE(std::isnan(g[i]));
    } else if (std::isinf(w[i]) || (w[i] == 0.0f && g[i] == 0.0f)) {
      EXPECT_EQ(g[i], w[i]);
      EXPECT_EQ(std::signbit(g[i]), std::signbit(w[i]));
    } else {
      const double want = w[i];
      EXPECT_LE(std::fabs(g[i] - want), tol * std::max(1.0, std::fabs(want)));
    }
  }
}

// `erf_tol`: the tolerance of Erf's finite values (the formulation off the
// CPU is good to 2e-4).
void expect_specials_on(const quorvel::exec::backend::Options& o, double erf_tol) {
  // Each case is copied so that Erf's tolerance can be raised without changing the shared table.
  for (Case c : special_cases()) {
    SCOPED_TRACE(c.label);
    if (c.node.op_type == "Erf") c.tol = std::max(c.tol, erf_tol);
    const HostTensor want = run_host(c.node, c.inputs, c.consts);
    DeviceRun got;
    try {
      // An error is recorded and the loop goes on, so a single run reports every failing case.
      got = run_graph(one_node_graph(c.node, c.inputs, c.consts), c.inputs, o);
    } catch (const quorvel::error::Error& e) {
      ADD_FAILURE() << e.text();
      continue;
    }
    EXPECT_EQ(got.device_ops, 1u);
    EXPECT_EQ(got.fallbacks, 0u);
    expect_same_specials(got.out, want, c.tol);
  }
}

// On the default device options Erf must match to 1e-6.
TEST(SpecialValues, DeviceAgreesWithTheHost) { expect_specials_on(device_options(), 1e-6); }

TEST(SpecialValues, VulkanAgreesWithTheHost) {
  // Skipped inside a child, so the child started below does not start one of its own.
  if (in_child()) GTEST_SKIP() << "inside a child";
  // The Vulkan run takes place in a child process, which returns CHILD_SKIP when no Vulkan device
  // is shown.
  const int rc = quorvel::testing::in_child([]() -> int {
    if (!show_vulkan_devices()) return CHILD_SKIP;
    quorvel::exec::backend::Options o = device_options();
    // The same special cases are run on the GPU, with Erf allowed 2e-4.
    o.apply("device", "gpu");
    expect_specials_on(o, 2e-4);
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  if (rc == CHILD_SKIP) GTEST_SKIP() << "no Vulkan device on this machine";
  EXPECT_EQ(rc, 0) << "the child's failures are printed above";
}

// ---- declines fall back to the host with the host's result ----

TEST(Declines, RunOnTheHostWithTheRightResult) {
  struct D {
    Case c;
    const char* msg;
  };
  std::vector<D> cases;
  // Each case pairs an input the device emitter refuses with the decline message it must give. The
  // host then computes the result.
  cases.push_back({with_attr(op_case("Elu", {{2, 3}}, -3, 3), "alpha", ir::Attr::of_float(0.5f)),
                   "Elu with alpha != 1"});
  cases.push_back({with_const(op_case("ReduceSum", {{2, 3, 4}}, -3, 3), "axes", HostTensor::i64({0, 1}, {2})),
                   "ReduceSum over 2 axes"});
  // With no axes given, ReduceMean is declined as reducing over 0 axes.
  cases.push_back({op_case("ReduceMean", {{2, 3, 4}}, -3, 3), "ReduceMean over 0 axes"});
  cases.push_back({op_case("Add", {{0, 3}, {3}}, -3, 3), "empty tensor [0, 3] on device"});
  cases.push_back({with_attr(op_case("LayerNormalization", {{2, 4}, {4}}, -3, 3), "epsilon",
                             ir::Attr::of_float(-1e-5f)),
                   "LayerNormalization epsilon -1e-05"});
  // A bias of [6] cannot apply to a normalised shape of [4].
  cases.push_back({op_case("LayerNormalization", {{2, 4}, {4}, {6}}, -3, 3), "layernorm bias [6] over [4]"});
  for (const auto& d : cases) {
    SCOPED_TRACE(d.c.label);
    expect_declined(d.c.node, d.c.inputs, d.c.consts, d.msg);
  }
}

// ---- errors ----

struct DirectRun : EmitCall {};

TEST_F(DirectRun, ErrorsAndGenericDecline) {
  ir::Node sm = ir::Node::make("Softmax", "sm", {}, {"y"});
  // emit checks input counts, broadcast rules, axis ranges and cast targets itself, before any
  // graph runs.
  EXPECT_EQ(error_text([&] { ob::emit(cx, sm, {}); }), "model: Softmax(sm): missing input 0");
  ir::Node w = ir::Node::make("Where", "w", {"c", "x"}, {"y"});
  rt::Ins two = {rt::In{Value::host_of(pattern_bool({2})), "c"}, staged({2})};
  EXPECT_EQ(error_text([&] { ob::emit(cx, w, two); }), "model: Where(w): missing input 2");
  ir::Node pow = ir::Node::make("Pow", "p", {"a", "b"}, {"y"});
  EXPECT_EQ(error_text([&] { ob::emit(cx, pow, {staged({2}), staged({2})}); }), "unsupported: device op Pow");
  ir::Node add = ir::Node::make("Add", "a", {"a", "b"}, {"y"});
  EXPECT_EQ(error_text([&] { ob::emit(cx, add, {staged({2, 3}, "a"), staged({4}, "b")}); }),
            "shape: cannot broadcast [2, 3] with [4]");
  ir::Node ln = ir::Node::make("LayerNormalization", "ln", {"x", "s"}, {"y"});
  ln.attrs["axis"] = ir::Attr::of_int(1);
  EXPECT_EQ(error_text([&] { ob::emit(cx, ln, {staged({2, 3, 4}, "x"), staged({5}, "s")}); }),
            "unsupported: layernorm scale [5] over [3, 4]");
  ir::Node sm2 = ir::Node::make("Softmax", "sm", {"x"}, {"y"});
  sm2.attrs["axis"] = ir::Attr::of_int(3);
  EXPECT_EQ(error_text([&] { ob::emit(cx, sm2, {staged({2, 3})}); }), "shape: axis 3 out of range for rank 2");
  ir::Node cast = ir::Node::make("Cast", "c", {"x"}, {"y"});
  cast.attrs["to"] = ir::Attr::of_int(7);
  EXPECT_EQ(error_text([&] { ob::emit(cx, cast, {staged({2})}); }), "unsupported: cast to int on device");
  cast.attrs["to"] = ir::Attr::of_int(5);
  // Element type 5 (int16 in ONNX) is rejected as a type, not as a cast to int.
  EXPECT_EQ(error_text([&] { ob::emit(cx, cast, {staged({2})}); }), "unsupported: tensor element type 5");
  ir::Node clip = ir::Node::make("Clip", "c", {"x", "lo"}, {"y"});
  EXPECT_EQ(error_text([&] {
              ob::emit(cx, clip, {staged({2}), rt::In{Value::host_of(HostTensor::f32({1, 2}, {2})), "lo"}});
            }),
            "shape: expected a scalar, got shape [2]");
}

TEST_F(DirectRun, BinaryOperandOrder) {
  // Add of [3] and [2, 3] puts the full-shape operand first: no repeat.
  const DeviceTensor a = run.dev_f32(*staged({3}, "a"));
  const DeviceTensor b = run.dev_f32(*staged({2, 3}, "b"));
  // Add commutes, so the full [2, 3] operand goes first and the [3] one is broadcast by ggml
  // without a REPEAT node.
  const DeviceTensor s = ob::binary(cx, "Add", a, b, {2, 3});
  EXPECT_EQ(s.tensor->src[0], b.tensor);
  EXPECT_EQ(s.tensor->src[1], a.tensor);
  // Sub is never reordered: [3] is repeated to [2, 3] and stays first.
  const DeviceTensor d = ob::binary(cx, "Sub", a, b, {2, 3});
  EXPECT_EQ(d.tensor->src[0]->op, GGML_OP_REPEAT);
  EXPECT_EQ(d.tensor->src[1], b.tensor);
}

// ---- both CPU builds ----

TEST(CpuBuilds, TablesAgreeUnderBothBuilds) {
  // Skipped inside a child, so the reruns do not start reruns of their own.
  if (in_child()) GTEST_SKIP() << "inside a child";
  // The test filter, joined with colons, reruns the device-against-host tables under the "hsw" and
  // "x64" builds, together with BuildInChild to check which build actually ran.
  for (const char* build : {"hsw", "x64"})
    EXPECT_EQ(rerun_under_build(build, "DeviceVsHost.*:WhereExact.*:ClipExact.*:ReluExact.*:ErfExact.*:"
                                       "SpecialValues.DeviceAgreesWithTheHost:CpuBuilds.BuildInChild"),
              0)
        << build;
}

TEST(CpuBuilds, BuildInChild) {
  // Runs only in the reruns started above.
  if (!in_child()) GTEST_SKIP() << "only inside a child";
  expect_asked_build();
}

}  // namespace
