/*
 * Runs the host evaluator's extra operators (Round, LeakyRelu, Atan, IsNaN and
 * InstanceNormalization) and checks their results and error texts. Each test builds a node through
 * node(), feeds input pointers to eval and unwraps the single output with run1, then compares
 * dtype, shape and data. Float results go through expect_floats, so NaN matches NaN and the sign
 * of zero is checked. Integer and bool inputs are expected to come back in their own type, with
 * fractional results truncated toward zero. Error cases capture the thrown Error through error_of
 * and compare its full text, which also pins down which check runs first.
 */
#include "host/eval_extra.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error.h"
#include "errors.h"

namespace quorvel::host::eval_extra {
namespace {

using error::Error;
using tensor::Bool8;
using tensor::HostTensor;

// std::nanf is not a constant expression, so kNaN is a plain const while kInf can be constexpr.
constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::nanf("");

// Every test node names three inputs and one output, so one builder serves the one-input ops and
// InstanceNormalization alike; the "no inputs" error case shows that a missing input is judged
// from the pointer vector passed to eval, not from these names.
ir::Node node(std::string_view op) { return ir::Node::make(op, "n", {"x", "s", "b"}, {"y"}); }

// EXPECT rather than ASSERT keeps the test running on a wrong output count; out.at(0) then throws
// on an empty result instead of reading past the end.
HostTensor run1(const ir::Node& n, const std::vector<const HostTensor*>& ins) {
  Outputs out = eval(n, ins);
  EXPECT_EQ(out.size(), 1u);
  return out.at(0);
}

// Runs eval inside the shared testing helper, passing the node text along, and returns the caught
// Error so cases can compare its text().
Error error_of(const ir::Node& n, const std::vector<const HostTensor*>& ins) {
  return quorvel::testing::error_of([&] { eval(n, ins); }, n.text());
}

// Compares float vectors bit for bit where NaN is expected to be NaN and the
// sign of zero matters.
void expect_floats(const std::vector<float>& got, const std::vector<float>& want, const std::string& what) {
  // Stops before the loop so a short result is never indexed out of range.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i) {
    // NaN compares unequal to everything, so an expected NaN is matched with isnan alone, ignoring
    // its sign and payload.
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << what << " at " << i;
    } else {
      EXPECT_EQ(got[i], want[i]) << what << " at " << i;
      // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign is checked on its own; without it
      // Round(-0.4) returning +0.0 would pass.
      EXPECT_EQ(std::signbit(got[i]), std::signbit(want[i])) << what << " sign at " << i;
    }
  }
}

// One op applied to a rank-1 f32 tensor built from in; want must have the same length as in.
struct F32Case {
  const char* name;
  const char* op;
  std::vector<float> in;
  std::vector<float> want;
};

// Halfway values round to the even neighbour: 0.5 to 0, 1.5 and 2.5 to 2, -2.5 to -2; negative
// values that round to zero keep their sign, so -0.4 and -0.5 give -0.0.
TEST(EvalExtra, F32ElementWise) {
  const std::vector<F32Case> cases = {
      {"round ties to even", "Round", {0.5f, 1.5f, 2.5f, -2.5f, -0.4f}, {0.0f, 2.0f, 2.0f, -2.0f, -0.0f}},
      {"round general", "Round", {-0.5f, 0.6f, -1.7f, 3.49f, 1e10f}, {-0.0f, 1.0f, -2.0f, 3.0f, 1e10f}},
      {"round special", "Round", {kInf, -kInf, kNaN, -0.0f}, {kInf, -kInf, kNaN, -0.0f}},
      // -2 x 0.009999999776482582 rounded to f32 (Python).
      {"leaky default alpha", "LeakyRelu", {-2.0f, 3.0f, 0.0f, kNaN}, {-0.019999999552965164f, 3.0f, 0.0f, kNaN}},
      // atan in double rounded to f32 (Python).
      {"atan", "Atan", {1.0f, -0.5f, kInf, -kInf, kNaN},
       {0.7853981852531433f, -0.46364760398864746f, 1.5707963705062866f, -1.5707963705062866f, kNaN}},
  };
  for (const F32Case& c : cases) {
    const HostTensor x = HostTensor::f32(c.in, {c.in.size()});
    const HostTensor y = run1(node(c.op), {&x});
    // Guards the dereference below: the output must still hold float data.
    ASSERT_NE(y.get_if<float>(), nullptr) << c.name;
    EXPECT_EQ(y.shape, x.shape) << c.name;
    expect_floats(*y.get_if<float>(), c.want, c.name);
  }
}

// The alpha attribute is accepted as a float or an int, and an f64 input stays f64: -3 x 0.5 =
// -1.5, -3 x 2 = -6, while the positive 4 passes unchanged.
TEST(EvalExtra, LeakyReluAlphaAttribute) {
  ir::Node n = node("LeakyRelu");
  n.attrs["alpha"] = ir::Attr::of_float(0.5f);
  const HostTensor x = HostTensor::f64({-3.0, 4.0}, {2});
  EXPECT_EQ(*run1(n, {&x}).get_if<double>(), (std::vector<double>{-1.5, 4.0}));
  // The same node is reused with its alpha attribute overwritten, so only the attribute type and
  // value change between the two runs.
  n.attrs["alpha"] = ir::Attr::of_int(2);
  EXPECT_EQ(*run1(n, {&x}).get_if<double>(), (std::vector<double>{-6.0, 4.0}));
}

