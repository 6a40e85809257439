/*
 * Exercises the device lowering of the shape operators (Reshape, Squeeze, Unsqueeze, Identity,
 * Transpose, Concat, Split, Slice, Gather, Expand) through case tables, each built by a plain
 * function so the in-process tests, the Vulkan child and the CPU-build reruns iterate the same
 * cases. Refusal tests check exact error texts from the lowering, the host evaluator and the
 * direct emitters os::emit and os::gather, driven through the ShapeEmit fixture. A graph of
 * strided views joined by Concat is checked against host::eval node by node. Tests that need a
 * Vulkan device or another CPU build rerun in a child process and skip when the child returns
 * CHILD_SKIP.
 */
#include "exec/ops_shape.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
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
namespace os = quorvel::exec::ops_shape;
using quorvel::host::tensor::TensorPtr;

using P = std::vector<std::optional<HostTensor>>;

// Covers -1 inference (24 elements with [4, -1] give [4, 6]) and 0 copying the input extent ([2,
// 3, 4, 5] with [0, 0, 20] gives [2, 3, 20]). Squeeze and Unsqueeze axes come either as a second
// input or as the "axes" attribute, negatives included: Unsqueeze of [2, 3] with [1, -1] counts -1
// in the output rank 4, giving [2, 1, 3, 1].
std::vector<OpCase> reshape_cases() {
  return {
      op_case("Reshape", {{12}}, {ints({3, 4})}),
      op_case("Reshape", {{2, 3, 4}}, {ints({4, -1})}),
      op_case("Reshape", {{2, 3, 4, 5}}, {ints({0, 0, 20})}),
      op_case("Reshape", {{6}}, {ints({1, 6})}),
      op_case("Reshape", {{2, 1, 3, 1, 2, 2}}, {ints({6, 4})}),
      op_case("Reshape", {{24}}, {ints({2, 3, 1, 2, 2, 1})}),
      op_case("Squeeze", {{1, 3, 1}}),
      op_case("Squeeze", {{2, 1, 4}}, {ints({1})}),
      attr(op_case("Squeeze", {{2, 1, 4, 1}}), "axes", ir::Attr::of_ints({-1})),
      op_case("Squeeze", {{1, 2, 1, 3, 1, 4}}, {ints({0, 4})}),
      op_case("Unsqueeze", {{3}}, {ints({0})}),
      op_case("Unsqueeze", {{2, 3}}, {ints({1, -1})}),
      attr(op_case("Unsqueeze", {{2, 3, 4}}), "axes", ir::Attr::of_ints({0})),
      op_case("Unsqueeze", {{2, 3, 4, 5}}, {ints({0, 5})}),
      op_case("Unsqueeze", {{2, 1, 3, 1, 2, 2}}, {ints({-1})}),
      op_case("Identity", {{2, 3}}),
      op_case("Identity", {{2, 1, 3, 1, 2, 2}}),
  };
}

// Without "perm" the axes reverse, so [2, 3, 4] becomes [4, 3, 2]. The rank-6 reversal runs on [2,
// 1, 3, 1, 2, 2], where only four extents exceed 1, unlike the rank-5 transpose that Declines
// expects to be refused.
std::vector<OpCase> transpose_cases() {
  return {
      op_case("Transpose", {{5}}),
      op_case("Transpose", {{2, 3}}),
      op_case("Transpose", {{2, 3, 4}}),
      attr(op_case("Transpose", {{2, 3, 4}}), "perm", ir::Attr::of_ints({1, 0, 2})),
      attr(op_case("Transpose", {{2, 3, 4, 5}}), "perm", ir::Attr::of_ints({0, 2, 1, 3})),
      attr(op_case("Transpose", {{2, 3, 4, 5}}), "perm", ir::Attr::of_ints({3, 1, 0, 2})),
      attr(op_case("Transpose", {{2, 1, 3, 1, 2, 2}}), "perm", ir::Attr::of_ints({5, 4, 3, 2, 1, 0})),
  };
}

