/*
 * Exercises the host evaluator through Google Test: which operator names `supported` accepts, how
 * `eval` dispatches and refuses, the input helpers `need` and `opt`, `norm_axis`, the attribute
 * pre-check `attrs_supported`, exact integer and f64 results, refusals of invalid inputs, and the
 * trace record a successful evaluation emits. Most tests build a node with `node` or `with_attrs`
 * and pass borrowed `HostTensor` pointers through `run`. They then compare the outputs, or the
 * `Error` kind and message through `expect_error` and `expect_error_message`. The three operator
 * lists are the single source for the table tests, so an operator added to the evaluator must be
 * added to one list and the expected count of 76 raised.
 */
#include "host/eval.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error.h"
#include "host/tensor.h"
#include "ir.h"
#include "logging.h"
#include "errors.h"

namespace {

using quorvel::testing::expect_error;
using quorvel::testing::expect_error_message;
using namespace quorvel;
using error::Error;
using host::tensor::HostTensor;
using Kind = Error::Kind;

// The operator types the host evaluator implements, by family.
const std::vector<std::string> SHAPE_OPS = {"Shape", "Reshape", "Unsqueeze", "Squeeze", "Transpose", "Concat",
                                            "Slice", "Gather", "Split", "Range", "ConstantOfShape", "Expand",
                                            "Cast", "Where", "Constant", "Identity"};
// Together with SHAPE_OPS (16 names) and RANDOM_OPS (2), these 58 names make the 76 that
// ExactlyTheTable requires to be distinct and supported.
const std::vector<std::string> OTHER_OPS = {
    "Add", "Sub", "Mul", "Div", "Pow", "Neg", "Abs", "Sqrt", "Exp", "Log", "Sin", "Cos", "Tanh", "Sigmoid", "Elu",
    "Relu", "Erf", "Reciprocal", "Floor", "Ceil", "Greater", "GreaterOrEqual", "Less", "LessOrEqual", "Equal",
    "And", "Or", "Not", "GeluErf", "Clip", "Max", "Min", "ReduceMean", "ReduceSum", "ReduceProd", "ReduceMax",
    "ReduceMin", "Softmax", "MatMul", "Gemm", "LayerNormalization", "FusedAttention", "Conv", "ConvTranspose",
    "Pad", "TopK", "CumSum", "Flatten", "ScatterND", "GatherElements", "ScatterElements", "Atan", "LeakyRelu",
    "IsNaN", "Round", "InstanceNormalization", "LSTM", "Resize"};
// `supported` accepts these, but `eval` refuses them because they need a per-session stream, so
// EveryTableEntryReachesItsFamily skips them.
const std::vector<std::string> RANDOM_OPS = {"RandomNormalLike", "RandomUniformLike"};

// Concatenates the lists in order shape, other, random and keeps duplicates, so the set-size check
// in ExactlyTheTable can catch a name listed twice.
std::vector<std::string> all_ops() {
  std::vector<std::string> all = SHAPE_OPS;
  all.insert(all.end(), OTHER_OPS.begin(), OTHER_OPS.end());
  all.insert(all.end(), RANDOM_OPS.begin(), RANDOM_OPS.end());
  return all;
}

// Every node made here declares inputs "a", "b" and output "y" whatever the op; tests needing
// another input or output list use `ir::Node::make` or rewrite `inputs`.
ir::Node node(std::string_view op, std::string_view name = "n") { return ir::Node::make(op, name, {"a", "b"}, {"y"}); }

// Only pointers are passed, so the tensors must outlive the call; a nullptr entry stands for an
// absent input.
host::eval::Outputs run(const ir::Node& n, std::vector<const HostTensor*> in) { return host::eval::eval(n, in); }

TEST(Supported, ExactlyTheTable) {
  const std::vector<std::string> all = all_ops();
  // 16 + 58 + 2 = 76; the second check fails if any name appears in two lists.
  EXPECT_EQ(all.size(), 76u);
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 76u);
  for (const std::string& op : all) EXPECT_TRUE(host::eval::supported(op)) << op;
  // Lookup is exact: case, surrounding spaces and near neighbours such as RandomNormal without
  // "Like" all miss.
  for (std::string_view op :
       {"add", "ADD", " Add", "Add ", "", "If", "Loop", "SequenceAt", "SequenceEmpty", "SequenceLength",
        "SequenceInsert", "SplitToSequence", "ConcatFromSequence", "MatMulInteger", "DynamicQuantizeLinear",
        "RandomNormal", "Foo"})
    EXPECT_FALSE(host::eval::supported(op)) << op;
  // A four-byte view ending in NUL must not match "Add", so the lookup compares the whole view
  // rather than stopping at a terminator.
  EXPECT_FALSE(host::eval::supported(std::string_view("Add\0", 4)));
}

