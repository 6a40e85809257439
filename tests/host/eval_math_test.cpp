// Element-wise operators, reductions and Softmax of the host evaluator.
//
// Expected float values are hand-computed; those of the Erf approximation,
// GeluErf and Softmax were evaluated once in numpy with float32 rounding at
// each step (the same order of operations as the code) and pasted here.
#include "host/eval_math.h"

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error.h"
#include "errors.h"

namespace quorvel::host::eval_math {
namespace {

using quorvel::testing::expect_error;
using error::Error;
using ir::DType;
using tensor::Bool8;
using tensor::Data;
using tensor::Shape;

// Tests the host evaluator's element-wise binary and unary operators, comparisons and logic, Clip,
// reductions and Softmax. Most cases call the direct function, such as binary, compare, unary,
// reduce or softmax, and then the node entry eval through run, and expect the same tensor from
// both. Small builders make tensors of each element type, node_of builds a node whose input names
// match the pointer list, and run returns eval's single output. expect_tensor checks element type,
// shape and values. Most tests are tables looped under SCOPED_TRACE so that a failure names its
// case.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

HostTensor F(std::vector<float> v, Shape s) { return HostTensor::f32(std::move(v), std::move(s)); }
HostTensor D(std::vector<double> v, Shape s) { return HostTensor::f64(std::move(v), std::move(s)); }
HostTensor I(std::vector<std::int64_t> v, Shape s) { return HostTensor::i64(std::move(v), std::move(s)); }
HostTensor I32(std::vector<std::int32_t> v, Shape s) { return HostTensor::i32(std::move(v), std::move(s)); }
// I8 and U8 build the tensor from a Data made directly from the typed vector.
HostTensor I8(std::vector<std::int8_t> v, Shape s) { return HostTensor(Data(std::move(v)), std::move(s)); }
HostTensor U8(std::vector<std::uint8_t> v, Shape s) { return HostTensor(Data(std::move(v)), std::move(s)); }
// Each bool is copied into a Bool8 because std::vector<bool> is bit-packed and cannot supply one
// contiguous element per value.
HostTensor B(std::vector<bool> v, Shape s) {
  std::vector<Bool8> b(v.begin(), v.end());
  return HostTensor::boolean(std::move(b), std::move(s));
}

// Same element type and shape; values equal (NaN matches NaN) within `tol`.
void expect_tensor(const HostTensor& got, const HostTensor& want, double tol = 0.0) {
  // ASSERT rather than EXPECT, so a wrong dtype or shape ends the check before the element loops
  // compare buffers that do not line up.
  ASSERT_EQ(got.dtype(), want.dtype()) << got.brief();
  ASSERT_EQ(got.shape, want.shape) << got.brief();
  if (want.dtype().is_float()) {
    // f32 and f64 share one loop by widening to double. Widening a float is exact, so a tolerance
    // of 0 still means bit-for-bit value equality.
    const auto g = got.as_f64();
    const auto w = want.as_f64();
    ASSERT_EQ(g.size(), w.size());
    for (std::size_t i = 0; i < g.size(); ++i) {
      // NaN never compares equal to itself, so an expected NaN is matched with isnan instead of
      // EXPECT_EQ.
      if (std::isnan(w[i])) {
        EXPECT_TRUE(std::isnan(g[i])) << "element " << i << " of " << got.brief();
      } else if (tol == 0.0 || std::isinf(w[i])) {
        EXPECT_EQ(g[i], w[i]) << "element " << i << " of " << got.brief();
      } else {
        EXPECT_NEAR(g[i], w[i], tol) << "element " << i << " of " << got.brief();
      }
    }
  } else {
    // Every non-float type, Bool included, is compared after as_i64, so one loop covers integers
    // and booleans.
    const auto g = got.as_i64();
    const auto w = want.as_i64();
    ASSERT_EQ(g.size(), w.size());
    for (std::size_t i = 0; i < g.size(); ++i) EXPECT_EQ(g[i], w[i]) << "element " << i << " of " << got.brief();
  }
}

// A node named "n" with `n_inputs` input names.
ir::Node node_of(std::string_view op, std::size_t n_inputs = 1) {
  // Static, so the string_views handed to Node::make point at literals that stay alive. n_inputs
  // must not exceed these four names.
  static const std::vector<std::string_view> names{"a", "b", "c", "d"};
  std::vector<std::string_view> ins(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(n_inputs));
  // The op string is passed through unchanged; the lower-case "add" entry test relies on eval
  // matching names case-sensitively.
  return ir::Node::make(op, "n", ins, {"y"});
}

// Pointers in v may be nullptr; the Clip and entry tests use that to mark an absent input. EXPECT
// rather than ASSERT lets the helper return a value; out.at(0) then throws if eval produced
// nothing.
HostTensor run(const ir::Node& node, const std::vector<const HostTensor*>& v) {
  Outputs out = eval(node, Inputs(v));
  EXPECT_EQ(out.size(), 1u);
  return out.at(0);
}

// Lets tests pass a brace list of pointers, including {} for no inputs at all.
HostTensor run(const ir::Node& node, std::initializer_list<const HostTensor*> inputs) {
  return run(node, std::vector<const HostTensor*>(inputs));
}

// ---- element types ----

TEST(EvalMathDtype, ResultTypeRule) {
  struct Case {
    HostTensor a, b;
    DType want;
  };
  // As the cases show, two f64 operands give F64, but f64 with f32 or with Bool gives F32. A float
  // with an integer gives F32, I32 with I64 or with U8 widens to I64, and identical non-float
  // types keep their type, so Bool with Bool stays Bool.
  const std::vector<Case> cases{
      {F({1}, {}), I({1}, {}), DType::F32}, {D({1}, {}), F({1}, {}), DType::F32},
      {D({1}, {}), D({1}, {}), DType::F64}, {I32({1}, {}), I({1}, {}), DType::I64},
      {I32({1}, {}), U8({1}, {}), DType::I64}, {B({true}, {}), B({true}, {}), DType::Bool},
      {U8({1}, {}), U8({1}, {}), DType::U8},   {B({true}, {}), D({1}, {}), DType::F32},
  };
  // All operands are rank 0, so only the type rule is under test here, not broadcasting.
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(result_dtype(cases[i].a, cases[i].b), cases[i].want) << "case " << i;
}

// ---- binary arithmetic ----

struct BinCase {
  // Shown by SCOPED_TRACE so a failing row can be told apart from other rows that use the same op.
  const char* label;
  const char* op;
  HostTensor a, b, want;
};

// Each row is checked twice: once through binary directly and once through a two-input node, so
// the node entry must reach the same result.
void run_binary_cases(const std::vector<BinCase>& cases) {
  for (const BinCase& c : cases) {
    SCOPED_TRACE(c.label);
    expect_tensor(binary(c.op, c.a, c.b), c.want);
    // The node entry gives the same answer.
    expect_tensor(run(node_of(c.op, 2), {&c.a, &c.b}), c.want);
  }
}

TEST(EvalMathBinary, FloatPathAndBroadcasting) {
  // Broadcasting aligns shapes from the right. For [2,3] + [3], row 1 is 4+10, 5+20, 6+30 = 14,
  // 25, 36. For [3,1] + [1,4], element (i,j) is i + 10j. For [2,1,3] + [2,1], b acts as [1,2,1],
  // so out[i,j,k] = a[i,k] + b[j], giving a [2,2,3] result. For f64 * f32 the result is F32, 1.5*2
  // = 3. 0/0 gives NaN. A [0,3] operand yields an empty [0,3] result. Max and Min return NaN if
  // either side is NaN.
  run_binary_cases({
      {"f32 + i64 row broadcast", "Add", F({1, 2, 3, 4, 5, 6}, {2, 3}), I({10, 20, 30}, {3}),
       F({11, 22, 33, 14, 25, 36}, {2, 3})},
      {"f64 sums are computed in f64", "Add", D({1e-10, 0.1}, {2}), D({1.0, 0.2}, {2}),
       D({1e-10 + 1.0, 0.1 + 0.2}, {2})},
      {"f64 beyond the f32 range", "Mul", D({1e300, -1e-300}, {2}), D({10}, {}), D({1e301, -1e-299}, {2})},
      {"f64 with f32 gives f32", "Mul", D({1.5, 2}, {2}), F({2, 2}, {2}), F({3, 4}, {2})},
      {"Pow of integers keeps the base's type", "Pow", I({2}, {}), I({10}, {}), I({1024}, {})},
      {"Pow of i32 operands is i32", "Pow", I32({3}, {1}), I32({2}, {1}), I32({9}, {1})},
      {"Pow of f32 by i64 is f32", "Pow", F({2}, {}), I({3}, {}), F({8}, {})},
      {"Pow of f64 stays f64", "Pow", D({2}, {}), D({0.5}, {}), D({std::sqrt(2.0)}, {})},
      {"Pow outer broadcast", "Pow", F({2, 3}, {2, 1}), F({2, 3}, {1, 2}), F({4, 8, 9, 27}, {2, 2})},
      {"Div by zero is IEEE", "Div", F({1, -1, 0}, {3}), F({0}, {}), F({kInf, -kInf, kNaN}, {3})},
      {"scalar on the left", "Sub", F({10}, {}), F({1, 2, 3}, {3}), F({9, 8, 7}, {3})},
      {"column with row", "Add", F({0, 1, 2}, {3, 1}), F({0, 10, 20, 30}, {1, 4}),
       F({0, 10, 20, 30, 1, 11, 21, 31, 2, 12, 22, 32}, {3, 4})},
      {"rank 3 with rank 2", "Add", F({0, 1, 2, 3, 4, 5}, {2, 1, 3}), F({100, 200}, {2, 1}),
       F({100, 101, 102, 200, 201, 202, 103, 104, 105, 203, 204, 205}, {2, 2, 3})},
      {"both repeated along the last dimension", "Sub", F({10, 20}, {2, 1, 1}), F({1, 2, 3}, {1, 3, 1}),
       F({9, 8, 7, 19, 18, 17}, {2, 3, 1})},
      {"same count, extra unit dims", "Sub", F({5, 6}, {1, 2}), F({1, 2}, {2}), F({4, 4}, {1, 2})},
      {"zero-sized dimension", "Add", F({}, {0, 3}), F({1, 2, 3}, {3}), F({}, {0, 3})},
      {"rank 0 with rank 0", "Mul", F({3}, {}), F({4}, {}), F({12}, {})},
      {"[1] with []", "Add", F({3}, {1}), F({4}, {}), F({7}, {1})},
      {"Max propagates NaN", "Max", F({kNaN, 1, kNaN, 2}, {4}), F({1, kNaN, kNaN, 5}, {4}),
       F({kNaN, kNaN, kNaN, 5}, {4})},
      {"Min propagates NaN", "Min", F({kNaN, 1, 5, kNaN}, {4}), F({2, kNaN, 3, kNaN}, {4}),
       F({kNaN, kNaN, 3, kNaN}, {4})},
      {"Max of f64 propagates NaN", "Max", D({1, kNaN}, {2}), D({kNaN, -kInf}, {2}), D({kNaN, kNaN}, {2})},
  });
}

// When both operands compare equal, as +0 and -0 do, Max and Min return their second operand, so
// Max(0, -0) is -0.
TEST(EvalMathBinary, MaxMinOfSignedZerosReturnTheSecondOperand) {
  struct Case {
    const char* op;
    float a, b;
    bool want_negative;
  };
  const std::vector<Case> cases{
      {"Max", 0.0f, -0.0f, true}, {"Max", -0.0f, 0.0f, false},
      {"Min", 0.0f, -0.0f, true}, {"Min", -0.0f, 0.0f, false},
  };
  for (const Case& c : cases) {
    const HostTensor r = binary(c.op, F({c.a}, {}), F({c.b}, {}));
    const float v = r.as_f32()[0];
    // This passes for either zero because -0 == 0, so the signbit check on the next line carries
    // the test.
    EXPECT_EQ(v, 0.0f);
    EXPECT_EQ(std::signbit(v), c.want_negative) << c.op << "(" << c.a << ", " << c.b << ")";
  }
}

TEST(EvalMathBinary, IntegerPathWrapsAndNeverTraps) {
  // Integer division truncates toward zero: -7/2 is -3 and -9/-4 is 2, while any zero divisor
  // gives 0. Fixed-width results wrap instead of trapping: u8 200+100 = 300 - 256 = 44, i8 100*2 =
  // 200 - 256 = -56, and INT64_MAX*2 is -2. For Bool, true-true is false and true+true stays true.
  // Integer Pow keeps the base's type and saturates: (-3)^41 goes to INT64_MIN and 2^63 to
  // INT64_MAX, while (-2)^63 is exactly INT64_MIN. Negative powers truncate, so 2^-1 is 0 and 0^-1
  // is 0, while 0^0 is 1.
  run_binary_cases({
      {"truncating division, zero divisor gives 0", "Div", I({7, -7, 5, 0, -9}, {5}), I({2, 2, 0, 0, -4}, {5}),
       I({3, -3, 0, 0, 2}, {5})},
      {"INT64_MIN / -1 wraps", "Div", I({kI64Min, kI64Min}, {2}), I({-1, 1}, {2}), I({kI64Min, kI64Min}, {2})},
      {"i64 Add wraps", "Add", I({kI64Max}, {}), I({1}, {}), I({kI64Min}, {})},
      {"i64 Sub wraps", "Sub", I({kI64Min}, {}), I({1}, {}), I({kI64Max}, {})},
      {"i64 Mul wraps", "Mul", I({kI64Max, kI64Min}, {2}), I({2, -1}, {2}), I({-2, kI64Min}, {2})},
      {"i32 Add wraps at 32 bits", "Add", I32({2147483647}, {1}), I32({1}, {1}), I32({-2147483647 - 1}, {1})},
      {"i32 INT32_MIN / -1 wraps", "Div", I32({-2147483647 - 1}, {}), I32({-1}, {}), I32({-2147483647 - 1}, {})},
      {"u8 Add wraps", "Add", U8({200}, {1}), U8({100}, {1}), U8({44}, {1})},
      {"i8 Mul keeps low bits", "Mul", I8({100}, {}), I8({2}, {}), I8({-56}, {})},
      {"bool Sub", "Sub", B({true, true}, {2}), B({true, false}, {2}), B({false, true}, {2})},
      {"bool Add", "Add", B({true, false}, {2}), B({true, false}, {2}), B({true, false}, {2})},
      {"i32 with i64 gives i64", "Add", I32({1, 2}, {2}), I({10}, {1}), I({11, 12}, {2})},
      {"i32 with u8 gives i64", "Sub", I32({1}, {}), U8({3}, {}), I({-2}, {})},
      {"Max broadcast", "Max", I({1, 5, -3, 0}, {2, 2}), I({3, -1}, {2}), I({3, 5, 3, 0}, {2, 2})},
      {"Min broadcast", "Min", I({1, 5, -3, 0}, {2, 2}), I({3, -1}, {2}), I({1, -1, -3, -1}, {2, 2})},
      // Pow of integer powers is exact and saturates to the base's type.
      {"i64 Pow beyond double precision is exact", "Pow", I({3, -3, 7}, {3}), I({39, 39, 22}, {3}),
       I({4052555153018976267, -4052555153018976267, 3909821048582988049}, {3})},
      {"i64 Pow overflow saturates by sign", "Pow", I({3, -3, -3, 2, 2, -2}, {6}), I({40, 40, 41, 63, 64, 63}, {6}),
       I({kI64Max, kI64Max, kI64Min, kI64Max, kI64Max, kI64Min}, {6})},
      {"i64 Pow at the edge of the range", "Pow", I({2, -2, kI64Min, kI64Max}, {4}), I({62, 63, 1, 1}, {4}),
       I({4611686018427387904, kI64Min, kI64Min, kI64Max}, {4})},
      {"negative powers truncate", "Pow", I({1, -1, -1, 2, -2, 0, 0}, {7}), I({-3, -2, -3, -1, -1, -1, 0}, {7}),
       I({1, 1, -1, 0, 0, 0, 1}, {7})},
      {"i32 Pow saturates at 32 bits", "Pow", I32({2, 2, -2, -3, 3, 10}, {6}), I32({30, 31, 31, 21, 40, 9}, {6}),
       I32({1073741824, 2147483647, -2147483647 - 1, -2147483647 - 1, 2147483647, 1000000000}, {6})},
      {"i32 base with i64 power", "Pow", I32({-5, 2}, {2}), I({3, 32}, {2}), I32({-125, 2147483647}, {2})},
      {"i64 Pow broadcast", "Pow", I({2, 3}, {2, 1}), I({0, 1, 2}, {3}), I({1, 2, 4, 1, 3, 9}, {2, 3})},
      // A float power computes in double and truncates toward zero, saturating.
      {"i32 base with f32 power", "Pow", I32({2, 3, 4, 2, -8, 5, 2, 2, 3, -3}, {10}),
       F({0.5f, 2.5f, -0.5f, -kInf, 1.0f / 3, kNaN, kInf, 62.9f, 40, 41}, {10}),
       I32({1, 15, 0, 0, 0, 0, 2147483647, 2147483647, 2147483647, -2147483647 - 1}, {10})},
      {"i64 base with f64 power", "Pow", I({2, 3, 7, -2}, {4}), D({0.5, 2.5, 2.0, 3.0}, {4}), I({1, 15, 49, -8}, {4})},
  });
}

// The message names both shapes in operand order. In the second case [2,1] is aligned as [1,2,1]
// against [1,3,1], and the middle sizes 2 and 3 conflict.
TEST(EvalMathBinary, ShapesThatDoNotBroadcastFail) {
  expect_error([] { binary("Add", F({1, 2}, {2}), F({1, 2, 3}, {3})); }, Error::Kind::Shape,
               "shape: cannot broadcast [2] with [3]");
  const HostTensor a = I({1, 2}, {2, 1}), b = I({1, 2, 3}, {1, 3, 1});
  expect_error([&] { run(node_of("Mul", 2), {&a, &b}); }, Error::Kind::Shape,
               "shape: cannot broadcast [2, 1] with [1, 3, 1]");
}

// EXPECT_THROW checks only that an Error is thrown, not its kind or message, for an unknown binary
// name and an unknown comparison name.
TEST(EvalMathBinary, UnknownOperatorNameIsRefused) {
  EXPECT_THROW(binary("Mod", F({1}, {}), F({1}, {})), Error);
  EXPECT_THROW(compare("Xor", F({1}, {}), F({1}, {})), Error);
}

// ---- comparisons and logic ----

TEST(EvalMathCompare, Table) {
  struct Case {
    const char* label;
    const char* op;
    HostTensor a, b, want;
  };
  const HostTensor abc = F({1, 2, 3}, {3}), two = F({2}, {});
  const HostTensor nan_a = F({kNaN, 1, kNaN}, {3}), nan_b = F({kNaN, kNaN, 1}, {3});
  // Every comparison yields Bool. Any comparison with NaN is false, including LessOrEqual and
  // GreaterOrEqual. Mixed types compare by value, so i64 1 equals f32 1.0 and 2 does not equal
  // 2.5. And and Or treat any non-zero value as true, NaN included, so And(NaN, true) is true. A
  // [0] operand against [1] gives an empty [0] result.
  const std::vector<Case> cases{
      {"Greater", "Greater", abc, two, B({false, false, true}, {3})},
      {"GreaterOrEqual", "GreaterOrEqual", abc, two, B({false, true, true}, {3})},
      {"Less", "Less", abc, two, B({true, false, false}, {3})},
      {"LessOrEqual", "LessOrEqual", abc, two, B({true, true, false}, {3})},
      {"Equal", "Equal", abc, two, B({false, true, false}, {3})},
      {"Equal with NaN", "Equal", nan_a, nan_b, B({false, false, false}, {3})},
      {"Less with NaN", "Less", nan_a, nan_b, B({false, false, false}, {3})},
      {"GreaterOrEqual with NaN", "GreaterOrEqual", nan_a, nan_b, B({false, false, false}, {3})},
      {"LessOrEqual with NaN, f64", "LessOrEqual", D({kNaN, 1}, {2}), D({0, kNaN}, {2}), B({false, false}, {2})},
      {"mixed types compare by value", "Equal", I({1, 2}, {2}), F({1.0f, 2.5f}, {2}), B({true, false}, {2})},
      {"i32 against f64", "Less", I32({1, 3}, {2}), D({2.5}, {1}), B({true, false}, {2})},
      {"broadcast column with row", "Greater", F({1, 3}, {2, 1}), F({0, 2, 4}, {1, 3}),
       B({true, false, false, true, true, false}, {2, 3})},
      {"And reads NaN as true", "And", F({kNaN, 0, 1}, {3}), B({true, true, false}, {3}), B({true, false, false}, {3})},
      {"Or of f32 and i64", "Or", F({0, 0, 2}, {3}), I({0, 1, 0}, {3}), B({false, true, true}, {3})},
      {"And broadcast", "And", B({true, false}, {2, 1}), B({true, false}, {2}), B({true, false, false, false}, {2, 2})},
      {"zero-sized", "Less", F({}, {0}), F({1}, {1}), B({}, {0})},
  };
  // As with binary, the direct compare and the two-input node must agree on every row.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    expect_tensor(compare(c.op, c.a, c.b), c.want);
    expect_tensor(run(node_of(c.op, 2), {&c.a, &c.b}), c.want);
  }
}

TEST(EvalMathCompare, NotNegatesBooleanView) {
  // Not reads 0 and -0 as false, so both become true, while NaN and 0.25 read as non-zero and
  // become false.
  const HostTensor x = F({0.0f, -0.0f, kNaN, 0.25f}, {2, 2});
  expect_tensor(run(node_of("Not"), {&x}), B({true, true, false, false}, {2, 2}));
  const HostTensor y = I({0, 7}, {2});
  expect_tensor(run(node_of("Not"), {&y}), B({true, false}, {2}));
}

// ---- unary functions ----

TEST(EvalMathUnary, FloatFunctions) {
  struct Case {
    const char* op;
    HostTensor x, want;
    double tol;
  };
  // Sqrt of i64 and Exp of i32 give F32. The transcendental rows use a tolerance of 1e-6, while
  // rows pasted from numpy float32 must match exactly. Erf of 0 is expected as a tiny non-zero
  // value, not 0, because the polynomial approximation does not hit 0 exactly. With the default
  // alpha of 1, Elu of -1 is e^-1 - 1 ≈ -0.632. Relu of -inf is 0 and of NaN is NaN. Reciprocal of
  // 0 is +inf.
  const std::vector<Case> cases{
      {"Neg", F({1, -2}, {2}), F({-1, 2}, {2}), 0},
      {"Abs", F({-1.5, 2, kNaN}, {3}), F({1.5, 2, kNaN}, {3}), 0},
      {"Sqrt", I({4, 9}, {2}), F({2, 3}, {2}), 0},
      {"Sqrt", F({-1}, {1}), F({kNaN}, {1}), 0},
      {"Exp", F({0, 1}, {2}), F({1, 2.7182817f}, {2}), 1e-6},
      {"Exp", I32({0}, {}), F({1}, {}), 0},
      {"Log", F({1, 0, -1, 2}, {4}), F({0, -kInf, kNaN, 0.69314718f}, {4}), 1e-6},
      {"Sin", F({0, 1}, {2}), F({0, 0.84147098f}, {2}), 1e-6},
      {"Cos", F({0, 1}, {2}), F({1, 0.54030231f}, {2}), 1e-6},
      {"Tanh", F({0, 0.5f, -0.5f}, {3}), F({0, 0.46211716f, -0.46211716f}, {3}), 1e-6},
      {"Sigmoid", F({0, 1}, {2}), F({0.5f, 0.7310586f}, {2}), 1e-6},
      {"Elu", F({-1, 0, 2, kNaN}, {4}), F({-0.6321206f, 0, 2, kNaN}, {4}), 1e-6},
      {"Relu", F({kNaN, -3, 2, kInf, -kInf}, {5}), F({kNaN, 0, 2, kInf, 0}, {5}), 0},
      // numpy float32 evaluation of the Abramowitz-Stegun polynomial
      {"Erf", F({0, 1, -1, 10, 0.5f}, {5}), F({1e-9f, 0.84270066f, -0.84270066f, 1, 0.5205f}, {5}), 0},
      {"Erf", F({kNaN}, {}), F({kNaN}, {}), 0},
      {"GeluErf", F({1, -1, 0.5f, 2}, {4}), F({0.8413447f, -0.15865526f, 0.34573123f, 1.9544998f}, {4}), 0},
      {"Reciprocal", F({2, 0, -4}, {3}), F({0.5f, kInf, -0.25f}, {3}), 0},
      {"Floor", D({1.5, -1.5}, {2}), D({1, -2}, {2}), 0},
      {"Ceil", F({1.5, -1.5}, {2}), F({2, -1}, {2}), 0},
      {"Neg", D({0.5}, {1}), D({-0.5}, {1}), 0},
      {"Exp", F({}, {0, 2}), F({}, {0, 2}), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    // The direct call passes alpha 1.0 explicitly. The node on the next line has no alpha
    // attribute, and the expected values are the same, so the node entry's default alpha must also
    // be 1.
    expect_tensor(unary(c.op, c.x, 1.0f), c.want, c.tol);
    expect_tensor(run(node_of(c.op), {&c.x}), c.want, c.tol);
  }
}

// Each check here uses exact float equality, with no tolerance, so an off-by-one-ulp result fails.
TEST(EvalMathUnary, ExactSignsAndSymmetry) {
  // Relu of -0 is +0, Elu of 0 is exactly 0, Erf is odd.
  const float relu = unary("Relu", F({-0.0f}, {}), 1.0f).as_f32()[0];
  EXPECT_EQ(relu, 0.0f);
  // EXPECT_EQ cannot tell +0 from -0, so the sign bit is checked separately to require a positive
  // zero.
  EXPECT_FALSE(std::signbit(relu));
  EXPECT_EQ(unary("Elu", F({0.0f}, {}), 1.0f).as_f32()[0], 0.0f);
  const auto pos = unary("Erf", F({0.3f, 1.7f, 2.9f}, {3}), 1.0f);
  const auto neg = unary("Erf", F({-0.3f, -1.7f, -2.9f}, {3}), 1.0f);
  // Exact equality for the odd symmetry means the negative branch must give the bit-exact negation
  // of the positive one.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(neg.as_f32()[i], -pos.as_f32()[i]);
}

TEST(EvalMathUnary, IntegerNegAbsAndReluStayInTheirOwnType) {
  struct Case {
    const char* op;
    HostTensor x, want;
  };
  // Negation wraps within the type: -INT64_MIN stays INT64_MIN, and Abs of i8 -128 stays -128. For
  // u8, Neg(1) is 255 and Neg(200) is 256-200 = 56. Neg and Abs leave Bool unchanged. Integer Relu
  // clamps at 0 in its own type, so i8 -128 becomes 0.
  const std::vector<Case> cases{
      {"Neg", I({kI64Min, 5, -3}, {3}), I({kI64Min, -5, 3}, {3})},
      {"Abs", I({kI64Min, -5}, {2}), I({kI64Min, 5}, {2})},
      {"Abs", I8({-128, -3}, {2}), I8({-128, 3}, {2})},
      {"Neg", U8({1, 200, 0}, {3}), U8({255, 56, 0}, {3})},
      {"Neg", I32({-2147483647 - 1, 7}, {2}), I32({-2147483647 - 1, -7}, {2})},
      {"Neg", B({true, false}, {2}), B({true, false}, {2})},
      {"Abs", B({true, false}, {2}), B({true, false}, {2})},
      {"Relu", I8({-128, 127, 0}, {3}), I8({0, 127, 0}, {3})},
      {"Relu", U8({200, 0}, {2}), U8({200, 0}, {2})},
  };
  // Only the direct unary call is checked here.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    expect_tensor(unary(c.op, c.x, 1.0f), c.want);
  }
}

TEST(EvalMathUnary, EluReadsAlphaAttribute) {
  // With alpha 2, Elu(-1) = 2*(e^-1 - 1) ≈ -1.264, and positive inputs pass through unchanged. An
  // integer attribute of 2 must give the same result as the float 2.0.
  ir::Node n = node_of("Elu");
  n.attrs["alpha"] = ir::Attr::of_float(2.0f);
  const HostTensor x = F({-1, 3}, {2});
  expect_tensor(run(n, {&x}), F({-1.2642412f, 3}, {2}), 1e-6);
  n.attrs["alpha"] = ir::Attr::of_int(2);
  expect_tensor(run(n, {&x}), F({-1.2642412f, 3}, {2}), 1e-6);
}

TEST(EvalMathUnary, UnknownNameIsUnsupported) {
  // An unknown name reaching unary raises Unsupported with a "host unary" message, which differs
  // from the entry's "host math op" message for an unknown operator.
  expect_error([] { unary("Round", F({1}, {}), 1.0f); }, Error::Kind::Unsupported, "unsupported: host unary Round");
}

// ---- Clip ----

TEST(EvalMathClip, Table) {
  // lo and hi are optional bound tensors, passed as inputs 1 and 2 when present. lo_attr and
  // hi_attr become the "min" and "max" attributes.
  struct Case {
    const char* label;
    std::optional<HostTensor> lo, hi;
    std::optional<float> lo_attr, hi_attr;
    HostTensor x, want;
  };
  // Bounds accept a rank-0 or one-element tensor, as the [1]-shaped hi shows. An i64 bound of
  // 2^53+1 must come out exactly, and a double could not represent that value. max(NaN, lo) stays
  // NaN. An empty X returns empty with no error, even with inverted bounds or a NaN bound that
  // would otherwise be refused.
  const std::vector<Case> cases{
      {"no bounds keeps integers", {}, {}, {}, {}, I({-5, 5}, {2}), I({-5, 5}, {2})},
      {"i64 with both bounds", I({-1}, {}), I({1}, {}), {}, {}, I({-5, 5}, {2}), I({-1, 1}, {2})},
      {"i64 bounds beyond 2^53 are exact", I({(std::int64_t{1} << 53) + 1}, {}), {}, {}, {},
       I({0, std::int64_t{1} << 60}, {2}), I({(std::int64_t{1} << 53) + 1, std::int64_t{1} << 60}, {2})},
      {"NaN stays NaN", F({0}, {}), F({1}, {1}), {}, {}, F({kNaN, -1, 0.5f, 2}, {4}), F({kNaN, 0, 0.5f, 1}, {4})},
      {"upper only", {}, F({1}, {}), {}, {}, F({-9, 9}, {2}), F({-9, 1}, {2})},
      {"f64 stays f64", D({0}, {}), {}, {}, {}, D({-0.5, 0.1}, {1, 2}), D({0, 0.1}, {1, 2})},
      {"bounds from attributes", {}, {}, -1.0f, 1.0f, F({-3, 0.25f, 3}, {3}), F({-1, 0.25f, 1}, {3})},
      {"inputs win over attributes", F({0}, {}), {}, -1.0f, 2.0f, F({-3, 3}, {2}), F({0, 2}, {2})},
      {"min attribute only", {}, {}, 0.0f, {}, F({-3, 3}, {2}), F({0, 3}, {2})},
      {"empty X with inverted bounds", F({1}, {}), F({0}, {}), {}, {}, F({}, {0}), F({}, {0})},
      // min(max(x, lo), hi), as ONNX Runtime and numpy: every element is the max.
      {"min above max gives max", F({1}, {}), F({0}, {}), {}, {}, F({-5, 0.5f, 5}, {3}), F({0, 0, 0}, {3})},
      {"attributes crossed", {}, {}, 2.0f, -2.0f, F({-3, 3, kNaN}, {3}), F({-2, -2, kNaN}, {3})},
      {"empty X with NaN bound", F({kNaN}, {}), {}, {}, {}, I({}, {0, 2}), I({}, {0, 2})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ir::Node n = node_of("Clip", 3);
    if (c.lo_attr) n.attrs["min"] = ir::Attr::of_float(*c.lo_attr);
    if (c.hi_attr) n.attrs["max"] = ir::Attr::of_float(*c.hi_attr);
    // nullptr keeps each absent bound in its own position, so a lone upper bound still arrives as
    // input 2 and is not mistaken for the lower bound.
    expect_tensor(run(n, {&c.x, c.lo ? &*c.lo : nullptr, c.hi ? &*c.hi : nullptr}), c.want);
  }
}

TEST(EvalMathClip, Errors) {
  const ir::Node n = node_of("Clip", 3);
  const HostTensor x = F({1, 2}, {2});
  const HostTensor pair = F({0, 1}, {2}), one = F({1}, {}), zero = F({0}, {}), nan = F({kNaN}, {});
  // A [2] lower bound is rejected as not a scalar, even though it would broadcast against x.
  expect_error([&] { run(n, {&x, &pair}); }, Error::Kind::Shape, "shape: expected a scalar, got shape [2]");
  // The lower bound is read first.
  expect_error([&] { run(n, {&x, &pair, &pair}); }, Error::Kind::Shape, "shape: expected a scalar, got shape [2]");
  // A NaN bound is a Model error, not a Shape error, and it is caught whether it is the lower or
  // the upper bound.
  expect_error([&] { run(n, {&x, &nan}); }, Error::Kind::Model, "model: Clip bound is NaN");
  expect_error([&] { run(n, {&x, nullptr, &nan}); }, Error::Kind::Model, "model: Clip bound is NaN");
  // With no inputs at all, the error names input 0 together with the op and the node name "n".
  expect_error([&] { run(n, {}); }, Error::Kind::Model, "model: Clip(n): missing input 0");
}

// ---- entry ----

TEST(EvalMathEntry, MissingInputsAndUnknownOperators) {
  const HostTensor a = F({1}, {}), b = F({2}, {});
  // The message format is "model: Op(node): missing input k". The same check runs for binary,
  // compare, variadic Max, Not, unary, reduction and Softmax nodes, and a nullptr in the first
  // position counts as missing.
  expect_error([&] { run(node_of("Add", 1), {&a}); }, Error::Kind::Model, "model: Add(n): missing input 1");
  expect_error([&] { run(node_of("Add", 2), {}); }, Error::Kind::Model, "model: Add(n): missing input 0");
  expect_error([&] { run(node_of("Less", 2), {nullptr, &b}); }, Error::Kind::Model, "model: Less(n): missing input 0");
  expect_error([&] { run(node_of("Max", 1), {}); }, Error::Kind::Model, "model: Max(n): missing input 0");
  expect_error([&] { run(node_of("Not", 1), {nullptr}); }, Error::Kind::Model, "model: Not(n): missing input 0");
  expect_error([&] { run(node_of("Sqrt", 1), {}); }, Error::Kind::Model, "model: Sqrt(n): missing input 0");
  expect_error([&] { run(node_of("ReduceSum", 2), {nullptr, &a}); }, Error::Kind::Model,
               "model: ReduceSum(n): missing input 0");
  expect_error([&] { run(node_of("Softmax", 1), {}); }, Error::Kind::Model, "model: Softmax(n): missing input 0");
  // Names are matched case-sensitively, so "add" is refused as Unsupported just like an unknown
  // "Foo".
  expect_error([&] { run(node_of("Foo", 1), {&a}); }, Error::Kind::Unsupported, "unsupported: host math op Foo");
  expect_error([&] { run(node_of("add", 2), {&a, &b}); }, Error::Kind::Unsupported, "unsupported: host math op add");
}

TEST(EvalMathEntry, MaxAndMinTakeAnyNumberOfInputs) {
  // d is rank 0, so it broadcasts against the [2] tensors in the mixed rows.
  const HostTensor a = F({1, 5}, {2}), b = F({3, 2}, {2}), c = F({100, -100}, {2}), d = F({4}, {});
  struct Case {
    const char* op;
    std::vector<const HostTensor*> ins;
    HostTensor want;
  };
  // Max and Min fold over all their inputs. One input returns it unchanged. For {d, a, b}, Min
  // gives min(4,1,3) = 1 and min(4,5,2) = 2.
  const std::vector<Case> cases{
      {"Max", {&a}, F({1, 5}, {2})},
      {"Min", {&d}, F({4}, {})},
      {"Max", {&a, &b, &c}, F({100, 5}, {2})},
      {"Min", {&a, &b, &c}, F({1, -100}, {2})},
      {"Max", {&a, &b, &c, &d}, F({100, 5}, {2})},
      {"Min", {&d, &a, &b}, F({1, 2}, {2})},
  };
  for (const Case& c : cases) {
    // The label joins the op name and the input count, since ops repeat across rows.
    SCOPED_TRACE(std::string(c.op) + " of " + std::to_string(c.ins.size()));
    expect_tensor(run(node_of(c.op, c.ins.size()), c.ins), c.want);
  }
}

// Both inputs are const and are re-read after an Add and a Softmax to require that evaluation
// writes only to a new output.
TEST(EvalMathEntry, InputsAreNotModified) {
  const HostTensor a = F({1, 2}, {2}), b = F({3, 4}, {2});
  run(node_of("Add", 2), {&a, &b});
  run(node_of("Softmax"), {&a});
  expect_tensor(a, F({1, 2}, {2}));
  expect_tensor(b, F({3, 4}, {2}));
}

// ---- reductions ----

struct RedCase {
  const char* label;
  const char* op;
  HostTensor x;
  // nullopt means no axes were given at all, while an engaged empty vector means axes were given
  // but empty; several rows show the two behave the same.
  std::optional<std::vector<std::int64_t>> axes;
  bool keepdims;
  // Stands for noop_with_empty_axes: with no axes, true returns X unchanged and false reduces over
  // every axis.
  bool noop;
  HostTensor want;
};

TEST(EvalMathReduce, Table) {
  const HostTensor m23 = F({1, 2, 3, 4, 5, 6}, {2, 3});
  std::vector<float> v12(12);
  for (int i = 0; i < 12; ++i) v12[i] = static_cast<float>(i);
  const HostTensor t232 = F(v12, {2, 3, 2});
  const HostTensor empty = F({}, {2, 0});
  using Axes = std::vector<std::int64_t>;
  // For t232, which holds 0..11 in shape [2,3,2], reducing axis 1 gives 0+2+4 = 6, 1+3+5 = 9, 24
  // and 27. Reducing axes {0,2} gives 0+1+6+7 = 14, then 22 and 30. An empty axis reduces to its
  // starting value: sum 0, prod 1, max -inf, min +inf. Mean of nothing stays 0 and is not divided
  // into NaN. The i32 max of nothing is 0, the low 32 bits of INT64_MIN, and u8 min of nothing is
  // 255. The i64 product 2^62*4 = 2^64 wraps to 0, and the integer mean (1+2)/2 truncates to 1.
  const std::vector<RedCase> cases{
      {"axis 1 keepdims", "ReduceSum", m23, Axes{1}, true, false, F({6, 15}, {2, 1})},
      {"axis 1 no keepdims", "ReduceSum", m23, Axes{1}, false, false, F({6, 15}, {2})},
      {"axis -1", "ReduceSum", m23, Axes{-1}, true, false, F({6, 15}, {2, 1})},
      {"repeated axis counts once", "ReduceSum", m23, Axes{1, 1}, true, false, F({6, 15}, {2, 1})},
      {"axis 0", "ReduceSum", m23, Axes{0}, true, false, F({5, 7, 9}, {1, 3})},
      {"no axes keepdims", "ReduceSum", m23, {}, true, false, F({21}, {1, 1})},
      {"no axes no keepdims", "ReduceSum", m23, {}, false, false, F({21}, {})},
      {"no axes with noop keeps X", "ReduceSum", m23, {}, false, true, m23},
      {"empty axes without noop", "ReduceSum", m23, Axes{}, true, false, F({21}, {1, 1})},
      {"empty axes with noop keeps X", "ReduceSum", I32({7, -8, 9}, {3}), Axes{}, false, true, I32({7, -8, 9}, {3})},
      {"middle axis of rank 3", "ReduceSum", t232, Axes{1}, false, false, F({6, 9, 24, 27}, {2, 2})},
      {"outer and inner axes", "ReduceSum", t232, Axes{0, 2}, true, false, F({14, 22, 30}, {1, 3, 1})},
      {"outer and inner axes, negative", "ReduceMax", t232, Axes{-1, 0}, false, false, F({7, 9, 11}, {3})},
      {"mean", "ReduceMean", m23, Axes{1}, false, false, F({2, 5}, {2})},
      {"prod", "ReduceProd", m23, Axes{0}, false, false, F({4, 10, 18}, {3})},
      {"min", "ReduceMin", m23, Axes{1}, false, false, F({1, 4}, {2})},
      {"axis 0 of rank 0", "ReduceSum", F({5}, {}), Axes{0}, true, false, F({5}, {})},
      // Empty reductions give the starting values.
      {"empty sum", "ReduceSum", empty, Axes{1}, false, false, F({0, 0}, {2})},
      {"empty prod", "ReduceProd", empty, Axes{1}, false, false, F({1, 1}, {2})},
      {"empty max", "ReduceMax", empty, Axes{1}, false, false, F({-kInf, -kInf}, {2})},
      {"empty min", "ReduceMin", empty, Axes{1}, true, false, F({kInf, kInf}, {2, 1})},
      {"empty mean is not divided", "ReduceMean", empty, Axes{1}, false, false, F({0, 0}, {2})},
      {"empty output", "ReduceSum", empty, Axes{0}, false, false, F({}, {0})},
      {"i64 max of nothing", "ReduceMax", I({}, {0}), {}, false, false, I({kI64Min}, {})},
      {"i64 max of nothing keepdims", "ReduceMax", I({}, {0}), {}, true, false, I({kI64Min}, {1})},
      {"i32 max of nothing keeps low bits", "ReduceMax", I32({}, {0}), {}, false, false, I32({0}, {})},
      {"u8 min of nothing", "ReduceMin", U8({}, {0}), {}, false, false, U8({255}, {})},
      {"max propagates NaN", "ReduceMax", F({kNaN, 1, kNaN}, {3}), {}, false, false, F({kNaN}, {})},
      {"max of only NaN", "ReduceMax", F({kNaN, kNaN}, {2}), {}, false, false, F({kNaN}, {})},
      {"max of NaN after a number", "ReduceMax", F({1, kNaN, 3}, {3}), {}, false, false, F({kNaN}, {})},
      {"min propagates NaN", "ReduceMin", F({kNaN, 2, -1}, {3}), {}, false, false, F({kNaN}, {})},
      {"min of a NaN row only", "ReduceMin", F({kNaN, kNaN, 2, -1}, {2, 2}), Axes{1}, false, false,
       F({kNaN, -1}, {2})},
      {"sum keeps NaN", "ReduceSum", F({kNaN, 2}, {2}), {}, false, false, F({kNaN}, {})},
      {"i32 sum wraps", "ReduceSum", I32({2147483647, 1}, {2}), {}, false, false, I32({-2147483647 - 1}, {})},
      {"u8 sum wraps", "ReduceSum", U8({200, 100}, {2}), {}, false, false, U8({44}, {})},
      {"i64 sum wraps", "ReduceSum", I({kI64Max, 2}, {2}), {}, false, false, I({kI64Min + 1}, {})},
      {"i64 prod wraps", "ReduceProd", I({std::int64_t{1} << 62, 4}, {2}), {}, false, false, I({0}, {})},
      {"i32 max per row", "ReduceMax", I32({3, -1, 2, 7}, {2, 2}), Axes{1}, false, false, I32({3, 7}, {2})},
      {"i32 min per row", "ReduceMin", I32({3, -1, 2, 7}, {2, 2}), Axes{1}, false, false, I32({-1, 2}, {2})},
      {"bool sum", "ReduceSum", B({true, true, false, false}, {2, 2}), Axes{1}, false, false, B({true, false}, {2})},
      {"mean of i64 stays i64, truncated", "ReduceMean", I({1, 2}, {2}), {}, false, false, I({1}, {})},
      {"mean of nothing in i32 is 0", "ReduceMean", I32({}, {2, 0}), Axes{1}, false, false, I32({0, 0}, {2})},
      {"mean of f64 computed in f64", "ReduceMean", D({1e-10, 1.0}, {2}), {}, false, false,
       D({(1.0 + 1e-10) / 2}, {})},
      {"sum of f64 stays f64", "ReduceSum", D({0.5, 0.25}, {2}), {}, true, false, D({0.75}, {1})},
  };
  for (const RedCase& c : cases) {
    SCOPED_TRACE(c.label);
    // The optional vector becomes an optional span that views c.axes. The row outlives the reduce
    // call, so the span stays valid.
    std::optional<std::span<const std::int64_t>> axes;
    if (c.axes) axes = std::span<const std::int64_t>(*c.axes);
    expect_tensor(reduce(c.op, c.x, axes, c.keepdims, c.noop), c.want);
  }
}

// Valid axes run from -rank to rank-1. In {0, 5} the error names 5, so every axis is checked, not
// just the first. On rank 0, -1 is refused even though the Table case accepts axis 0 there.
TEST(EvalMathReduce, BadAxes) {
  const HostTensor m = F({1, 2, 3, 4}, {2, 2});
  const std::vector<std::int64_t> two{2}, minus3{-3}, mixed{0, 5};
  expect_error([&] { reduce("ReduceSum", m, std::span<const std::int64_t>(two), true, false); }, Error::Kind::Shape,
               "shape: axis 2 out of range for rank 2");
  expect_error([&] { reduce("ReduceMax", m, std::span<const std::int64_t>(minus3), true, false); },
               Error::Kind::Shape, "shape: axis -3 out of range for rank 2");
  expect_error([&] { reduce("ReduceMean", m, std::span<const std::int64_t>(mixed), true, false); },
               Error::Kind::Shape, "shape: axis 5 out of range for rank 2");
  const HostTensor s = F({1}, {});
  const std::vector<std::int64_t> minus1{-1};
  expect_error([&] { reduce("ReduceSum", s, std::span<const std::int64_t>(minus1), true, false); },
               Error::Kind::Shape, "shape: axis -1 out of range for rank 0");
}

TEST(EvalMathReduce, EntryReadsAxesAndAttributes) {
  const HostTensor m = F({1, 2, 3, 4, 5, 6}, {2, 3});
  const HostTensor axes1 = I({1}, {1});
  // An axes input may hold floats; -1.9 truncates toward zero to -1.
  const HostTensor axes_float = F({-1.9f}, {1});  // truncates toward zero: axis -1
  const HostTensor axes_empty = I({}, {0});

  // Axes from the input.
  expect_tensor(run(node_of("ReduceSum", 2), {&m, &axes1}), F({6, 15}, {2, 1}));
  expect_tensor(run(node_of("ReduceSum", 2), {&m, &axes_float}), F({6, 15}, {2, 1}));

  // Axes from the attribute; keepdims 0.
  ir::Node attr = node_of("ReduceMean", 1);
  attr.attrs["axes"] = ir::Attr::of_ints({0});
  attr.attrs["keepdims"] = ir::Attr::of_int(0);
  // keepdims 0 drops the reduced axis, giving column means (1+4)/2 = 2.5, then 3.5 and 4.5.
  expect_tensor(run(attr, {&m}), F({2.5f, 3.5f, 4.5f}, {3}));

  // The input wins over the attribute.
  ir::Node both = node_of("ReduceSum", 2);
  both.attrs["axes"] = ir::Attr::of_ints({0});
  // The attribute asks for axis 0, but the result is the axis-1 sum, so the axes input takes
  // precedence.
  expect_tensor(run(both, {&m, &axes1}), F({6, 15}, {2, 1}));

  // Empty or absent axes: noop_with_empty_axes decides, for every reduction.
  for (const char* op : {"ReduceSum", "ReduceMean", "ReduceProd", "ReduceMax", "ReduceMin"}) {
    SCOPED_TRACE(op);
    ir::Node noop = node_of(op, 2);
    noop.attrs["noop_with_empty_axes"] = ir::Attr::of_int(1);
    expect_tensor(run(noop, {&m, &axes_empty}), m);
    expect_tensor(run(noop, {&m}), m);
    noop.attrs["keepdims"] = ir::Attr::of_int(0);
    expect_tensor(run(noop, {&m}), m);
  }
  // Without the noop attribute, empty or absent axes reduce over every axis with the default
  // keepdims, giving a [1,1] tensor of 21.
  expect_tensor(run(node_of("ReduceSum", 2), {&m, &axes_empty}), F({21}, {1, 1}));
  expect_tensor(run(node_of("ReduceSum", 2), {&m}), F({21}, {1, 1}));

  const HostTensor bad = I({3}, {1});
  // Axes read from an input are range-checked the same way as direct axes.
  expect_error([&] { run(node_of("ReduceProd", 2), {&m, &bad}); }, Error::Kind::Shape,
               "shape: axis 3 out of range for rank 2");
}

// ---- Softmax ----

TEST(EvalMathSoftmax, Table) {
  struct Case {
    const char* label;
    HostTensor x;
    // When left empty, no axis attribute is set and the node's default axis applies; the Errors
    // test shows that default to be -1.
    std::optional<std::int64_t> axis;
    HostTensor want;
  };
  // Softmax values: numpy float32, max subtracted, sum in order.
  const float s0 = 0.2689414f, s1 = 0.7310586f, t0 = 0.11920292f, t1 = 0.880797f;
  // Along axis 0 of [[0,2],[1,4]], the columns are (0,1) and (2,4), and row-major order gives s0,
  // t0, s1, t1. Subtracting the max keeps 1000, 1000 finite at 0.5 each. A slice of only -inf, or
  // one holding +inf, turns wholly NaN, while other slices stay untouched. A size-1 axis gives 1
  // even for 1e30. i64 input yields F32.
  const std::vector<Case> cases{
      {"three values", F({1, 2, 3}, {3}), {}, F({0.09003057f, 0.24472846f, 0.66524094f}, {3})},
      {"large values stay finite", F({1000, 1000}, {2}), {}, F({0.5f, 0.5f}, {2})},
      {"last axis of a matrix", F({0, 1, 1, 3}, {2, 2}), {}, F({s0, s1, t0, t1}, {2, 2})},
      {"axis 0 of a matrix", F({0, 2, 1, 4}, {2, 2}), 0, F({s0, t0, s1, t1}, {2, 2})},
      {"middle axis", F({0, 2, 1, 4}, {1, 2, 2}), 1, F({s0, t0, s1, t1}, {1, 2, 2})},
      {"negative axis", F({0, 2, 1, 4}, {1, 2, 2}), -2, F({s0, t0, s1, t1}, {1, 2, 2})},
      {"NaN spoils its slice only", F({kNaN, 1, 0, 1}, {2, 2}), {}, F({kNaN, kNaN, s0, s1}, {2, 2})},
      {"NaN spoils its column only", F({kNaN, 0, 1, 1}, {2, 2}), 0, F({kNaN, s0, kNaN, s1}, {2, 2})},
      {"only -inf", F({-kInf, -kInf}, {2}), {}, F({kNaN, kNaN}, {2})},
      {"one +inf", F({kInf, 1, 2}, {3}), {}, F({kNaN, kNaN, kNaN}, {3})},
      {"axis of size 1", F({3, -7, 1e30f}, {3, 1}), {}, F({1, 1, 1}, {3, 1})},
      {"f64 stays f64", D({0, 1}, {2}), {}, D({std::exp(-1.0) / (std::exp(-1.0) + 1.0), 1.0 / (std::exp(-1.0) + 1.0)}, {2})},
      {"i64 gives f32", I({0, 1}, {2}), {}, F({s0, s1}, {2})},
      {"empty", F({}, {0, 3}), {}, F({}, {0, 3})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ir::Node n = node_of("Softmax");
    if (c.axis) n.attrs["axis"] = ir::Attr::of_int(*c.axis);
    // A single tolerance of 1e-7 serves every row, including the f64 case computed with std::exp.
    expect_tensor(run(n, {&c.x}), c.want, 1e-7);
  }
}

TEST(EvalMathSoftmax, Errors) {
  const HostTensor scalar = F({1}, {});
  // With no axis attribute, a rank-0 input fails as axis -1 out of range, which shows the default
  // axis is -1.
  expect_error([&] { run(node_of("Softmax"), {&scalar}); }, Error::Kind::Shape,
               "shape: axis -1 out of range for rank 0");
  ir::Node zero = node_of("Softmax");
  zero.attrs["axis"] = ir::Attr::of_int(0);
  // An explicit axis 0 on a scalar fails with a softmax-specific message instead of the generic
  // range error.
  expect_error([&] { run(zero, {&scalar}); }, Error::Kind::Shape,
               "shape: softmax axis 0 needs a tensor of higher rank than 0");
  ir::Node two = node_of("Softmax");
  two.attrs["axis"] = ir::Attr::of_int(2);
  const HostTensor m = F({1, 2, 3, 4}, {2, 2});
  // Axis 2 on a rank-2 tensor is refused through the node entry, and the following line shows that
  // the direct softmax call also throws for it.
  expect_error([&] { run(two, {&m}); }, Error::Kind::Shape, "shape: axis 2 out of range for rank 2");
  // Called directly with an axis beyond the rank.
  EXPECT_THROW(softmax(m, 2), Error);
}

}  // namespace
}  // namespace quorvel::host::eval_math