// A negative axis counts from the end (-1 on rank 2 is axis 1). Cases join one to five operands,
// including a zero-width operand: [2, 0] joined with [2, 3] on axis 1 gives [2, 3].
std::vector<OpCase> concat_cases() {
  return {
      attr(op_case("Concat", {{3}, {4}}), "axis", ir::Attr::of_int(0)),
      attr(op_case("Concat", {{2, 3}, {2, 2}}), "axis", ir::Attr::of_int(-1)),
      attr(op_case("Concat", {{2, 3}, {1, 3}}), "axis", ir::Attr::of_int(0)),
      attr(op_case("Concat", {{2, 3, 4}, {2, 1, 4}, {2, 2, 4}}), "axis", ir::Attr::of_int(1)),
      attr(op_case("Concat", {{1, 2, 3, 4}, {2, 2, 3, 4}, {1, 2, 3, 4}, {3, 2, 3, 4}, {1, 2, 3, 4}}), "axis",
           ir::Attr::of_int(0)),
      attr(op_case("Concat", {{2, 3, 4, 1}, {2, 3, 4, 2}}), "axis", ir::Attr::of_int(3)),
      attr(op_case("Concat", {{2, 0}, {2, 3}}), "axis", ir::Attr::of_int(1)),
      attr(op_case("Concat", {{2, 3}}), "axis", ir::Attr::of_int(0)),
      attr(op_case("Concat", {{1, 2, 1, 3, 1, 2}, {1, 2, 2, 3, 1, 2}, {1, 2, 3, 3, 1, 2}}), "axis",
           ir::Attr::of_int(2)),
  };
}

// Without sizes or "num_outputs" the length must divide evenly (6 gives 3 and 3). With
// "num_outputs" each part is ceil(length / n) and the last takes the rest, so 5 into 2 gives 3 and
// 2. Sizes given as the second input may contain a zero: [2, 0, 3] over a length of 5 makes the
// middle output empty.
std::vector<OpCase> split_cases() {
  return {
      op_case("Split", {{6}}, {}, {"a", "b"}),
      // Uneven parts need "num_outputs".
      attr(op_case("Split", {{5}}, {}, {"a", "b"}), "num_outputs", ir::Attr::of_int(2)),
      // 7 split 4 ways: 2, 2, 2 and a shorter last piece.
      attr(op_case("Split", {{7}}, {}, {"a", "b", "c", "d"}), "num_outputs", ir::Attr::of_int(4)),
      attr(attr(op_case("Split", {{3, 7}}, {}, {"a", "b", "c", "d"}), "axis", ir::Attr::of_int(1)), "num_outputs",
           ir::Attr::of_int(4)),
      attr(op_case("Split", {{2, 3, 4}}, {ints({1, 2})}, {"a", "b"}), "axis", ir::Attr::of_int(1)),
      attr(op_case("Split", {{2, 3, 4, 5}}, {ints({1, 4})}, {"a", "b"}), "axis", ir::Attr::of_int(-1)),
      // The sizes as the attribute of the opsets before 13.
      attr(op_case("Split", {{5, 2}}, {}, {"a", "b"}), "split", ir::Attr::of_ints({1, 4})),
      attr(attr(op_case("Split", {{2, 1, 3, 1, 2, 7}}, {}, {"a", "b", "c", "d"}), "axis", ir::Attr::of_int(5)),
           "num_outputs", ir::Attr::of_int(4)),
      attr(op_case("Split", {{2, 1, 3, 1, 2, 5}}, {ints({2, 0, 3})}, {"a", "b", "c"}), "axis", ir::Attr::of_int(-1)),
  };
}

// Inputs are starts, ends, then optional axes and steps, and ends past the extent are clamped. [4,
// 5] with starts [1, -3] and ends [3, 100] takes rows 1..2 and columns 2..4, giving [2, 3]. Steps
// stay 1 because Declines shows other steps being refused.
std::vector<OpCase> slice_cases() {
  return {
      op_case("Slice", {{10}}, {ints({2}), ints({7})}),
      op_case("Slice", {{4, 5}}, {ints({1, -3}), ints({3, 100})}),
      op_case("Slice", {{2, 3, 4}}, {ints({1}), ints({-1}), ints({2})}),
      op_case("Slice", {{2, 3, 4, 5}}, {ints({1, 2}), ints({3, 5}), ints({1, 3}), ints({1, 1})}),
      op_case("Slice", {{2, 3, 2, 2, 3, 2}}, {ints({1}), ints({3}), ints({4})}),
      op_case("Slice", {{2, 3, 2, 2, 3, 2}}, {ints({0, 1}), ints({2, 3}), ints({0, 1})}),
  };
}

// Builds an i64 index tensor; an empty shape makes a scalar index, which removes the gathered axis
// instead of replacing it.
HostTensor idx(std::vector<std::int64_t> v, Shape s) { return HostTensor::i64(std::move(v), std::move(s)); }