TEST(Eval, RefusesWhatIsNotInTheTable) {
  const HostTensor x = HostTensor::scalar_f32(1);
  // The full message for an unknown op is "unsupported: host op " followed by the name.
  expect_error([&] { run(node("Foo"), {&x}); }, Kind::Unsupported, "unsupported: host op Foo");
  // Even the empty name yields "host op " plus the name, with nothing trimmed or replaced.
  for (std::string op : {"If", "Loop", "SequenceAt", "add", ""})
    expect_error_message([&] { run(node(op), {&x}); }, Kind::Unsupported, "host op " + op);
  // Random ops give the stream message both with and without inputs, so this refusal comes before
  // any input check.
  for (const std::string& op : RANDOM_OPS) {
    expect_error_message([&] { run(node(op), {&x}); }, Kind::Unsupported,
                         "random operators require a per-session stream");
    expect_error_message([&] { run(node(op), {}); }, Kind::Unsupported,
                         "random operators require a per-session stream");
  }
}

TEST(Eval, DispatchesToTheShapeFamily) {
  const HostTensor x = HostTensor::f32({1, 2, 3, 4, 5, 6}, {2, 3});
  // Shape of a {2, 3} tensor returns its dimensions as an i64 vector.
  const auto out = run(node("Shape"), {&x});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].as_i64().to_vector(), (std::vector<std::int64_t>{2, 3}));
  // the domain is not looked at
  ir::Node n = node("Identity");
  // A non-default domain still dispatches on the op type alone.
  n.domain = "com.example";
  EXPECT_EQ(run(n, {&x})[0].as_f32().to_vector(), x.as_f32().to_vector());
}

// Each supported operator reaches a family that knows it: with no inputs it
// fails for its own reasons, never with a family's "unknown operator" refusal.
TEST(Eval, EveryTableEntryReachesItsFamily) {
  for (const std::string& op : all_ops()) {
    if (op == "RandomNormalLike" || op == "RandomUniformLike") continue;
    try {
      // With no inputs, an op that succeeds also passes; only an `Unsupported` Error or an
      // exception outside `Error` fails the test.
      run(node(op), {});
    } catch (const Error& e) {
      EXPECT_NE(e.kind(), Kind::Unsupported) << op << ": " << e.text();
    } catch (const std::exception& e) {
      // Any other exception type means a family threw something other than `Error`.
      ADD_FAILURE() << op << ": unexpected " << e.what();
    }
  }
}

TEST(Eval, MissingInputs) {
  const HostTensor x = HostTensor::f32({1, 2}, {2});
  // Fewer pointers than the op needs is reported as "Op(name): missing input k", where k is the
  // first absent index.
  expect_error_message([&] { run(node("Add", "plus"), {&x}); }, Kind::Model, "Add(plus): missing input 1");
  // A nullptr in place is treated the same as a pointer that is not there.
  expect_error_message([&] { run(node("Reshape", "r"), {&x, nullptr}); }, Kind::Model, "Reshape(r): missing input 1");
  expect_error_message([&] { run(node("Where", "w"), {nullptr, &x, &x}); }, Kind::Model, "Where(w): missing input 0");

  const ir::Node n = node("Add", "plus");
  const std::vector<const HostTensor*> in = {&x, nullptr};
  // Comparing addresses shows `need` returns a reference to the caller's tensor.
  EXPECT_EQ(&host::eval::need(n, in, 0), &x);
  expect_error_message([&] { host::eval::need(n, in, 1); }, Kind::Model, "Add(plus): missing input 1");
  // An index past the end of the vector gives the same Model error rather than an out-of-range
  // access.
  expect_error_message([&] { host::eval::need(n, in, 7); }, Kind::Model, "Add(plus): missing input 7");
  // `opt` returns nullptr both for a null entry and for an index past the end.
  EXPECT_EQ(host::eval::opt(in, 1), nullptr);
  EXPECT_EQ(host::eval::opt(in, 9), nullptr);
}