TEST(EvalExtra, IntegerInputsKeepTheirType) {
  struct Case {
    const char* name;
    const char* op;
    HostTensor in;
    HostTensor want;
  };
  // Used to show that positive i64 values and Round on i64 come back exact rather than through a
  // double round trip.
  const std::int64_t big = (std::int64_t{1} << 53) + 1;  // not representable in f64
  const std::vector<Case> cases = {
      // -0.05, -4.99999988 and -9.9999998 (alpha is the f32 0.01) truncated toward zero.
      {"leaky i32", "LeakyRelu", HostTensor::i32({-5, -500, 7}, {3}), HostTensor::i32({0, -4, 7}, {3})},
      {"leaky i64 large", "LeakyRelu", HostTensor::i64({big, -1000}, {2}), HostTensor::i64({big, -9}, {2})},
      {"round i64", "Round", HostTensor::i64({-3, 0, big}, {3}), HostTensor::i64({-3, 0, big}, {3})},
      {"round bool", "Round", HostTensor::boolean({true, false}, {2}), HostTensor::boolean({true, false}, {2})},
      // atan(1) = 0.785 and atan(100) = 1.56 truncate to 0 and 1.
      {"atan i64", "Atan", HostTensor::i64({1, 100, -100}, {3}), HostTensor::i64({0, 1, -1}, {3})},
  };
  // Both brief() and the raw data variant are compared, so the result must hold the same storage
  // type and not just print the same values.
  for (const Case& c : cases) {
    const HostTensor y = run1(node(c.op), {&c.in});
    EXPECT_EQ(y.dtype(), c.want.dtype()) << c.name;
    EXPECT_EQ(y.shape, c.want.shape) << c.name;
    EXPECT_EQ(y.brief(), c.want.brief()) << c.name;
    EXPECT_EQ(y.data, c.want.data) << c.name;
  }
}

// Output is bool with the input's shape; -kNaN is still NaN, infinity is not.
TEST(EvalExtra, IsNaN) {
  const HostTensor f = HostTensor::f32({1.0f, kNaN, kInf, -kNaN}, {2, 2});
  const HostTensor y = run1(node("IsNaN"), {&f});
  EXPECT_EQ(y.shape, (tensor::Shape{2, 2}));
  ASSERT_NE(y.get_if<Bool8>(), nullptr);
  EXPECT_EQ(y.brief(), "bool[2, 2][false, true, false, true]");

  // Integer inputs can never hold NaN, so every element is false; an empty input gives an empty
  // bool tensor.
  const HostTensor i = HostTensor::i64({1, -1, 0}, {3});
  EXPECT_EQ(run1(node("IsNaN"), {&i}).brief(), "bool[3][false, false, false]");
  const HostTensor empty = HostTensor::f64({}, {0});
  EXPECT_EQ(run1(node("IsNaN"), {&empty}).brief(), "bool[0][]");
}

// Shape {1, 2, 3} is one batch of two channels with three values each; scale 1 and bias 0 leave
// the pure normalisation. Channel 0 is {1, 2, 3}: mean 2, variance 2/3, so the ends are about -+1
// / sqrt(0.66668) = -+1.2247.
TEST(EvalExtra, InstanceNormalizationUnitScale) {
  const HostTensor x = HostTensor::f32({1, 2, 3, 2, 4, 9}, {1, 2, 3});
  const HostTensor scale = HostTensor::f32({1, 1}, {2});
  const HostTensor bias = HostTensor::f32({0, 0}, {2});
  const HostTensor y = run1(node("InstanceNormalization"), {&x, &scale, &bias});
  ASSERT_NE(y.get_if<float>(), nullptr);
  EXPECT_EQ(y.shape, x.shape);
  // (x - mean) / sqrt(var + eps) per channel, in double with eps the f32 1e-5,
  // rounded to f32 (Python).
  expect_floats(*y.get_if<float>(),
                {-1.2247357368469238f, 0.0f, 1.2247357368469238f, -1.0190486907958984f, -0.3396829068660736f,
                 1.3587316274642944f},
                "instance norm");
}