// Negative indices count from the end (-1 of 5 rows is row 4). The axis is replaced by the index
// shape, so [2, 5, 3] gathered on axis 1 with [2, 2] indices gives [2, 2, 2, 3].
std::vector<OpCase> gather_cases() {
  return {
      op_case("Gather", {{5, 3}}, {idx({-1}, {})}),
      op_case("Gather", {{5, 3}}, {idx({2}, {1})}),
      op_case("Gather", {{5, 3}}, {idx({0, 4, -1}, {3})}),
      op_case("Gather", {{4}}, {idx({3, 0}, {2})}),
      attr(op_case("Gather", {{2, 5, 3}}, {idx({0, 1, 4, 2}, {2, 2})}), "axis", ir::Attr::of_int(1)),
      attr(op_case("Gather", {{2, 3, 4, 5}}, {idx({1, 0}, {2})}), "axis", ir::Attr::of_int(3)),
      attr(op_case("Gather", {{2, 3, 4}}, {idx({2}, {})}), "axis", ir::Attr::of_int(-1)),
      attr(op_case("Gather", {{2, 3, 1, 2, 2, 2}}, {idx({1}, {})}), "axis", ir::Attr::of_int(1)),
      attr(op_case("Gather", {{2, 3, 1, 2, 2, 2}}, {idx({1, 0, 1}, {3})}), "axis", ir::Attr::of_int(4)),
  };
}

// Broadcasting runs both ways: [4] against [2, 1] gives [2, 4], and [2, 1, 1] against [1, 1, 3]
// gives [2, 1, 3], so the result can be larger than the target in an axis.
std::vector<OpCase> expand_cases() {
  return {
      op_case("Expand", {{3, 1}}, {ints({2, 3, 4})}),
      op_case("Expand", {{3, 1}}, {ints({3, 1})}),
      op_case("Expand", {{4}}, {ints({2, 1})}),
      op_case("Expand", {{1, 3, 1, 1}}, {ints({2, 3, 4, 5})}),
      op_case("Expand", {{2, 1, 1}}, {ints({1, 1, 3})}),
  };
}

// These same table functions also feed TablesAgreeWithTheHost, and the CPU-build reruns select
// every ShapeOnDevice test, so a case added to a table runs in all three places.
TEST(ShapeOnDevice, ReshapeSqueezeUnsqueezeIdentity) {
  for (const auto& c : reshape_cases()) expect_on_device(c);
}
TEST(ShapeOnDevice, Transpose) {
  for (const auto& c : transpose_cases()) expect_on_device(c);
}
TEST(ShapeOnDevice, Concat) {
  for (const auto& c : concat_cases()) expect_on_device(c);
}
TEST(ShapeOnDevice, Split) {
  for (const auto& c : split_cases()) expect_on_device(c);
}
TEST(ShapeOnDevice, Slice) {
  for (const auto& c : slice_cases()) expect_on_device(c);
}
TEST(ShapeOnDevice, Gather) {
  for (const auto& c : gather_cases()) expect_on_device(c);
}
TEST(ShapeOnDevice, Expand) {
  for (const auto& c : expand_cases()) expect_on_device(c);
}

TEST(ShapeOnDevice, SplitAttributeOfOldOpsetsOnBothSides) {
  // Opsets before 13 give the sizes as the "split" attribute: the host and
  // the device both cut [1, 4], not two equal chunks.
  OpCase c = attr(op_case("Split", {{5, 2}}, {}, {"a", "b"}), "split", ir::Attr::of_ints({1, 4}));
  // eval takes a span of input pointers; {&x, 1} wraps the single pointer.
  const HostTensor* x = &c.inputs[0].value;
  const auto parts = quorvel::host::eval::eval(c.node, {&x, 1});
  // Five rows do not divide evenly between two outputs, so the shapes [1, 2] and [4, 2] can only
  // come from reading the attribute.
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].shape, (Shape{1, 2}));
  EXPECT_EQ(parts[1].shape, (Shape{4, 2}));
  expect_on_device(c);
}