// Valid axes run from -rank to rank-1, and negatives count from the end, for example -1 at rank 3
// gives 2 and -3 gives 0.
TEST(NormAxis, Table) {
  struct Ok {
    std::int64_t axis;
    std::size_t rank, want;
  };
  // Rank 0 still accepts axis 0 and maps it to 0, while -1 and 1 fail at rank 0.
  for (const Ok& c : std::vector<Ok>{{-1, 3, 2}, {0, 3, 0}, {2, 3, 2}, {-3, 3, 0}, {0, 0, 0}, {0, 1, 0}, {-1, 1, 0}})
    EXPECT_EQ(host::eval::norm_axis(c.axis, c.rank), c.want) << c.axis << " " << c.rank;

  struct Bad {
    std::int64_t axis;
    std::size_t rank;
    std::string message;
  };
  const std::vector<Bad> bad = {
      {3, 3, "axis 3 out of range for rank 3"},
      {-4, 3, "axis -4 out of range for rank 3"},
      {-1, 0, "axis -1 out of range for rank 0"},
      {1, 0, "axis 1 out of range for rank 0"},
      {std::numeric_limits<std::int64_t>::min(), 3, "axis -9223372036854775808 out of range for rank 3"},
      {std::numeric_limits<std::int64_t>::max(), 3, "axis 9223372036854775807 out of range for rank 3"},
  };
  // Errors are of kind Shape and print the axis exactly as given, including both int64 extremes,
  // so the range check must not overflow on them.
  for (const Bad& c : bad) expect_error_message([&] { host::eval::norm_axis(c.axis, c.rank); }, Kind::Shape, c.message);
}

// `insert_or_assign` means that if a key appears twice in the list, the later value wins.
ir::Node with_attrs(std::string_view op, std::vector<std::pair<std::string, ir::Attr>> attrs) {
  ir::Node n = node(op);
  for (auto& [key, value] : attrs) n.attrs.insert_or_assign(key, std::move(value));
  return n;
}

// One-letter shorthands build string, int and int-list attributes for the tables below.
ir::Attr str(std::string v) { return ir::Attr::of_str(std::move(v)); }
ir::Attr i(std::int64_t v) { return ir::Attr::of_int(v); }
ir::Attr ints(std::vector<std::int64_t> v) { return ir::Attr::of_ints(std::move(v)); }

