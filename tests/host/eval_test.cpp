#include "host/eval.h"

#include <cstdint>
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
const std::vector<std::string> OTHER_OPS = {
    "Add", "Sub", "Mul", "Div", "Pow", "Neg", "Abs", "Sqrt", "Exp", "Log", "Sin", "Cos", "Tanh", "Sigmoid", "Elu",
    "Relu", "Erf", "Reciprocal", "Floor", "Ceil", "Greater", "GreaterOrEqual", "Less", "LessOrEqual", "Equal",
    "And", "Or", "Not", "GeluErf", "Clip", "Max", "Min", "ReduceMean", "ReduceSum", "ReduceProd", "ReduceMax",
    "ReduceMin", "Softmax", "MatMul", "Gemm", "LayerNormalization", "FusedAttention", "Conv", "ConvTranspose",
    "Pad", "TopK", "CumSum", "Flatten", "ScatterND", "GatherElements", "ScatterElements", "Atan", "LeakyRelu",
    "IsNaN", "Round", "InstanceNormalization", "LSTM", "Resize"};
const std::vector<std::string> RANDOM_OPS = {"RandomNormalLike", "RandomUniformLike"};

std::vector<std::string> all_ops() {
  std::vector<std::string> all = SHAPE_OPS;
  all.insert(all.end(), OTHER_OPS.begin(), OTHER_OPS.end());
  all.insert(all.end(), RANDOM_OPS.begin(), RANDOM_OPS.end());
  return all;
}

ir::Node node(std::string_view op, std::string_view name = "n") { return ir::Node::make(op, name, {"a", "b"}, {"y"}); }

host::eval::Outputs run(const ir::Node& n, std::vector<const HostTensor*> in) { return host::eval::eval(n, in); }

TEST(Supported, ExactlyTheTable) {
  const std::vector<std::string> all = all_ops();
  EXPECT_EQ(all.size(), 76u);
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 76u);
  for (const std::string& op : all) EXPECT_TRUE(host::eval::supported(op)) << op;
  for (std::string_view op :
       {"add", "ADD", " Add", "Add ", "", "If", "Loop", "SequenceAt", "SequenceEmpty", "SequenceLength",
        "SequenceInsert", "SplitToSequence", "ConcatFromSequence", "MatMulInteger", "DynamicQuantizeLinear",
        "RandomNormal", "Foo"})
    EXPECT_FALSE(host::eval::supported(op)) << op;
  EXPECT_FALSE(host::eval::supported(std::string_view("Add\0", 4)));
}

TEST(Eval, RefusesWhatIsNotInTheTable) {
  const HostTensor x = HostTensor::scalar_f32(1);
  expect_error([&] { run(node("Foo"), {&x}); }, Kind::Unsupported, "unsupported: host op Foo");
  for (std::string op : {"If", "Loop", "SequenceAt", "add", ""})
    expect_error_message([&] { run(node(op), {&x}); }, Kind::Unsupported, "host op " + op);
  for (const std::string& op : RANDOM_OPS) {
    expect_error_message([&] { run(node(op), {&x}); }, Kind::Unsupported,
                         "random operators require a per-session stream");
    expect_error_message([&] { run(node(op), {}); }, Kind::Unsupported,
                         "random operators require a per-session stream");
  }
}

TEST(Eval, DispatchesToTheShapeFamily) {
  const HostTensor x = HostTensor::f32({1, 2, 3, 4, 5, 6}, {2, 3});
  const auto out = run(node("Shape"), {&x});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].as_i64().to_vector(), (std::vector<std::int64_t>{2, 3}));
  // the domain is not looked at
  ir::Node n = node("Identity");
  n.domain = "com.example";
  EXPECT_EQ(run(n, {&x})[0].as_f32().to_vector(), x.as_f32().to_vector());
}

// Each supported operator reaches a family that knows it: with no inputs it
// fails for its own reasons, never with a family's "unknown operator" refusal.
TEST(Eval, EveryTableEntryReachesItsFamily) {
  for (const std::string& op : all_ops()) {
    if (op == "RandomNormalLike" || op == "RandomUniformLike") continue;
    try {
      run(node(op), {});
    } catch (const Error& e) {
      EXPECT_NE(e.kind(), Kind::Unsupported) << op << ": " << e.text();
    } catch (const std::exception& e) {
      ADD_FAILURE() << op << ": unexpected " << e.what();
    }
  }
}