// Splits ONNX Runtime refuses: as many sizes as outputs, and without sizes
// or "num_outputs" a length that divides evenly among the outputs, and
// "num_outputs" parts that leave the last one empty. The device lowering
// and the host evaluator fail alike, naming the node once.
TEST(SplitRefusals, DeviceAndHostNameTheNode) {
  // One refusal: the case and the text expected after the "model: Split(n): " prefix.
  struct Case {
    OpCase c;
    std::string msg;
  };
  // An empty sizes input, ints({}), is handled like no sizes, so 5 must still divide evenly. The
  // negative axis is reported normalized: -1 on [2, 5] is axis 1. With num_outputs 4, a length of
  // 5 gives parts of ceil(5/4) = 2, leaving 2, 2, 1 and an empty fourth, while a length of 2 gives
  // parts of 1 and leaves two empty.
  const std::vector<Case> cases = {
      {op_case("Split", {{4}}, {ints({1, 1, 2})}, {"a", "b"}), "3 split sizes for 2 outputs"},
      {op_case("Split", {{4}}, {ints({1, 3})}, {"a", "b", "c"}), "2 split sizes for 3 outputs"},
      {attr(op_case("Split", {{4}}, {}, {"a", "b"}), "split", ir::Attr::of_ints({1, 1, 2})),
       "3 split sizes for 2 outputs"},
      {op_case("Split", {{5}}, {}, {"a", "b"}), "axis 0 of [5] does not split evenly into 2 outputs"},
      {op_case("Split", {{5}}, {ints({})}, {"a", "b"}), "axis 0 of [5] does not split evenly into 2 outputs"},
      {attr(op_case("Split", {{2, 5}}, {}, {"a", "b"}), "axis", ir::Attr::of_int(-1)),
       "axis 1 of [2, 5] does not split evenly into 2 outputs"},
      // "num_outputs" parts of ceil(length / n) whose last one would be empty.
      {attr(op_case("Split", {{5}}, {}, {"a", "b", "c", "d"}), "num_outputs", ir::Attr::of_int(4)),
       "axis 0 of [5] cannot give 4 parts"},
      {attr(op_case("Split", {{2}}, {}, {"a", "b", "c", "d"}), "num_outputs", ir::Attr::of_int(4)),
       "axis 0 of [2] cannot give 4 parts"},
  };
  for (const Case& k : cases) {
    NamedTensors inputs, consts;
    // run_one_node takes name/value pairs, so the named inputs and constants are copied once per
    // case and reused by both passes.
    for (const auto& n : k.c.inputs) inputs.emplace_back(n.name, n.value);
    for (const auto& n : k.c.consts) consts.emplace_back(n.name, n.value);
    // The first pass goes through the device lowering; the second holds a DeclineAll and is traced
    // as "(host)". Both must give the same text.
    for (const bool on_host : {false, true}) {
      SCOPED_TRACE(k.c.label + (on_host ? " (host)" : " (device)"));
      // The optional holds a DeclineAll only in the host pass, and it is destroyed at the end of
      // each loop body, so it never reaches the next case's device pass.
      std::optional<DeclineAll> decline;
      if (on_host) decline.emplace();
      EXPECT_EQ(error_text([&] { run_one_node(k.c.node, inputs, consts, {}); }),
                "model: Split(n): " + k.msg);
    }
  }
}

TEST(ShapeOnDevice, Declines) {
  struct D {
    OpCase c;
    std::string msg;
  };
  // Cases: steps of 2 and -1, a start equal to its end (3 to 3), empty index lists whose result
  // would be an empty device tensor (axis 1 of [2, 5, 3] becomes 0, giving [2, 0, 3]), a concat
  // whose operands are all empty, and a rank-5 reversal.
  const std::vector<D> cases = {
      {op_case("Slice", {{10}}, {ints({0}), ints({10}), ints({0}), ints({2})}), "slice with step != 1"},
      {op_case("Slice", {{10}}, {ints({9}), ints({0}), ints({0}), ints({-1})}), "slice with step != 1"},
      {op_case("Slice", {{10}}, {ints({3}), ints({3})}), "empty slice"},
      {op_case("Gather", {{5, 3}}, {idx({}, {0})}), "empty tensor [0, 3] on device"},
      {attr(op_case("Gather", {{2, 5, 3}}, {idx({}, {0})}), "axis", ir::Attr::of_int(1)),
       "empty tensor [2, 0, 3] on device"},
      {attr(op_case("Concat", {{2, 0}, {2, 0}}), "axis", ir::Attr::of_int(1)), "concat of only empty tensors"},
      {attr(op_case("Transpose", {{2, 3, 4, 5, 6}}), "perm", ir::Attr::of_ints({4, 3, 2, 1, 0})),
       "transpose [4, 3, 2, 1, 0] of [2, 3, 4, 5, 6]: 5 real axes"},
  };
  for (const auto& d : cases) {
    SCOPED_TRACE(d.c.label);
    expect_declined(d.c.node, d.c.inputs, d.c.consts, d.msg);
  }
}