TEST(AttrsSupported, Table) {
  struct Case {
    std::string op;
    std::vector<std::pair<std::string, ir::Attr>> attrs;
    bool want;
  };
  // `attrs_supported` inspects only attributes, so an op the host lacks ("If") or one with no
  // attribute rules passes. Conv and ConvTranspose accept only one-element strides and dilations
  // and two-element pads. Resize refuses any listed attribute value outside the accepted set.
  const std::vector<Case> cases = {
      // defaults and the accepted values
      {"Conv", {}, true},
      {"Conv", {{"strides", ints({2})}, {"pads", ints({1, 1})}, {"dilations", ints({1})}, {"auto_pad", str("NOTSET")}},
       true},
      {"ConvTranspose", {{"output_padding", ints({1})}, {"strides", ints({2})}}, true},
      {"Resize", {}, true},
      {"Resize",
       {{"mode", str("linear")}, {"coordinate_transformation_mode", str("align_corners")},
        {"keep_aspect_ratio_policy", str("stretch")}, {"antialias", i(0)}, {"exclude_outside", i(0)}},
       true},
      {"Resize", {{"mode", str("nearest")}, {"nearest_mode", str("ceil")}}, true},
      // nearest_mode is not read in linear mode
      {"Resize", {{"mode", str("linear")}, {"nearest_mode", str("bogus")}}, true},
      {"LSTM", {{"hidden_size", i(4)}, {"direction", str("bidirectional")}}, true},
      {"Pad", {}, true},
      {"Pad", {{"mode", str("constant")}}, true},
      {"Pad", {{"mode", str("edge")}}, true},
      {"Pad", {{"mode", str("reflect")}}, true},
      {"ScatterElements", {{"reduction", str("none")}}, true},
      {"ScatterND", {}, true},
      {"Cast", {}, true},
      {"Cast", {{"to", i(7)}}, true},
      {"Cast", {{"to", i(10)}}, true},
      {"RandomUniformLike", {}, true},
      {"RandomNormalLike", {{"dtype", i(11)}}, true},
      {"RandomUniformLike", {{"dtype", i(10)}}, true},
      // operators without attribute refusals, and ones the host lacks
      {"Add", {{"mode", str("cubic")}}, true},
      {"Gather", {{"reduction", str("add")}}, true},
      {"If", {{"auto_pad", str("VALID")}}, true},
      // refusals
      {"Conv", {{"auto_pad", str("SAME_UPPER")}}, false},
      {"ConvTranspose", {{"auto_pad", str("VALID")}}, false},
      {"ConvTranspose", {{"output_shape", ints({10})}}, false},
      {"Conv", {{"strides", ints({1, 1})}}, false},
      {"Conv", {{"dilations", ints({1, 1})}}, false},
      {"Conv", {{"pads", ints({0, 0, 0, 0})}}, false},
      {"Resize", {{"mode", str("cubic")}}, false},
      {"Resize", {{"antialias", i(1)}}, false},
      {"Resize", {{"axes", ints({2, 3})}}, false},
      {"Resize", {{"exclude_outside", i(1)}}, false},
      {"Resize", {{"keep_aspect_ratio_policy", str("not_larger")}}, false},
      {"Resize", {{"coordinate_transformation_mode", str("tf_crop_and_resize")}}, false},
      {"Resize", {{"nearest_mode", str("bogus")}}, false},
      {"LSTM", {{"activations", ir::Attr::of_strs({"Sigmoid", "Tanh", "Tanh"})}}, false},
      {"LSTM", {{"activation_alpha", ir::Attr::of_floats({1.0f})}}, false},
      {"LSTM", {{"activation_beta", ir::Attr::of_floats({1.0f})}}, false},
      {"Pad", {{"mode", str("wrap")}}, false},
      {"ScatterElements", {{"reduction", str("add")}}, false},
      {"ScatterND", {{"reduction", str("mul")}}, false},
      {"Cast", {{"to", i(8)}}, false},  // string
      {"Cast", {{"to", i(-1)}}, false},
      {"Cast", {{"to", i(std::int64_t{1} << 32 | 1)}}, false},  // must not wrap onto float
      {"RandomNormalLike", {{"dtype", i(7)}}, false},
      {"RandomUniformLike", {{"dtype", i(16)}}, false},
  };
  // The failure label is the op followed by its attribute keys, enough to find the failing case.
  for (const Case& c : cases) {
    const ir::Node n = with_attrs(c.op, c.attrs);
    std::string attrs;
    for (const auto& [key, value] : c.attrs) attrs += " " + key;
    EXPECT_EQ(host::eval::attrs_supported(n), c.want) << c.op << attrs;
  }
}