TEST(Eval, MissingInputs) {
  const HostTensor x = HostTensor::f32({1, 2}, {2});
  expect_error_message([&] { run(node("Add", "plus"), {&x}); }, Kind::Model, "Add(plus): missing input 1");
  expect_error_message([&] { run(node("Reshape", "r"), {&x, nullptr}); }, Kind::Model, "Reshape(r): missing input 1");
  expect_error_message([&] { run(node("Where", "w"), {nullptr, &x, &x}); }, Kind::Model, "Where(w): missing input 0");

  const ir::Node n = node("Add", "plus");
  const std::vector<const HostTensor*> in = {&x, nullptr};
  EXPECT_EQ(&host::eval::need(n, in, 0), &x);
  expect_error_message([&] { host::eval::need(n, in, 1); }, Kind::Model, "Add(plus): missing input 1");
  expect_error_message([&] { host::eval::need(n, in, 7); }, Kind::Model, "Add(plus): missing input 7");
  EXPECT_EQ(host::eval::opt(in, 1), nullptr);
  EXPECT_EQ(host::eval::opt(in, 9), nullptr);
}

TEST(NormAxis, Table) {
  struct Ok {
    std::int64_t axis;
    std::size_t rank, want;
  };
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
  for (const Bad& c : bad) expect_error_message([&] { host::eval::norm_axis(c.axis, c.rank); }, Kind::Shape, c.message);
}

ir::Node with_attrs(std::string_view op, std::vector<std::pair<std::string, ir::Attr>> attrs) {
  ir::Node n = node(op);
  for (auto& [key, value] : attrs) n.attrs.insert_or_assign(key, std::move(value));
  return n;
}

ir::Attr str(std::string v) { return ir::Attr::of_str(std::move(v)); }
ir::Attr i(std::int64_t v) { return ir::Attr::of_int(v); }
ir::Attr ints(std::vector<std::int64_t> v) { return ir::Attr::of_ints(std::move(v)); }

TEST(AttrsSupported, Table) {
  struct Case {
    std::string op;
    std::vector<std::pair<std::string, ir::Attr>> attrs;
    bool want;
  };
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
  for (const Case& c : cases) {
    const ir::Node n = with_attrs(c.op, c.attrs);
    std::string attrs;
    for (const auto& [key, value] : c.attrs) attrs += " " + key;
    EXPECT_EQ(host::eval::attrs_supported(n), c.want) << c.op << attrs;
  }
}

// What the check refuses, evaluation refuses with its own message.
TEST(AttrsSupported, AgreesWithEvaluation) {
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
  for (const Case& c : cases) {
    EXPECT_FALSE(host::eval::attrs_supported(c.node)) << c.message;
    expect_error_message([&] { run(c.node, c.inputs); }, Kind::Unsupported, c.message);
  }
}

TEST(Eval, TraceEvent) {
  std::vector<logging::Record> seen;
  logging::ScopedCapture capture([&](const logging::Record& r) {
    if (r.target == "quorvel::host::eval") seen.push_back(r);
  });
  const HostTensor x = HostTensor::f32({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {10});
  const HostTensor sizes = HostTensor::i64({4, 6}, {2});
  ir::Node split = ir::Node::make("Split", "cut", {"x", "s"}, {"a", "b"});
  const auto out = run(split, {&x, &sizes});
  ASSERT_EQ(out.size(), 2u);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].level, logging::Level::Trace);
  EXPECT_EQ(seen[0].message, "host eval");
  ASSERT_NE(seen[0].field("node"), nullptr);
  EXPECT_EQ(seen[0].field("node")->value, "Split(cut)");
  ASSERT_NE(seen[0].field("outputs"), nullptr);
  EXPECT_EQ(seen[0].field("outputs")->value,
            "[\"f32[4][1.0000, 2.0000, 3.0000, 4.0000]\", \"f32[6][5.0000, 6.0000, 7.0000, 8.0000, ..]\"]");

  // a failed evaluation records nothing
  seen.clear();
  EXPECT_THROW(run(node("Reshape"), {&x}), Error);
  EXPECT_THROW(run(node("Foo"), {&x}), Error);
  EXPECT_TRUE(seen.empty());
}

}  // namespace