// Views of a transposition (a slice, split pieces, one gathered column),
// joined by Concat: strided operands, with the results the host computes
// node by node. (A ggml view has dense rows; a strided source is copied.)
void expect_views_concat(const quorvel::exec::backend::Options& o) {
  const HostTensor x = uniform({3, 4}, -2, 2, 5);
  const HostTensor w = uniform({4, 2}, -2, 2, 6);
  ir::Graph g;
  g.inputs = {desc("x"), desc("w")};
  g.outputs = {desc("y"), desc("z"), desc("q")};
  // The scalar index "one" makes the Gather drop axis 1, so q is column 1 of t as a rank-1 [4].
  g.initializers["one"] = constant(HostTensor::i64({1}, {}));
  g.initializers["st"] = constant(ints({1}));
  g.initializers["en"] = constant(ints({3}));
  g.initializers["ax"] = constant(ints({1}));
  ir::Node tr = node("Transpose", "tr", {"x"}, {"t"});  // [4, 3]
  // Axes [1] applies starts 1 and ends 3 to the columns of t, keeping columns 1 and 2.
  ir::Node sl = node("Slice", "sl", {"t", "st", "en", "ax"}, {"s"});  // [4, 2]
  ir::Node sp = node("Split", "sp", {"t"}, {"a", "b"});  // [2, 3] each
  // Along axis 1, s [4, 2], w [4, 2] and t [4, 3] give y as [4, 7], mixing a strided view, a graph
  // input and a transposition.
  ir::Node c1 = node("Concat", "c1", {"s", "w", "t"}, {"y"});
  c1.attrs["axis"] = ir::Attr::of_int(1);
  // b is read twice, so one split piece feeds the same join as two operands; z is [6, 3].
  ir::Node c2 = node("Concat", "c2", {"b", "a", "b"}, {"z"});
  c2.attrs["axis"] = ir::Attr::of_int(0);
  ir::Node ga = node("Gather", "ga", {"t", "one"}, {"q"});  // column 1 of t
  ga.attrs["axis"] = ir::Attr::of_int(1);
  g.nodes = {tr, sl, sp, c1, c2, ga};
  const auto p = quorvel::exec::program::Program::compile("views", g, quorvel::exec::backend::Backend::make(o));
  const auto r = run_with_stats(*p, owned({x, w}));
  // One device op per node and no fallbacks: every view consumer ran on the device.
  EXPECT_EQ(r.stats.device_ops, 6u);
  EXPECT_EQ(r.stats.fallbacks, 0u);
  // Evaluates one node on the host with explicit input pointers, giving the reference for each
  // device output.
  const auto host = [&](const ir::Node& n, std::vector<const HostTensor*> in) {
    return quorvel::host::eval::eval(n, in);
  };
  const HostTensor st = ints({1}), en = ints({3}), ax = ints({1});
  const HostTensor t = host(tr, {&x}).at(0);
  const HostTensor sv = host(sl, {&t, &st, &en, &ax}).at(0);
  const auto ab = host(sp, {&t});
  const HostTensor y = host(c1, {&sv, &w, &t}).at(0);
  const HostTensor z = host(c2, {&ab[1], &ab[0], &ab[1]}).at(0);
  const HostTensor one = HostTensor::i64({1}, {});
  const HostTensor q = host(ga, {&t, &one}).at(0);
  ASSERT_EQ(r.out.size(), 3u);
  // Exact equality holds because these operators only move values and never compute new ones.
  EXPECT_EQ(max_abs_diff(r.out[0], y), 0.0);
  EXPECT_EQ(max_abs_diff(r.out[1], z), 0.0);
  EXPECT_EQ(max_abs_diff(r.out[2], q), 0.0);
}

// Runs the views graph with the default device options; ShapeOnVulkan.ConcatOfViews repeats it
// with "device" set to "gpu".
TEST(ShapeOnDevice, ConcatOfViews) { expect_views_concat(device_options()); }

// ---- direct emitter calls ----

struct ShapeEmit : EmitCall {
  // A device value over a named leaf this node did not make.
  std::optional<rt::In> leaf(Shape s, const char* name, ir::DType t = ir::DType::F32) {
    // The tensor is made in the fixture's context and named before wrapping, so tests can compare
    // both the tensor pointer and the name a result carries.
    const DeviceTensor d = quorvel::exec::ggml::new_tensor(cx.ctx(), t, s);
    ggml_set_name(d.tensor, name);
    return rt::In{Value::device_of(d), name};
  }
};