// What the check refuses, evaluation refuses with its own message.
TEST(AttrsSupported, AgreesWithEvaluation) {
  // The inputs are shaped validly for each op, so the expected Unsupported error is the one raised
  // for the attribute or input listed in that case.
  const HostTensor x4 = HostTensor::f32({1, 2, 3, 4}, {1, 1, 2, 2});
  const HostTensor scales = HostTensor::f32({1, 1, 2, 2}, {4});
  const HostTensor x1 = HostTensor::f32({1, 2, 3, 4}, {1, 1, 4});
  const HostTensor w1 = HostTensor::f32({1, 1, 1}, {1, 1, 3});
  const HostTensor v = HostTensor::f32({1, 2}, {2});
  const HostTensor pads = HostTensor::i64({1, 1}, {2});
  const HostTensor idx = HostTensor::i64({0}, {1});
  const HostTensor upd = HostTensor::f32({5}, {1});
  const HostTensor lx = HostTensor::f32({1}, {1, 1, 1});
  const HostTensor lw = HostTensor::f32({1, 1, 1, 1}, {1, 4, 1});
  struct Case {
    ir::Node node;
    std::vector<const HostTensor*> inputs;
    std::string message;
  };
  // Each message is a substring that evaluation must include, tying each refusal in
  // `attrs_supported` to the matching runtime refusal.
  const std::vector<Case> cases = {
      {with_attrs("Resize", {{"mode", str("cubic")}}), {&x4, nullptr, &scales}, "Resize interpolation mode"},
      {with_attrs("Resize", {{"coordinate_transformation_mode", str("tf_crop_and_resize")}}),
       {&x4, nullptr, &scales},
       "Resize coordinate transformation"},
      {with_attrs("Resize", {{"nearest_mode", str("bogus")}}), {&x4, nullptr, &scales}, "Resize nearest mode"},
      {with_attrs("Conv", {{"auto_pad", str("SAME_UPPER")}}), {&x1, &w1}, "Conv(n): auto_pad"},
      {with_attrs("ConvTranspose", {{"output_shape", ints({6})}}), {&x1, &w1}, "ConvTranspose output_shape"},
      {with_attrs("Conv", {{"strides", ints({1, 1})}}), {&x1, &w1},
       "Conv(n): only 1-D convolutions (strides [1, 1], pads [0, 0])"},
      {with_attrs("Pad", {{"mode", str("wrap")}}), {&v, &pads}, "Pad mode or empty dimension"},
      {[] {
         // A fourth, non-empty input name together with an index tensor is what triggers the Pad
         // refusal here.
         ir::Node n = with_attrs("Pad", {});
         n.inputs = {"x", "pads", "", "axes"};  // the axes input of opset 18
         return n;
       }(),
       {&v, &pads, nullptr, &idx},
       "Pad axes input"},
      {with_attrs("ScatterElements", {{"reduction", str("add")}}), {&v, &idx, &upd}, "scatter reduction"},
      {with_attrs("Cast", {{"to", i(8)}}), {&v}, "tensor element type 8"},
      {with_attrs("LSTM", {{"hidden_size", i(1)}, {"activation_alpha", ir::Attr::of_floats({1.0f})}}),
       {&lx, &lw, &lw},
       "LSTM custom activations"},
  };
  // For each case, `attrs_supported` must return false and evaluation must throw Unsupported with
  // the case's message.
  for (const Case& c : cases) {
    EXPECT_FALSE(host::eval::attrs_supported(c.node)) << c.message;
    expect_error_message([&] { run(c.node, c.inputs); }, Kind::Unsupported, c.message);
  }
}

// ---- exact integer and f64 results ----

// Same element type, shape and values (f64 within 1e-15 relative).
void expect_same(const HostTensor& got, const HostTensor& want) {
  // Element types are compared by name and shapes exactly; ASSERT stops before elementwise access
  // on a mismatch.
  ASSERT_EQ(got.dtype().name(), want.dtype().name()) << got.brief();
  ASSERT_EQ(got.shape, want.shape) << got.brief();
  if (want.dtype() == ir::DType::F64) {
    const auto g = got.as_f64();
    const auto w = want.as_f64();
    // The tolerance is relative, 1e-15 × |want|, so an expected 0.0 must be produced exactly.
    for (std::size_t i = 0; i < w.size(); ++i) EXPECT_NEAR(g[i], w[i], 1e-15 * std::fabs(w[i])) << "element " << i;
  } else {
    // Every non-f64 result, the f32 Slice result among them, is compared through `as_i64`; the
    // values used here are whole numbers.
    EXPECT_EQ(got.as_i64().to_vector(), want.as_i64().to_vector()) << got.brief();
  }
}