// Scale is f32 while data and bias are f64; the mixed types are accepted and the result follows
// the data type.
TEST(EvalExtra, InstanceNormalizationChannelsAndBatches) {
  // Block b uses channel b mod C: batch 2, two channels with scale and bias.
  const HostTensor x = HostTensor::f64({1, 2, 3, 4, 5, 6, 7, 8}, {2, 2, 2});
  const HostTensor scale = HostTensor::f32({2.0f, 0.5f}, {2});
  const HostTensor bias = HostTensor::f64({1.0, -1.0}, {2});
  ir::Node n = node("InstanceNormalization");
  // With epsilon 0 and variance 0.25 the results are exact doubles, which lets the whole vector be
  // compared with EXPECT_EQ.
  n.attrs["epsilon"] = ir::Attr::of_float(0.0f);
  // Each block is {a, a + 1}: mean a + 0.5, variance 0.25, so the values are
  // -+0.5 / 0.5 x scale + bias.
  EXPECT_EQ(*run1(n, {&x, &scale, &bias}).get_if<double>(),
            (std::vector<double>{-1.0, 3.0, -1.5, -0.5, -1.0, 3.0, -1.5, -0.5}));

  // epsilon 0 on a constant block gives NaN (0 x infinity) without failing.
  const HostTensor flat = HostTensor::f64({4, 4, 1, 3}, {1, 2, 2});
  // The second block {1, 3} uses channel 1: mean 2, variance 1, giving -+1 x 0.5 - 1 = -1.5 and
  // -0.5, so the NaN in block 0 does not spread.
  const auto y = *run1(n, {&flat, &scale, &bias}).get_if<double>();
  EXPECT_TRUE(std::isnan(y[0]) && std::isnan(y[1]));
  EXPECT_EQ(y[2], -1.5);
  EXPECT_EQ(y[3], -0.5);
}

// The i64 input stays i64: mean 5 and variance 25 give -+3 before truncation reduces it to -+2.
TEST(EvalExtra, InstanceNormalizationIntegerAndEmpty) {
  // (x - 5) x 3 / sqrt(25 + eps) = -+2.9999994, truncated toward zero.
  const HostTensor x = HostTensor::i64({0, 10}, {1, 1, 2});
  const HostTensor scale = HostTensor::f32({3.0f}, {1});
  const HostTensor bias = HostTensor::f32({0.0f}, {1});
  EXPECT_EQ(run1(node("InstanceNormalization"), {&x, &scale, &bias}).brief(), "i64[1, 1, 2][-2, 2]");

  // A zero batch keeps its shape and f32 type even though no element is computed.
  const HostTensor none = HostTensor::f32({}, {0, 1, 2});
  const HostTensor y = run1(node("InstanceNormalization"), {&none, &scale, &bias});
  EXPECT_EQ(y.shape, (tensor::Shape{0, 1, 2}));
  EXPECT_EQ(y.dtype(), ir::DType::F32);

  // An empty spatial extent gives an empty result, as in ONNX Runtime.
  const HostTensor empty_spatial = HostTensor::f32({}, {1, 1, 0});
  const HostTensor z = run1(node("InstanceNormalization"), {&empty_spatial, &scale, &bias});
  EXPECT_EQ(z.shape, (tensor::Shape{1, 1, 0}));
  EXPECT_EQ(z.dtype(), ir::DType::F32);
}

// The texts fix the order of checks: a missing input is reported before an unknown op type, and
// the rank check runs before scale is looked up. Scale and bias must be rank 1 with length C, so
// [2, 1] fails despite holding two values, and a length-3 bias fails for C = 2; a nullptr entry
// counts as missing.
TEST(EvalExtra, Errors) {
  const HostTensor x3 = HostTensor::f32({1, 2, 3, 4}, {1, 2, 2});
  const HostTensor x2 = HostTensor::f32({1, 2}, {1, 2});
  const HostTensor c2 = HostTensor::f32({1, 1}, {2});
  const HostTensor c3 = HostTensor::f32({1, 1, 1}, {3});
  const HostTensor c21 = HostTensor::f32({1, 1}, {2, 1});
  struct Case {
    const char* name;
    const char* op;
    std::vector<const HostTensor*> ins;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no inputs", "Atan", {}, "model: Atan(n): missing input 0"},
      {"absent input", "Round", {nullptr}, "model: Round(n): missing input 0"},
      {"missing input before op type", "Foo", {}, "model: Foo(n): missing input 0"},
      {"unknown op", "Foo", {&x3}, "unsupported: Foo"},
      {"rank 2", "InstanceNormalization", {&x2, &c2, &c2}, "shape: InstanceNormalization rank must be >= 3"},
      {"rank before scale", "InstanceNormalization", {&x2}, "shape: InstanceNormalization rank must be >= 3"},
      {"missing scale", "InstanceNormalization", {&x3}, "model: InstanceNormalization(n): missing input 1"},
      {"missing bias", "InstanceNormalization", {&x3, &c2, nullptr},
       "model: InstanceNormalization(n): missing input 2"},
      {"scale [C, 1]", "InstanceNormalization", {&x3, &c21, &c2}, "shape: InstanceNormalization scale/bias"},
      {"bias too long", "InstanceNormalization", {&x3, &c2, &c3}, "shape: InstanceNormalization scale/bias"},
  };
  // Each case builds a fresh node, so no attribute set by an earlier test carries over.
  for (const Case& c : cases) EXPECT_EQ(error_of(node(c.op), c.ins).text(), c.text) << c.name;
}

}  // namespace
}  // namespace quorvel::host::eval_extra