// Each case is emitted twice: over a named leaf, where the result must be that very tensor with
// its name untouched, and over a staged input, whose upload is named "in:" plus the input's name.
// Identity skips the staged-name check.
TEST_F(ShapeEmit, ResultsThatAreAnInputsTensorKeepItsName) {
  // Reshape to matching extents, Unsqueeze, Expand to the same shape and an
  // identity Transpose all return the input's own tensor: a tensor this
  // node did not create (a weight, a sticky entry, a graph input) keeps
  // its name; a staged input's upload keeps "in:{}".
  struct C {
    ir::Node node;
    std::optional<HostTensor> param;
  };
  // The permutation [0, 1] leaves a rank-2 tensor unchanged, so this Transpose is an identity.
  ir::Node tr = op_node("Transpose", {"a"}, {"out"});
  tr.attrs["perm"] = ir::Attr::of_ints({0, 1});
  const std::vector<C> cases = {{op_node("Reshape", {"a", "p"}, {"out"}), ints({2, 3})},
                                {op_node("Unsqueeze", {"a", "p"}, {"out"}), ints({0})},
                                {op_node("Expand", {"a", "p"}, {"out"}), ints({2, 3})},
                                {tr, std::nullopt},
                                {op_node("Identity", {"a"}, {"out"}), std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node.op_type);
    rt::Ins ins = {leaf({2, 3}, "weight_w")};
    if (c.param) ins.push_back(host(*c.param, "p"));
    const auto out = os::emit(cx, c.node, ins);
    ASSERT_EQ(out.size(), 1u);
    // Pointer identity: the result is the input's tensor itself, not a copy or a view of it.
    EXPECT_EQ(out[0].device()->tensor, ins[0]->value.device()->tensor);
    EXPECT_STREQ(ggml_get_name(out[0].device()->tensor), "weight_w");

    rt::Ins st = {staged({2, 3}, "g")};
    if (c.param) st.push_back(host(*c.param, "p"));
    const auto o2 = os::emit(cx, c.node, st);
    if (c.node.op_type != "Identity") {
      EXPECT_STREQ(ggml_get_name(o2[0].device()->tensor), "in:g");
    }
  }
  // A new tensor takes the output's name.
  const auto out = os::emit(cx, op_node("Reshape", {"a", "p"}, {"out"}), {leaf({2, 3}, "w2"), host(ints({6}), "p")});
  EXPECT_STREQ(ggml_get_name(out[0].device()->tensor), "out");
}

TEST_F(ShapeEmit, IntegerDataAndOtherTypesStayOffTheDevice) {
  // 2^24 + 1 is the first integer a float32 cannot hold exactly, and 2^40 lies far above it, so
  // converting this data to device floats would change it. Both Gather data and a Concat operand
  // are refused by input name.
  const HostTensor big = HostTensor::i64({(1LL << 24) + 1, 1LL << 40}, {2});
  ir::Node g = op_node("Gather", {"d", "i"});
  EXPECT_EQ(error_text([&] { os::emit(cx, g, {host(big, "d"), host(idx({1, 0}, {2}), "i")}); }),
            "unsupported: i64 data 'd' stays on the host");
  ir::Node cat = op_node("Concat", {"a", "b"});
  EXPECT_EQ(error_text([&] { os::emit(cx, cat, {leaf({2}, "a"), host(big, "b")}); }),
            "unsupported: i64 data 'b' stays on the host");
  // ggml_concat needs equal types: an f16 operand declines first.
  EXPECT_EQ(error_text([&] { os::emit(cx, cat, {leaf({2}, "a"), leaf({2}, "h", ir::DType::F16)}); }),
            "unsupported: f16 operand 'h' on device");
}

// Nine inputs of widths 1, 2, 3 repeating (1 + i % 3) sum to 18, giving [2, 18]. Any order of
// binary joins takes N - 1 = 8 concats, but a left chain is 8 deep and a balanced tree only 4.
TEST_F(ShapeEmit, ConcatOfManyInputsIsABalancedTree) {
  constexpr std::size_t N = 9;
  std::vector<std::string> names;
  rt::Ins ins;
  for (std::size_t i = 0; i < N; ++i) {
    names.push_back(fmt::format("a{}", i));
    ins.push_back(staged({2, 1 + i % 3}, names.back()));
  }
  ir::Node cat = op_node("Concat", names);
  cat.attrs["axis"] = ir::Attr::of_int(1);
  const auto out = os::emit(cx, cat, ins);
  // Count the joins and the longest chain of joins.
  std::function<std::pair<int, int>(const ggml_tensor*)> walk = [&](const ggml_tensor* t) -> std::pair<int, int> {
    if (t == nullptr || t->op != GGML_OP_CONCAT) return {0, 0};
    const auto a = walk(t->src[0]);
    const auto b = walk(t->src[1]);
    return {a.first + b.first + 1, std::max(a.second, b.second) + 1};
  };
  const auto [joins, depth] = walk(out[0].device()->tensor);
  EXPECT_EQ(joins, static_cast<int>(N) - 1);
  EXPECT_EQ(depth, 4);  // ceil(log2 9), not 8
  EXPECT_EQ(out[0].shape(), (Shape{2, 18}));
}