HostTensor bools(std::vector<bool> v, host::tensor::Shape s) {
  // Converts `std::vector<bool>` into Bool8 elements, since a `vector<bool>` cannot supply element
  // storage directly.
  return HostTensor::boolean(std::vector<host::tensor::Bool8>(v.begin(), v.end()), std::move(s));
}

TEST(Eval, IntegerAndF64ResultsStayExact) {
  // The values are chosen past float precision: 2^24+1 (16777217) has no exact f32 and 2^53+1 no
  // exact f64, so any detour through floating point changes the result.
  constexpr std::int64_t kTwo53 = std::int64_t{1} << 53, kTwo40 = std::int64_t{1} << 40;
  constexpr std::int64_t kTwo62 = std::int64_t{1} << 62, kTwo30 = std::int64_t{1} << 30;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  auto with = [](ir::Node n, auto&& set) {
    set(n);
    return n;
  };
  // With keepdims 0 the reduced axis is dropped, so reducing a {2} input yields shape {}.
  auto keep0 = [](ir::Node& n) { n.set_attr_i("keepdims", 0); };
  std::vector<double> tenths(10);
  // Expected Range values are i × 0.1 for i in 0..9, ten elements from start 0, limit 1 and delta
  // 0.1.
  for (std::size_t i = 0; i < tenths.size(); ++i) tenths[i] = static_cast<double>(i) * 0.1;
  std::vector<float> twelve(12);
  for (std::size_t i = 0; i < twelve.size(); ++i) twelve[i] = static_cast<float>(i);
  struct Case {
    const char* label;
    ir::Node node;
    std::vector<HostTensor> inputs;
    HostTensor want;
  };
  // Worked cases: ReduceMean of {-1,-2,-2} gives -5/3, truncated to -1. The 2^62 case sums to
  // 3·2^62+3, past int64, yet its mean is 2^62+1. The i32 row 2147483647 twice would overflow when
  // summed in i32 but means 2147483647, and (-1-2)/2 gives -1. The i32 MatMul row 65536·65536+1
  // wraps to 1, and 2·65536+3 gives 131075. ConvTranspose output length is 2+2-1=3, with the two
  // products overlapping in the middle.
  const std::vector<Case> cases{
      {"Relu of i32", node("Relu"), {HostTensor::i32({16777217, -5, 123456789}, {3})},
       HostTensor::i32({16777217, 0, 123456789}, {3})},
      {"Relu of i64", node("Relu"), {HostTensor::i64({kTwo53 + 1, -5, kMax, kMin}, {4})},
       HostTensor::i64({kTwo53 + 1, 0, kMax, 0}, {4})},
      {"Equal of i64", node("Equal"), {HostTensor::i64({kTwo53 + 1}, {}), HostTensor::i64({kTwo53}, {})},
       bools({false}, {})},
      {"Less of i64", node("Less"), {HostTensor::i64({kTwo53, kMax - 1}, {2}), HostTensor::i64({kTwo53 + 1, kMax}, {2})},
       bools({true, true}, {2})},
      {"LessOrEqual of i64", node("LessOrEqual"), {HostTensor::i64({kTwo53 + 1}, {}), HostTensor::i64({kTwo53}, {})},
       bools({false}, {})},
      {"Greater of i64", node("Greater"),
       {HostTensor::i64({kTwo53 + 1}, {1}), HostTensor::i64({kTwo53}, {1})}, bools({true}, {1})},
      {"GreaterOrEqual of i64", node("GreaterOrEqual"),
       {HostTensor::i64({kTwo53}, {}), HostTensor::i64({kTwo53 + 1}, {})}, bools({false}, {})},
      {"ReduceMean of i32", with(node("ReduceMean"), keep0), {HostTensor::i32({16777217, 16777217}, {2})},
       HostTensor::i32({16777217}, {})},
      {"ReduceMean of i64", with(node("ReduceMean"), keep0), {HostTensor::i64({kTwo40 + 1, kTwo40 + 3}, {2})},
       HostTensor::i64({kTwo40 + 2}, {})},
      {"ReduceMean of i64 truncates toward zero", with(node("ReduceMean"), keep0),
       {HostTensor::i64({-1, -2, -2}, {3})}, HostTensor::i64({-1}, {})},
      {"ReduceMean of i64 whose sum leaves 64 bits", with(node("ReduceMean"), keep0),
       {HostTensor::i64({kTwo62, kTwo62, kTwo62 + 3}, {3})}, HostTensor::i64({kTwo62 + 1}, {})},
      {"ReduceMean of i32 per row", with(node("ReduceMean"), [](ir::Node& n) { n.attrs["axes"] = ir::Attr::of_ints({1}); }),
       {HostTensor::i32({2147483647, 2147483647, -1, -2}, {2, 2})}, HostTensor::i32({2147483647, -1}, {2, 1})},
      {"Range of f64", ir::Node::make("Range", "n", {"s", "l", "d"}, {"y"}),
       {HostTensor::f64({0.0}, {}), HostTensor::f64({1.0}, {}), HostTensor::f64({0.1}, {})},
       HostTensor::f64(tenths, {10})},
      {"MatMul of i64", node("MatMul"), {HostTensor::i64({kTwo30 + 1, 1}, {1, 2}), HostTensor::i64({kTwo30 + 1, 1}, {2, 1})},
       HostTensor::i64({(kTwo30 + 1) * (kTwo30 + 1) + 1}, {1, 1})},
      {"MatMul of i32 wraps", node("MatMul"), {HostTensor::i32({65536, 1, 2, 3}, {2, 2}), HostTensor::i32({65536, 1}, {2})},
       HostTensor::i32({1, 131075}, {2})},
      {"ConvTranspose of f64", ir::Node::make("ConvTranspose", "n", {"x", "w"}, {"y"}),
       {HostTensor::f64({0.1, 0.1}, {1, 1, 2}), HostTensor::f64({0.1, 0.1}, {1, 1, 2})},
       HostTensor::f64({0.1 * 0.1, 0.1 * 0.1 + 0.1 * 0.1, 0.1 * 0.1}, {1, 1, 3})},
      // Steps of -2^63 and 2^63 - 1 take one element each; no offset overflows.
      {"Slice with the extreme steps", ir::Node::make("Slice", "n", {"x", "s", "e", "a", "t"}, {"y"}),
       {HostTensor::f32(twelve, {3, 4}), HostTensor::i64({2, 3}, {2}), HostTensor::i64({-4, 4}, {2}),
        HostTensor::i64({0, 1}, {2}), HostTensor::i64({kMin, kMax}, {2})},
       HostTensor::f32({11}, {1, 1})},
  };
  // SCOPED_TRACE adds the label to any failure inside the loop; inputs are owned by the case and
  // passed as pointers.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<const HostTensor*> in;
    for (const HostTensor& t : c.inputs) in.push_back(&t);
    const auto out = run(c.node, in);
    ASSERT_EQ(out.size(), 1u);
    expect_same(out[0], c.want);
  }
}