// A gather on axis 0 is a row lookup. With no indices, or over 2^31 rows (one past the largest
// signed 32-bit count), it declines with one message. On axis 1 the same tall tensor is refused by
// the general device size check instead.
TEST_F(ShapeEmit, RowLookupsWithoutIndicesOrBeyond32BitRowsDecline) {
  const auto empty = leaf({5, 3}, "e");
  EXPECT_EQ(error_text([&] { os::gather(cx, *empty->value.device(), idx({}, {0}), 0); }),
            "unsupported: empty/oversized gather");
  // Only a header: the call's context allocates no data.
  const auto tall = leaf({std::size_t{1} << 31, 1}, "t");
  EXPECT_EQ(error_text([&] { os::gather(cx, *tall->value.device(), idx({0, 1}, {2}), 0); }),
            "unsupported: empty/oversized gather");
  EXPECT_EQ(error_text([&] { os::gather(cx, *tall->value.device(), idx({0, 1}, {2}), 1); }),
            "unsupported: tensor [2147483648, 1] is too large for the device");
}

// Bad arguments throw out of emit with a prefix for the kind of failure: "shape:" for axes,
// permutations, sizes, indices and broadcasts, "model:" for a node missing what it needs, and
// "unsupported:" for an operator this emitter does not lower.
TEST_F(ShapeEmit, ErrorsEndTheCall) {
  ir::Node tr = op_node("Transpose", {"a"});
  tr.attrs["perm"] = ir::Attr::of_ints({2, 0});
  // Axis 2 is past the last axis of a rank-2 tensor, so the perm is refused before its repeats are
  // checked.
  EXPECT_EQ(error_text([&] { os::emit(cx, tr, {staged({2, 3})}); }), "shape: axis 2 out of range for rank 2");
  tr.attrs["perm"] = ir::Attr::of_ints({1, 1});
  EXPECT_EQ(error_text([&] { os::emit(cx, tr, {staged({2, 3})}); }), "shape: perm [1, 1] for rank 2");
  ir::Node sp = op_node("Split", {"a", "s"}, {"p", "q"});
  EXPECT_EQ(error_text([&] { os::emit(cx, sp, {staged({5}), host(ints({2, 2}), "s")}); }),
            "shape: split sizes [2, 2] vs 5");
  // [6, -1] sums to 5, so the sizes are refused for the negative entry, not only for a wrong
  // total.
  EXPECT_EQ(error_text([&] { os::emit(cx, sp, {staged({5}), host(ints({6, -1}), "s")}); }),
            "shape: split sizes [6, -1] vs 5");
  ir::Node g = op_node("Gather", {"a", "i"});
  EXPECT_EQ(error_text([&] { os::emit(cx, g, {staged({5, 3}), host(idx({5}, {}), "i")}); }),
            "shape: gather index 5 out of range 5");
  // -5 would be row 0; -6 lands at -1 after counting from the end and is still out of range.
  EXPECT_EQ(error_text([&] { os::emit(cx, g, {staged({5, 3}), host(idx({-6}, {}), "i")}); }),
            "shape: gather index -6 out of range 5");
  // The bad index is named even when a valid one comes before it.
  EXPECT_EQ(error_text([&] { os::emit(cx, g, {staged({5, 3}), host(idx({0, 7}, {2}), "i")}); }),
            "shape: gather index 7 out of range 5");
  EXPECT_EQ(error_text([&] { os::emit(cx, op_node("Unsqueeze", {"a"}), {staged({2})}); }),
            "model: Unsqueeze without axes");
  // Empty names with nullopt values are absent inputs, so this Concat has none at all.
  EXPECT_EQ(error_text([&] { os::emit(cx, op_node("Concat", {"", ""}), {std::nullopt, std::nullopt}); }),
            "model: Concat without inputs");
  EXPECT_EQ(error_text([&] { os::emit(cx, op_node("Expand", {"a", "s"}), {staged({3}), host(ints({-1}), "s")}); }),
            "shape: cannot broadcast [3] with [-1]");
  EXPECT_EQ(error_text([&] { os::emit(cx, op_node("Size", {"a"}), {staged({3})}); }),
            "unsupported: device shape op Size");
}

// Integer shape arithmetic (Shape -> Gather -> Concat chains) stays on the
// host: a value above 2^24 comes out unchanged.
TEST(ShapeOnDevice, IntegerValuesPassThroughUnchanged) {
  const std::int64_t big = (1LL << 24) + 1;
  ir::Graph g;
  g.inputs = {desc("v", ir::DType::I64), desc("x")};
  g.outputs = {desc("y", ir::DType::I64), desc("z")};
  // v carries 2^24 + 1 and 2^24 + 3, odd values above 2^24 that float32 cannot represent, so any
  // float round trip would change them.
  g.initializers["k"] = constant(HostTensor::i64({1LL << 40}, {1}));
  g.initializers["i"] = constant(HostTensor::i64({2, 0, 1}, {3}));
  ir::Node cat = node("Concat", "cat", {"v", "k"}, {"c"});
  cat.attrs["axis"] = ir::Attr::of_int(0);
  ir::Node neg = node("Neg", "neg", {"x"}, {"z"});
  // c is [v0, v1, 2^40], and indices [2, 0, 1] reorder it to [2^40, v0, v1], which the check
  // compares exactly. Neg puts a float node beside the integer chain.
  g.nodes = {neg, cat, node("Gather", "g", {"c", "i"}, {"y"})};
  const auto p = compile(g);
  const auto r = run_with_stats(*p, owned({HostTensor::i64({big, big + 2}, {2}), uniform({3}, -1, 1, 2)}));
  EXPECT_EQ(r.out[0].as_i64().to_vector(), (std::vector<std::int64_t>{1LL << 40, big, big + 2}));
  EXPECT_EQ(r.stats.fallbacks, 0u);

  // Placement: integer host data at a data position forces the host, also
  // beside a device value; an integer parameter does not.
  namespace qv = quorvel::exec::value;
  // The fields are memory size, buffer and no_alloc: 64 KiB of tensor headers with no data, enough
  // for one device value to test placement.
  ggml_init_params params{1 << 16, nullptr, true};
  ggml_context* ctx = ggml_init(params);
  const Value dev = Value::device_of(quorvel::exec::ggml::new_tensor(ctx, ir::DType::F32, Shape{2}));
  rt::Ins mixed = {rt::In{dev, "a"}, rt::In{Value::host_of(HostTensor::i64({big, 1}, {2})), "b"}};
  // Integer host data in a Concat data position forces the host, even next to a device operand.
  EXPECT_TRUE(rt::Run::forced_host(node("Concat", "c", {"a", "b"}, {"y"}), mixed));
  rt::Ins gather = {rt::In{dev, "a"}, rt::In{Value::host_of(HostTensor::i64({1}, {1})), "i"}};
  // In Gather the integer input is only the index parameter, so it does not force the host.
  EXPECT_FALSE(rt::Run::forced_host(node("Gather", "g", {"a", "i"}, {"y"}), gather));
  ggml_free(ctx);
}

// ---- the software Vulkan device ----

TEST(ShapeOnVulkan, TablesAgreeWithTheHost) {
  // When this process is itself a child, the test skips so it does not start another child.
  if (in_child()) GTEST_SKIP() << "inside a child";
  const int rc = expect_on_vulkan(
      [] {
        std::vector<OpCase> all;
        // All seven tables are joined into one list that the child runs.
        for (auto table : {reshape_cases, transpose_cases, concat_cases, split_cases, slice_cases, gather_cases,
                           expand_cases})
          for (auto& c : table()) all.push_back(std::move(c));
        return all;
      },
      0.0);
  if (rc == CHILD_SKIP) GTEST_SKIP() << "no Vulkan device on this machine";
  EXPECT_EQ(rc, 0) << "the child's failures are printed above";
}

TEST(ShapeOnVulkan, ConcatOfViews) {
  if (in_child()) GTEST_SKIP() << "inside a child";
  // The child returns CHILD_SKIP when show_vulkan_devices reports none, 1 after any recorded gtest
  // failure, and 0 otherwise; the parent turns these into a skip or the check below.
  const int rc = quorvel::testing::in_child([]() -> int {
    if (!show_vulkan_devices()) return CHILD_SKIP;
    auto o = device_options();
    o.apply("device", "gpu");
    expect_views_concat(o);
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  if (rc == CHILD_SKIP) GTEST_SKIP() << "no Vulkan device on this machine";
  EXPECT_EQ(rc, 0) << "the child's failures are printed above";
}

// ---- both CPU builds ----

TEST(CpuBuilds, TablesAgreeUnderBothBuilds) {
  if (in_child()) GTEST_SKIP() << "inside a child";
  // Reruns the binary under the "hsw" and "x64" builds with a filter selecting every ShapeOnDevice
  // test plus BuildInChild, so each child runs the tables and calls expect_asked_build.
  for (const char* build : {"hsw", "x64"})
    EXPECT_EQ(rerun_under_build(build, "ShapeOnDevice.*:CpuBuilds.BuildInChild"), 0) << build;
}

TEST(CpuBuilds, BuildInChild) {
  // Runs only inside a child started by TablesAgreeUnderBothBuilds.
  if (!in_child()) GTEST_SKIP() << "only inside a child";
  expect_asked_build();
}

}  // namespace