// Inputs ONNX Runtime refuses are refused here too, never given a result.
TEST(Eval, InvalidInputsAreRefused) {
  // Each case checks both the error kind and the full message text through `expect_error`.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  ir::Node fill = ir::Node::make("ConstantOfShape", "fill", {"s"}, {"y"});
  // The value attribute holds two elements, while ConstantOfShape needs exactly one.
  fill.attrs["value"] = ir::Attr::of_tensor(std::make_shared<const HostTensor>(HostTensor::i64({7, 8}, {2})));
  const ir::Node range = ir::Node::make("Range", "r", {"s", "l", "d"}, {"y"});
  // With x {1, 3, 2}, w {3, 3, 2} and default stride 1 the uncropped length is (2-1)+2 = 3; pads 2
  // and 2 leave -1, pads 1 and 2 leave 0, and both are refused.
  auto upsample = [](std::vector<std::int64_t> pads) {
    ir::Node n = ir::Node::make("ConvTranspose", "up", {"x", "w"}, {"y"});
    n.attrs["pads"] = ir::Attr::of_ints(std::move(pads));
    return n;
  };
  const HostTensor x = HostTensor::f32(std::vector<float>(6, 1.0f), {1, 3, 2});
  const HostTensor w = HostTensor::f32(std::vector<float>(18, 1.0f), {3, 3, 2});
  struct Case {
    const char* label;
    ir::Node node;
    std::vector<HostTensor> inputs;
    Kind kind;
    std::string text;
  };
  // Range messages print the f32 or f64 bounds as plain numbers, "nan" and "inf". The Gather
  // message keeps -5 as given instead of a normalised index.
  const std::vector<Case> cases{
      {"ConstantOfShape value of two elements", fill, {HostTensor::i64({3}, {1})}, Kind::Model,
       "model: ConstantOfShape value holds 2 elements, not one"},
      {"Range to NaN", range, {HostTensor::f32({0}, {}), HostTensor::f32({static_cast<float>(nan)}, {}), HostTensor::f32({1}, {})},
       Kind::Shape, "shape: range from 0 to nan by 1 has no finite length"},
      {"Range by NaN", range, {HostTensor::f64({0}, {}), HostTensor::f64({5}, {}), HostTensor::f64({nan}, {})},
       Kind::Shape, "shape: range from 0 to 5 by nan has no finite length"},
      {"Range from NaN", range, {HostTensor::f64({nan}, {}), HostTensor::f64({5}, {}), HostTensor::f64({1}, {})},
       Kind::Shape, "shape: range from nan to 5 by 1 has no finite length"},
      {"Range to infinity", range, {HostTensor::f32({0}, {}), HostTensor::f32({static_cast<float>(inf)}, {}), HostTensor::f32({1}, {})},
       Kind::Shape, "shape: range from 0 to inf by 1 has no finite length"},
      {"ConvTranspose cropped below nothing", upsample({2, 2}), {x, w}, Kind::Shape,
       "shape: conv_transpose1d output length -1 after pads 2 and 2"},
      {"ConvTranspose cropped to nothing", upsample({1, 2}), {x, w}, Kind::Shape,
       "shape: conv_transpose1d output length 0 after pads 1 and 2"},
      {"Gather names the index as given", node("Gather"), {HostTensor::f32({1, 2, 3, 4}, {4}), HostTensor::i64({0, -5}, {2})},
       Kind::Shape, "shape: gather index -5 out of range 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<const HostTensor*> in;
    for (const HostTensor& t : c.inputs) in.push_back(&t);
    expect_error([&] { run(c.node, in); }, c.kind, c.text);
  }
}

TEST(Eval, TraceEvent) {
  std::vector<logging::Record> seen;
  // The capture keeps only records from the evaluator's target, so logging from other modules
  // cannot change the counts below.
  logging::ScopedCapture capture([&](const logging::Record& r) {
    if (r.target == "quorvel::host::eval") seen.push_back(r);
  });
  const HostTensor x = HostTensor::f32({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {10});
  const HostTensor sizes = HostTensor::i64({4, 6}, {2});
  ir::Node split = ir::Node::make("Split", "cut", {"x", "s"}, {"a", "b"});
  // Sizes {4, 6} split the ten values into two outputs.
  const auto out = run(split, {&x, &sizes});
  ASSERT_EQ(out.size(), 2u);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].level, logging::Level::Trace);
  EXPECT_EQ(seen[0].message, "host eval");
  ASSERT_NE(seen[0].field("node"), nullptr);
  EXPECT_EQ(seen[0].field("node")->value, "Split(cut)");
  ASSERT_NE(seen[0].field("outputs"), nullptr);
  // Each output is rendered briefly as type, shape and at most four values; the six-element output
  // ends in "..".
  EXPECT_EQ(seen[0].field("outputs")->value,
            "[\"f32[4][1.0000, 2.0000, 3.0000, 4.0000]\", \"f32[6][5.0000, 6.0000, 7.0000, 8.0000, ..]\"]");

  // a failed evaluation records nothing
  seen.clear();
  // A missing input and an unknown op both throw and leave `seen` empty, so the trace is recorded
  // only after evaluation succeeds.
  EXPECT_THROW(run(node("Reshape"), {&x}), Error);
  EXPECT_THROW(run(node("Foo"), {&x}), Error);
  EXPECT_TRUE(seen.empty());
}

}  // namespace
