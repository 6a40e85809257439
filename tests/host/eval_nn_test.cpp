/*
 * Tests the host evaluator for neural-network operators: MatMul, Gemm, LayerNormalization,
 * FusedAttention, Conv and ConvTranspose. Each test builds one IR node with named attributes,
 * passes borrowed input tensors to host::eval_nn::eval by position, and compares the output with
 * hand-checked values. Some tests also call matmul, layer_norm, conv1d and ConvAttrs directly, to
 * show they agree with the node path. In the input lists a nullptr means an absent optional input.
 * Error cases compare the exact text from error_text, so both the wording and the order in which
 * checks fire are part of what is tested.
 */
#include "host/eval_nn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error.h"
#include "errors.h"

// Expected values: worked by hand or computed once with numpy (float64
// reference loops over float32 inputs) and pasted here. Inputs are chosen so
// that the matrix and convolution results are exact in f32; normalisation and
// attention results are compared with a small tolerance.

namespace {

using quorvel::testing::error_text;
using namespace quorvel;
using error::Error;
using host::eval_nn::ConvAttrs;
using host::tensor::Bool8;
using host::tensor::HostTensor;
using host::tensor::Shape;

// Infinity and NaN operands check which products are skipped and how non-finite values spread
// through sums and soft-max.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// ---- helpers --------------------------------------------------------------

struct Named {
  // Pairs an attribute name with its value so a test can list attributes inline, e.g. {ai("group",
  // 2), ais("pads", {1, 0})}.
  std::string name;
  ir::Attr attr;
};

// Builds a node named "n" with inputs "in0".."in{n-1}" and one output "y"; the "n" shows up in
// messages such as "MatMul(n): missing input 1". The input names are placeholders, since eval
// takes the tensors by position from the pointer vector.
ir::Node make_node(const std::string& op, std::size_t n_inputs, const std::vector<Named>& attrs = {}) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < n_inputs; ++i) names.push_back("in" + std::to_string(i));
  // The views point into `names`, which lives until make_node returns, so they stay valid for the
  // Node::make call below.
  std::vector<std::string_view> views(names.begin(), names.end());
  ir::Node node = ir::Node::make(op, "n", views, {"y"});
  // insert_or_assign lets a later entry with the same name replace an earlier one instead of being
  // dropped.
  for (const auto& a : attrs) node.attrs.insert_or_assign(a.name, a.attr);
  return node;
}

// Short builders for int, float, int-list and string attributes, which keep the case tables on one
// line.
Named ai(const std::string& name, std::int64_t v) { return {name, ir::Attr::of_int(v)}; }
Named af(const std::string& name, float v) { return {name, ir::Attr::of_float(v)}; }
Named ais(const std::string& name, std::vector<std::int64_t> v) { return {name, ir::Attr::of_ints(std::move(v))}; }
Named as(const std::string& name, std::string v) { return {name, ir::Attr::of_str(std::move(v))}; }

HostTensor f32(std::vector<float> v, Shape s) { return HostTensor::f32(std::move(v), std::move(s)); }

// 0, 1, 2, ... times `mul` plus `add`, as f32.
HostTensor ramp(Shape s, float mul = 1.0f, float add = 0.0f) {
  // Sized from numel_of, so a shape with a zero axis gives an empty vector. For example, ramp({2,
  // 3}, 0.5f, 0.5f) fills 0.5, 1, 1.5, 2, 2.5, 3.
  std::vector<float> v(host::tensor::numel_of(s));
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i) * mul + add;
  return f32(std::move(v), std::move(s));
}

// Every operator tested here through run yields one output. The EXPECT records a wrong count but
// does not stop the test, and at(0) then throws if the result is empty.
HostTensor run(const ir::Node& node, const std::vector<const HostTensor*>& inputs) {
  auto out = host::eval_nn::eval(node, inputs);
  EXPECT_EQ(out.size(), 1u);
  return std::move(out.at(0));
}

// Checks element type, shape and values; tol 0 means exact, NaN matches NaN.
void expect_tensor(const HostTensor& t, const Shape& shape, const std::vector<float>& want, float tol = 0.0f) {
  // ASSERT in a void helper only returns from the helper, so the calling test goes on to its next
  // case.
  ASSERT_EQ(t.dtype(), ir::DType::F32);
  ASSERT_EQ(t.shape, shape);
  const auto* v = t.get_if<float>();
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(v->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    // NaN is checked first because it never compares equal, and both EXPECT_EQ and EXPECT_NEAR
    // would report it as a mismatch.
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan((*v)[i])) << "element " << i << " is " << (*v)[i];
    } else if (tol == 0.0f) {
      EXPECT_EQ((*v)[i], want[i]) << "element " << i;
    } else {
      EXPECT_NEAR((*v)[i], want[i], tol) << "element " << i;
    }
  }
}

// ---- MatMul ---------------------------------------------------------------

// A = [[0.5, 1, 1.5], [2, 2.5, 3]], B = [[-3, -2], [-1, 0], [1, 2]].
HostTensor mat_a() { return ramp({2, 3}, 0.5f, 0.5f); }
// B = ramp({3, 2}, 1, -3) = [[-3, -2], [-1, 0], [1, 2]]. Row 0 of A times B is 0.5*-3 + 1*-1 +
// 1.5*1 = -1 and 0.5*-2 + 0 + 1.5*2 = 2.
HostTensor mat_b() { return ramp({3, 2}, 1.0f, -3.0f); }

// The 1-D cases follow the numpy rule: a 1-D left operand is treated as a row and a 1-D right
// operand as a column, and that axis is dropped from the result. So [3] x [3] gives a scalar of
// shape [] with value 1 + 4 + 9 = 14.
TEST(MatMul, RanksAndBroadcasting) {
  struct Case {
    const char* what;
    HostTensor a, b;
    Shape shape;
    std::vector<float> want;
  };
  // In "K = 0" each output sums an empty range, so it is 0, not garbage. In "4-D x 3-D" the batch
  // shapes [2, 1] and [3] broadcast to [2, 3].
  const std::vector<Case> cases = {
      {"2-D x 2-D", mat_a(), mat_b(), {2, 2}, {-1.0f, 2.0f, -5.5f, 2.0f}},
      {"1-D x 2-D", f32({1, 2, 3}, {3}), mat_b(), {2}, {-2.0f, 4.0f}},
      {"2-D x 1-D", mat_a(), f32({1, 2, 3}, {3}), {2}, {7.0f, 16.0f}},
      {"1-D x 1-D", f32({1, 2, 3}, {3}), f32({1, 2, 3}, {3}), {}, {14.0f}},
      {"3-D x 2-D", ramp({2, 2, 3}), mat_b(), {2, 2, 2}, {1.0f, 4.0f, -8.0f, 4.0f, -17.0f, 4.0f, -26.0f, 4.0f}},
      {"4-D x 3-D",
       ramp({2, 1, 2, 3}, 1.0f, -5.0f),
       ramp({3, 3, 2}, 0.25f),
       {2, 3, 2, 2},
       {-5.0f, -8.0f, -0.5f, -1.25f, -23.0f, -26.0f, -5.0f, -5.75f, -41.0f, -44.0f, -9.5f, -10.25f,
        4.0f,  5.5f,  8.5f,  12.25f, 13.0f,  14.5f,  31.0f, 34.75f, 22.0f,  23.5f,  53.5f, 57.25f}},
      {"K = 0", f32({}, {2, 0}), f32({}, {0, 3}), {2, 3}, {0, 0, 0, 0, 0, 0}},
  };
  // One node serves all cases; the shapes come only from the input tensors.
  const auto node = make_node("MatMul", 2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The node path and the free matmul function must give the same shape and bits for every case.
    expect_tensor(run(node, {&c.a, &c.b}), c.shape, c.want);
    expect_tensor(host::eval_nn::matmul(c.a, c.b), c.shape, c.want);
  }
}

TEST(MatMul, IntegerOperandsComputeInTheirType) {
  struct Case {
    const char* what;
    HostTensor a, b, want;
  };
  // 2^40 + 1 needs more than f32's 24-bit mantissa, so any detour through float would lose the +1.
  // The expected value is big*3 + 1*1 + 2*1 = 3*big + 3.
  const std::int64_t big = (std::int64_t{1} << 40) + 1;
  const std::vector<Case> cases = {
      {"i64 beyond 2^24", HostTensor::i64({big, 1, 2}, {1, 3}), HostTensor::i64({3, 1, 1}, {3, 1}),
       HostTensor::i64({3 * big + 3}, {1, 1})},
      {"i64 batches broadcast, 1-D right", HostTensor::i64({1, 2, 3, 4, 5, 6, 7, 8}, {2, 2, 2}),
       HostTensor::i64({1, -1}, {2}), HostTensor::i64({-1, -1, -1, -1}, {2, 2})},
      {"i32 wraps at 32 bits", HostTensor::i32({65536}, {1, 1}), HostTensor::i32({65537}, {1, 1}),
       HostTensor::i32({65536}, {1, 1})},
      {"i32 with i64 gives i64", HostTensor::i32({65536}, {1, 1}), HostTensor::i64({65537}, {1, 1}),
       HostTensor::i64({65536LL * 65537}, {1, 1})},
  };
  const auto node = make_node("MatMul", 2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both the node path and the direct call are checked against the same expected tensor.
    for (const HostTensor& got : {run(node, {&c.a, &c.b}), host::eval_nn::matmul(c.a, c.b)}) {
      // Element types are compared by name so that i32 and i64 results differ, even though their
      // values are then compared through as_i64.
      EXPECT_EQ(got.dtype().name(), c.want.dtype().name());
      EXPECT_EQ(got.shape, c.want.shape);
      EXPECT_EQ(got.as_i64().to_vector(), c.want.as_i64().to_vector());
    }
  }
}

TEST(MatMul, ZeroOnTheLeftSkipsItsTerm) {
  // 0 x inf + 1 x 2 gives 2, not NaN; a NaN on the left is multiplied.
  const auto b = f32({kInf, kNaN, 2.0f, 3.0f}, {2, 2});
  // Column 0: 0*inf is skipped and 1*2 gives 2; column 1: 0*NaN is skipped and 1*3 gives 3.
  expect_tensor(host::eval_nn::matmul(f32({0.0f, 1.0f}, {1, 2}), b), {1, 2}, {2.0f, 3.0f});
  // -0.0 compares equal to 0.0, so a negative zero on the left also skips its term.
  expect_tensor(host::eval_nn::matmul(f32({-0.0f, 1.0f}, {1, 2}), b), {1, 2}, {2.0f, 3.0f});
  // The skip looks only at the left operand: NaN*1 + 1*2 is NaN in both columns.
  expect_tensor(host::eval_nn::matmul(f32({kNaN, 1.0f}, {1, 2}), f32({1, 1, 2, 3}, {2, 2})), {1, 2}, {kNaN, kNaN});
}

TEST(MatMul, BlockedProductMatchesAscendingSum) {
  // Sizes that cross the kernel's row and inner blocks; the reference adds the
  // terms of each output in ascending k, so the results agree bit for bit.
  const std::size_t m = 3, k = 300, n = 530;
  // k = 300 and n = 530 make the loops cross block boundaries with partial last blocks, while m =
  // 3 stays below one row block.
  std::vector<float> a(m * k), b(k * n);
  // Every seventh entry of A is zero, so the zero-skipping branch also runs inside full blocks.
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = (i % 7 == 0) ? 0.0f : std::sin(static_cast<float>(i)) * 1.7f;
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = std::cos(static_cast<float>(i) * 0.37f);
  std::vector<float> want(m * n, 0.0f);
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      float acc = 0.0f;
      for (std::size_t kk = 0; kk < k; ++kk) {
        const float av = a[i * k + kk];
        // The reference uses the same zero test and adds in ascending k. This is why the exact
        // comparison, with tolerance 0, can hold.
        if (av != 0.0f) acc = acc + av * b[kk * n + j];
      }
      want[i * n + j] = acc;
    }
  }
  expect_tensor(host::eval_nn::matmul(f32(a, {m, k}), f32(b, {k, n})), {m, n}, want);
}

TEST(MatMul, TransposedWeightMarker) {
  // B^T of mat_b(), shape [N, K] = [2, 3].
  const auto bt = f32({-3, -1, 1, -2, 0, 2}, {2, 3});
  const auto a = mat_a();
  // With __b_transposed set, the right operand is read as [N, K] instead of [K, N]. The answers
  // below match the 2-D x 2-D case of RanksAndBroadcasting.
  const auto node = make_node("MatMul", 2, {ai("__b_transposed", 1)});
  expect_tensor(run(node, {&a, &bt}), {2, 2}, {-1.0f, 2.0f, -5.5f, 2.0f});
  const auto batched = ramp({2, 2, 3}, 0.5f, 0.5f);
  // The left batch broadcasts over a single 2-D B. In batch 1, row [3.5, 4, 4.5] gives -10.5 - 4 +
  // 4.5 = -10 and -7 + 0 + 9 = 2.
  expect_tensor(run(node, {&batched, &bt}), {2, 2, 2}, {-1.0f, 2.0f, -5.5f, 2.0f, -10.0f, 2.0f, -14.5f, 2.0f});
  const auto b3 = ramp({1, 3, 2});
  // The error shows that the marker path transposes B with the 2-D permutation [1, 0], so a rank-3
  // B is refused before any product is formed.
  EXPECT_EQ(error_text([&] { run(node, {&a, &b3}); }), "shape: perm [1, 0] for rank 3");
}

TEST(MatMul, Errors) {
  struct Case {
    HostTensor a, b;
    std::string message;
  };
  // The first five cases are inner-size or rank mismatches; scalars are refused on either side.
  // The sixth has batch axes [2] and [3], which cannot broadcast.
  const std::vector<Case> cases = {
      {ramp({2, 3}), ramp({4, 5}), "shape: matmul [2, 3] x [4, 5]"},
      {ramp({3}), ramp({4}), "shape: matmul [3] x [4]"},
      {ramp({2, 3}), ramp({2}), "shape: matmul [2, 3] x [2]"},
      {HostTensor::scalar_f32(1), ramp({3}), "shape: matmul [] x [3]"},
      {ramp({3}), HostTensor::scalar_f32(1), "shape: matmul [3] x []"},
      {ramp({2, 2, 3}), ramp({3, 3, 2}), "shape: cannot broadcast [2] with [3]"},
      // Sizes come from the tensors: an output too large to count or to hold
      // is refused, not wrapped or allowed to escape as an exception.
      {f32({}, {1ull << 33, 0}), f32({}, {0, 1ull << 33}), "shape: shape [8589934592, 8589934592] has too many elements"},
      {f32({}, {1ull << 20, 0}), f32({}, {0, 1ull << 40}), "shape: matmul: out of memory"},
  };
  // error_text runs the lambda and returns the text of the error it raised, which here is always a
  // shape error.
  for (const auto& c : cases) EXPECT_EQ(error_text([&] { host::eval_nn::matmul(c.a, c.b); }), c.message);
  const auto node = make_node("MatMul", 2);
  const auto a = ramp({2, 3});
  // A shorter input vector and a nullptr entry are both reported as the same missing input.
  EXPECT_EQ(error_text([&] { run(node, {&a}); }), "model: MatMul(n): missing input 1");
  EXPECT_EQ(error_text([&] { run(node, {&a, nullptr}); }), "model: MatMul(n): missing input 1");
}

// ---- Gemm -----------------------------------------------------------------

TEST(Gemm, Flags) {
  const auto a = mat_a();
  const auto b = mat_b();
  const auto at = f32({0.5f, 2.0f, 1.0f, 2.5f, 1.5f, 3.0f}, {3, 2});  // A transposed
  const auto bt = f32({-3, -1, 1, -2, 0, 2}, {2, 3});                  // B transposed
  // C of shape [2] broadcasts along the rows. With alpha 2 and beta 0.5 the first row is 2*-1 +
  // 0.5*10 = 3 and 2*2 + 0.5*-20 = -6.
  const auto c = f32({10, -20}, {2});
  // An i64 C of shape [2, 1] broadcasts along the columns and joins an f32 product. With beta 1
  // the first row gains 1 and the second row gains 2: -1+1 = 0 and -5.5+2 = -3.5.
  const auto c_i64 = HostTensor::i64({1, 2}, {2, 1});
  struct Case {
    const char* what;
    std::vector<Named> attrs;
    const HostTensor *a, *b, *c;
    std::vector<float> want;
  };
  const std::vector<Case> cases = {
      {"plain, no C", {}, &a, &b, nullptr, {-1.0f, 2.0f, -5.5f, 2.0f}},
      {"alpha 2 beta 0.5", {af("alpha", 2.0f), af("beta", 0.5f)}, &a, &b, &c, {3.0f, -6.0f, -6.0f, -6.0f}},
      {"alpha without C", {af("alpha", -1.0f)}, &a, &b, nullptr, {1.0f, -2.0f, 5.5f, -2.0f}},
      {"transA transB", {ai("transA", 1), ai("transB", 1)}, &at, &bt, &c, {9.0f, -18.0f, 4.5f, -18.0f}},
      {"transB marker", {ai("transB", 1)}, &a, &bt, &c, {9.0f, -18.0f, 4.5f, -18.0f}},
      {"integer C, beta 1", {}, &a, &b, &c_i64, {0.0f, 3.0f, -3.5f, 4.0f}},
      {"integer C, beta 2", {af("beta", 2.0f)}, &a, &b, &c_i64, {1.0f, 4.0f, -1.5f, 6.0f}},
      {"NaN alpha scales", {af("alpha", kNaN)}, &a, &b, nullptr, {kNaN, kNaN, kNaN, kNaN}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    // Gemm is declared with three inputs even when C is null; the evaluator treats the null third
    // pointer as no C.
    const auto node = make_node("Gemm", 3, cs.attrs);
    expect_tensor(run(node, {cs.a, cs.b, cs.c}), {2, 2}, cs.want);
  }
}

TEST(Gemm, Errors) {
  const auto a = mat_a();
  const auto b = mat_b();
  const auto c3 = f32({1, 2, 3}, {3});
  const auto a3 = ramp({1, 2, 3});
  // A C of [3] cannot broadcast to the [2, 2] product.
  EXPECT_EQ(error_text([&] { run(make_node("Gemm", 3), {&a, &b, &c3}); }), "shape: cannot broadcast [2, 2] with [3]");
  // transA and transB go through the same 2-D transposition as the MatMul marker, so rank-3
  // operands fail with the same text.
  EXPECT_EQ(error_text([&] { run(make_node("Gemm", 2, {ai("transA", 1)}), {&a3, &b}); }),
            "shape: perm [1, 0] for rank 3");
  EXPECT_EQ(error_text([&] { run(make_node("Gemm", 2, {ai("transB", 1)}), {&a, &a3}); }),
            "shape: perm [1, 0] for rank 3");
  // A [2, 3] times [2, 3] fails on the inner sizes, 3 against 2.
  EXPECT_EQ(error_text([&] { run(make_node("Gemm", 2), {&a, &a}); }), "shape: matmul [2, 3] x [2, 3]");
  EXPECT_EQ(error_text([&] { run(make_node("Gemm", 2), {nullptr, &b}); }), "model: Gemm(n): missing input 0");
}

TEST(Gemm, IntegerOperandsComputeExactlyInTheirType) {
  struct Case {
    const char* what;
    std::vector<Named> attrs;
    HostTensor a, b;
    std::optional<HostTensor> c;
    HostTensor want;
  };
  // big = 2^30 + 1. big*big + big = 2^60 + 3*2^30 + 2 = 1152921507828072450, which only an exact
  // 64-bit product keeps.
  const std::int64_t big = (std::int64_t{1} << 30) + 1;
  const std::vector<Case> cases = {
      // f32 would give 1152921504606846976.
      {"i64 beyond 2^53", {}, HostTensor::i64({big, big}, {1, 2}), HostTensor::i64({big, 1}, {2, 1}), std::nullopt,
       HostTensor::i64({1152921507828072450}, {1, 1})},
      // f32 would give 16777216.
      {"i32 beyond 2^24 plus C", {}, HostTensor::i32({16777217}, {1, 1}), HostTensor::i32({1}, {1, 1}),
       HostTensor::i32({1}, {1}), HostTensor::i32({16777218}, {1, 1})},
      {"i32 wraps at 32 bits", {}, HostTensor::i32({2147483647}, {1, 1}), HostTensor::i32({1}, {1, 1}),
       HostTensor::i32({1}, {1, 1}), HostTensor::i32({-2147483647 - 1}, {1, 1})},
      {"transA, transB, whole alpha and beta", {ai("transA", 1), ai("transB", 1), af("alpha", 2.0f), af("beta", -3.0f)},
       HostTensor::i64({1, 2, 3, 4, 5, 6}, {3, 2}), HostTensor::i64({1, 0, -1, 2, 1, 0}, {2, 3}),
       HostTensor::i64({10, 20}, {2, 1}), HostTensor::i64({-38, -20, -68, -44}, {2, 2})},
      {"a fractional alpha truncates toward zero", {af("alpha", 0.5f)}, HostTensor::i64({3, -3}, {2, 1}),
       HostTensor::i64({1}, {1, 1}), std::nullopt, HostTensor::i64({1, -1}, {2, 1})},
      {"u8 with i64 gives i64", {}, HostTensor(host::tensor::Data(std::vector<std::uint8_t>{200}), {1, 1}),
       HostTensor::i64({2}, {1, 1}), std::nullopt, HostTensor::i64({400}, {1, 1})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto node = make_node("Gemm", 3, c.attrs);
    // An empty optional C is passed as a null pointer, the same way absent inputs are passed
    // elsewhere.
    const HostTensor got = run(node, {&c.a, &c.b, c.c ? &*c.c : nullptr});
    EXPECT_EQ(got.dtype().name(), c.want.dtype().name());
    EXPECT_EQ(got.shape, c.want.shape);
    EXPECT_EQ(got.as_i64().to_vector(), c.want.as_i64().to_vector());
  }
}

TEST(MatMulAndGemm, F64OperandsAreComputedInDouble) {
  // 1 + 1e-12 and 1e300 are lost in f32 (rounded to 1, overflowed to inf).
  const auto a = HostTensor::f64({1 + 1e-12, 1e300, 2, 3}, {2, 2});
  // B = diag(1, 10), which is its own transpose. So MatMul with the __b_transposed marker must
  // give the same answer as without it.
  const auto b = HostTensor::f64({1, 0, 0, 10}, {2, 2});
  // C of shape [2] broadcasts along the rows. Its -1e-12 only survives next to 1e301 or 60 if the
  // sum is done in double.
  const auto c = HostTensor::f64({0.5, -1e-12}, {2});
  struct Case {
    const char* what;
    ir::Node node;
    std::vector<const HostTensor*> ins;
    std::vector<double> want;
  };
  const std::vector<Case> cases = {
      {"MatMul", make_node("MatMul", 2), {&a, &b}, {1 + 1e-12, 1e300 * 10, 2, 30}},
      {"MatMul with a pre-transposed B", make_node("MatMul", 2, {ai("__b_transposed", 1)}), {&a, &b},
       {1 + 1e-12, 1e300 * 10, 2, 30}},
      {"Gemm transB, alpha, C", make_node("Gemm", 3, {ai("transB", 1), af("alpha", 2.0f)}), {&a, &b, &c},
       {(1 + 1e-12) * 2 + 0.5, 1e300 * 10 * 2 - 1e-12, 4.5, 60 - 1e-12}},
      {"Gemm transA", make_node("Gemm", 2, {ai("transA", 1)}), {&a, &b}, {1 + 1e-12, 20, 1e300, 30}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const HostTensor y = run(c.node, c.ins);
    ASSERT_EQ(y.dtype(), ir::DType::F64);
    EXPECT_EQ(y.shape, (Shape{2, 2}));
    // Exact comparison works because the expected doubles are written with the same products and
    // the same order of addition.
    EXPECT_EQ(y.as_f64().to_vector(), c.want);
  }
}

TEST(ConvF64, IsConvolvedInDouble) {
  // In f32, 1e300 overflows and 1 + 1e-12 rounds to 1. Keeping both values proves the convolution
  // reads and adds in double.
  const auto x = HostTensor::f64({1e300, 1 + 1e-12, 3}, {1, 1, 3});
  const auto w = HostTensor::f64({10, 1}, {1, 1, 2});
  const auto bias = HostTensor::f64({1e-12}, {1});
  const HostTensor y = run(make_node("Conv", 3), {&x, &w, &bias});
  ASSERT_EQ(y.dtype(), ir::DType::F64);
  EXPECT_EQ(y.shape, (Shape{1, 1, 2}));
  // The expected sums list the bias first and then the taps in ascending order. This order is
  // needed for the exact double equality.
  EXPECT_EQ(y.as_f64().to_vector(),
            (std::vector<double>{1e-12 + 1e300 * 10 + (1 + 1e-12), 1e-12 + (1 + 1e-12) * 10 + 3}));
}

// ---- LayerNormalization ---------------------------------------------------

TEST(LayerNormalization, Axes) {
  // Row [1, 2, 4] has mean 7/3 and variance 42/27. It normalises to about [-1.069, -0.267, 1.336],
  // and then scale [1, 2, 0.5] and bias [0.1, 0.2, 0.3] give `last`.
  const auto x = f32({1, 2, 4, -1, 0.5f, 3}, {2, 3});
  const auto scale = f32({1, 2, 0.5f}, {3});
  const auto scale_13 = f32({1, 2, 0.5f}, {1, 3});
  const auto bias = f32({0.1f, 0.2f, 0.3f}, {3});
  // With axis 0 all six elements form one group, so scale and bias must cover the full [2, 3]
  // shape.
  const auto scale6 = f32({1, 1, 1, 2, 2, 2}, {2, 3});
  const std::vector<float> last = {-0.9690415f, -0.3345208f, 0.9681510f, -1.0111657f, -0.2040603f, 0.9565980f};
  struct Case {
    const char* what;
    std::vector<Named> attrs;
    const HostTensor *scale, *bias;
    std::vector<float> want;
  };
  // The default axis is -1, which for rank 2 equals axis 1. Axis -2 counts from the end, so it
  // equals axis 0. A scale of shape [1, 3] broadcasts over the normalised shape [3].
  const std::vector<Case> cases = {
      {"default axis", {}, &scale, &bias, last},
      {"axis 1, scale [1, 3]", {ai("axis", 1)}, &scale_13, &bias, last},
      {"axis 0", {ai("axis", 0)}, &scale6, nullptr,
       {-0.3549134f, 0.2535096f, 1.4703556f, -3.1435189f, -1.3182499f, 1.7238653f}},
      {"axis -2", {ai("axis", -2)}, &scale6, nullptr,
       {-0.3549134f, 0.2535096f, 1.4703556f, -3.1435189f, -1.3182499f, 1.7238653f}},
      {"epsilon 0.5", {af("epsilon", 0.5f)}, &scale, nullptr,
       {-0.9299811f, -0.4649906f, 0.5812382f, -1.0213244f, -0.3713907f, 0.6035098f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A tolerance of 2e-6 covers rounding in the mean, variance and square root.
    expect_tensor(run(make_node("LayerNormalization", 3, c.attrs), {&x, c.scale, c.bias}), {2, 3}, c.want, 2e-6f);
  }
}

TEST(LayerNormalization, ScaleAndBiasBroadcastOverTheNormalisedShape) {
  // The axis picks the normalised shape: -1 gives [8], 1 gives [4, 8] and 2 gives [8].
  const auto x = ramp({2, 4, 8}, 0.37f, -3.0f);
  struct Case {
    const char* what;
    std::int64_t axis;
    HostTensor scale, bias;
    // The same parameters written out over the normalised shape.
    HostTensor full_scale, full_bias;
  };
  // fill repeats one value over a shape; tile repeats a row `times` times and reshapes the result
  // to s.
  const auto fill = [](float v, Shape s) { return f32(std::vector<float>(host::tensor::numel_of(s), v), s); };
  const auto tile = [](const std::vector<float>& row, std::size_t times, Shape s) {
    std::vector<float> v;
    for (std::size_t t = 0; t < times; ++t) v.insert(v.end(), row.begin(), row.end());
    return f32(std::move(v), std::move(s));
  };
  const std::vector<float> r8 = {1, 2, 3, 4, -1, -2, 0.5f, 0.25f};
  const std::vector<Case> cases = {
      {"scale [1] and bias [1] over [8]", -1, f32({1.5f}, {1}), f32({-0.5f}, {1}), fill(1.5f, {8}),
       fill(-0.5f, {8})},
      {"scale [1] and bias [] over [4, 8]", 1, f32({2.0f}, {1}), f32({0.25f}, {}), fill(2.0f, {4, 8}),
       fill(0.25f, {4, 8})},
      {"scale [1, 8] and bias [8] over [4, 8]", 1, f32(r8, {1, 8}), f32(r8, {8}), tile(r8, 4, {4, 8}),
       tile(r8, 4, {4, 8})},
      {"scale [4, 1] over [4, 8]", 1, f32({1, 2, 3, 4}, {4, 1}), fill(0.0f, {1}),
       f32({1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4}, {4, 8}),
       fill(0.0f, {4, 8})},
      {"scale [1, 1, 8] over [8]", 2, f32(r8, {1, 1, 8}), f32({1}, {1, 1}), f32(r8, {8}), fill(1.0f, {8})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto node = make_node("LayerNormalization", 3, {ai("axis", c.axis)});
    // The reference runs the same node with fully written-out parameters. The broadcast forms must
    // match it bit for bit, not just within a tolerance.
    const HostTensor want = run(node, {&x, &c.full_scale, &c.full_bias});
    expect_tensor(run(node, {&x, &c.scale, &c.bias}), want.shape, want.as_f32().to_vector());
  }
  // Shapes that do not broadcast over the normalised shape are refused.
  const auto node = make_node("LayerNormalization", 3, {ai("axis", 1)});
  const auto s28 = ramp({2, 8}), s3 = ramp({3}), s8 = ramp({8}), b2 = ramp({2});
  // The normalised shape [4, 8] holds 32 elements. [2, 8] and [3] cannot broadcast to it, and
  // neither can a bias of [2].
  EXPECT_EQ(error_text([&] { run(node, {&x, &s28}); }), "shape: layernorm scale [2, 8] vs normalized size 32");
  EXPECT_EQ(error_text([&] { run(node, {&x, &s3}); }), "shape: layernorm scale [3] vs normalized size 32");
  EXPECT_EQ(error_text([&] { run(node, {&x, &s8, &b2}); }), "shape: layernorm bias [2] vs normalized size 32");
}

TEST(LayerNormalization, ConstantRowGivesBias) {
  // Constant row: the mean is 2 and the variance is 0, so x - mean is 0 and only the bias remains.
  // Epsilon keeps the division finite.
  const auto x = f32({2, 2, 2}, {1, 3});
  const auto scale = f32({1, 2, 3}, {3});
  const auto bias = f32({0.25f, -1, 7}, {3});
  const auto node = make_node("LayerNormalization", 3);
  expect_tensor(run(node, {&x, &scale, &bias}), {1, 3}, {0.25f, -1.0f, 7.0f});
  // With no bias input, the output of a constant row is all zeros.
  expect_tensor(run(node, {&x, &scale}), {1, 3}, {0.0f, 0.0f, 0.0f});
  // The axis equal to the rank normalises single elements.
  expect_tensor(host::eval_nn::layer_norm(x, f32({1}, {1}), nullptr, 2, 1e-5f), {1, 3}, {0.0f, 0.0f, 0.0f});
}

TEST(LayerNormalization, MeanAndInverseDeviationOutputs) {
  // Rows [1, 2, 3] and [0, 0, 4] over axis 1: means 2 and 4/3, variances
  // 2/3 and 32/9 (epsilon 0).
  const auto x = f32({1, 2, 3, 0, 0, 4}, {2, 3});
  const auto scale = f32({1, 1, 1}, {3});
  for (const bool only_inv : {false, true}) {
    SCOPED_TRACE(only_inv ? "InvStdDev alone" : "both");
    ir::Node node = make_node("LayerNormalization", 2, {ai("axis", 1), af("epsilon", 0.0f)});
    // Outputs are named y, mean and inv, and the assertions expect three results even when the
    // mean slot is named "". The mean is computed in either case.
    node.outputs = {"y", only_inv ? "" : "mean", "inv"};
    const std::vector<const HostTensor*> ins{&x, &scale};
    const auto out = host::eval_nn::eval(node, ins);
    ASSERT_EQ(out.size(), 3u);
    // Mean and inverse deviation keep the normalised axis as size 1, giving shape [2, 1] for [2,
    // 3] input with axis 1.
    expect_tensor(out[1], {2, 1}, {2.0f, 4.0f / 3.0f}, 1e-6f);
    expect_tensor(out[2], {2, 1}, {1.0f / std::sqrt(2.0f / 3.0f), 1.0f / std::sqrt(32.0f / 9.0f)}, 1e-5f);
  }
}

TEST(LayerNormalization, F64IsNormalisedInDouble) {
  // 1 and 1 + 1e-10 are one value in f32, where the row would normalise to 0.
  const auto x = HostTensor::f64({1, 1 + 1e-10}, {1, 2});
  const auto scale = HostTensor::f64({1, 1}, {2});
  ir::Node node = make_node("LayerNormalization", 2, {af("epsilon", 0.0f)});
  // Only two outputs are named, yet eval returns three. Each of them must be f64 when the input is
  // f64.
  node.outputs = {"y", "mean"};
  const std::vector<const HostTensor*> ins{&x, &scale};
  const auto out = host::eval_nn::eval(node, ins);
  ASSERT_EQ(out.size(), 3u);
  for (const HostTensor& t : out) EXPECT_EQ(t.dtype(), ir::DType::F64);
  const auto y = out[0].as_f64();
  EXPECT_NEAR(y[0], -1.0, 1e-5);
  EXPECT_NEAR(y[1], 1.0, 1e-5);
  // The mean is compared exactly with a double sum in ascending order, divided by the count.
  EXPECT_EQ(out[1].as_f64()[0], (1 + (1 + 1e-10)) / 2);
}

TEST(LayerNormalization, Errors) {
  const auto x = ramp({2, 3});
  const auto s2 = ramp({2});
  const auto s3 = ramp({3});
  const auto node = make_node("LayerNormalization", 3);
  EXPECT_EQ(error_text([&] { run(node, {&x, &s2}); }), "shape: layernorm scale [2] vs normalized size 3");
  EXPECT_EQ(error_text([&] { run(node, {&x, &s3, &s2}); }), "shape: layernorm bias [2] vs normalized size 3");
  // Through the node, an axis must be below the rank.
  EXPECT_EQ(error_text([&] { run(make_node("LayerNormalization", 2, {ai("axis", 2)}), {&x, &s3}); }),
            "shape: axis 2 out of range for rank 2");
  EXPECT_EQ(error_text([&] { run(node, {&x}); }), "model: LayerNormalization(n): missing input 1");
  // Called directly, layer_norm accepts up to the rank, as ConstantRowGivesBias shows, so 3 is the
  // first axis it refuses for rank 2.
  EXPECT_EQ(error_text([&] { host::eval_nn::layer_norm(x, s3, nullptr, 3, 1e-5f); }),
            "shape: axis 3 out of range for rank 2");
}

// ---- FusedAttention -------------------------------------------------------

struct Attention : ::testing::Test {
  // Q is [2, 3], KT is K already transposed to [3, 4], and V is [4, 2]. Scores are Q x KT with
  // shape [2, 4]; the soft-max runs over the last axis and the result is multiplied by V, giving
  // [2, 2]. The row-0 scores are [2, 1, -1, 0].
  HostTensor q = f32({1, 0, 2, 0.5f, -1, 1}, {2, 3});
  HostTensor kt = f32({1, 0, -1, 2, 0, 1, 1, 0, 0.5f, 0.5f, 0, -1}, {3, 4});
  HostTensor v = f32({1, 2, 3, 4, 5, 6, 7, 8}, {4, 2});
  // Builds a boolean mask in which true keeps a score position and false masks it.
  static HostTensor mask(std::vector<bool> m, Shape s) {
    std::vector<Bool8> b(m.begin(), m.end());
    return HostTensor::boolean(std::move(b), std::move(s));
  }
  HostTensor attend(const std::vector<Named>& attrs, const HostTensor* m = nullptr) {
    // The node's input count follows the mask, and the pointer list passes a null fourth entry
    // when there is none.
    return run(make_node("FusedAttention", m ? 4 : 3, attrs), {&q, &kt, &v, m});
  }
};

TEST_F(Attention, Scale) {
  const std::vector<float> unscaled = {2.1248660f, 3.1248660f, 2.7822525f, 3.7822525f};
  expect_tensor(attend({af("scale", 0.5f)}), {2, 2}, {2.9625845f, 3.9625845f, 3.4223943f, 4.4223943f}, 2e-6f);
  // With no scale attribute the scores are used as they are, so `unscaled` is this result.
  expect_tensor(attend({}), {2, 2}, unscaled, 2e-6f);
  // Within 1e-9 of 1, and NaN, leave the scores unscaled.
  const auto exact = attend({});
  for (float s : {1.0f, kNaN}) {
    SCOPED_TRACE(s);
    const auto got = attend({af("scale", s)});
    ASSERT_NE(got.get_if<float>(), nullptr);
    // Scale 1 and scale NaN must give the very same bits as no scale. This shows that both leave
    // the scores untouched and do not multiply by 1.
    EXPECT_EQ(*got.get_if<float>(), *exact.get_if<float>());
  }
}

TEST_F(Attention, Mask) {
  // Row 0 keeps positions 0, 2 and 3. Row 1 keeps only position 1, so all its weight falls on V's
  // row 1.
  const auto m = mask({true, false, true, true, false, true, false, false}, {2, 4});
  // Row 1 keeps only position 1, so it reads V's row 1 exactly.
  expect_tensor(attend({af("scale", 0.5f)}, &m), {2, 2}, {2.9483209f, 3.9483209f, 3.0f, 4.0f}, 2e-6f);
  // A mask of shape [4] broadcasts over the rows.
  const auto row = mask({false, true, false, false}, {4});
  // The [4] mask keeps only position 1 in both rows, so each row is exactly [3, 4].
  expect_tensor(attend({}, &row), {2, 2}, {3.0f, 4.0f, 3.0f, 4.0f});
  const auto bad = mask({true, true, true}, {3});
  // The mask must broadcast to the [2, 4] score shape, so a [3] mask fails.
  EXPECT_EQ(error_text([&] { attend({}, &bad); }), "shape: cannot broadcast [3] with [2, 4]");
}

TEST_F(Attention, FullyMaskedRow) {
  // Row 1 masks every position; row 0 masks only position 2.
  const auto m = mask({true, true, false, true, false, false, false, false}, {2, 4});
  // With the fill the unfused graph used, a fully masked row is a uniform
  // average of V's rows (what the unfused soft-max over equal scores gives).
  expect_tensor(attend({af("scale", 0.5f), af("mask_fill", -1e30f)}, &m), {2, 2},
                {2.7323341f, 3.7323341f, 4.0f, 5.0f}, 2e-6f);
  // -FLT_MAX as the fill gives the same uniform row 1. Row 0 differs from the case above only
  // because this case has no scale.
  expect_tensor(attend({af("mask_fill", -std::numeric_limits<float>::max())}, &m), {2, 2},
                {2.0296404f, 3.0296404f, 4.0f, 5.0f}, 2e-6f);
  // Without a fill the masked scores are negative infinity: that row has no
  // finite score and its soft-max is NaN.
  expect_tensor(attend({af("scale", 0.5f)}, &m), {2, 2}, {2.7323341f, 3.7323341f, kNaN, kNaN}, 2e-6f);
}

TEST_F(Attention, Errors) {
  const auto q1 = f32({1, 2}, {2});
  const auto k1 = f32({3, 4}, {2});
  // 1-D Q and K multiply to a scalar, which has no last axis for the soft-max.
  EXPECT_EQ(error_text([&] { run(make_node("FusedAttention", 3), {&q1, &k1, &v}); }),
            "shape: attention scores of [2] x [2] have no last axis");
  // Q used as KT fails in the first product, [2, 3] x [2, 3].
  EXPECT_EQ(error_text([&] { run(make_node("FusedAttention", 3), {&q, &q, &v}); }), "shape: matmul [2, 3] x [2, 3]");
  EXPECT_EQ(error_text([&] { run(make_node("FusedAttention", 3), {&q, &kt}); }),
            "model: FusedAttention(n): missing input 2");
  // KT used as V fails in the second product: the [2, 4] weights against [3, 4].
  EXPECT_EQ(error_text([&] { run(make_node("FusedAttention", 3), {&q, &kt, &kt}); }), "shape: matmul [2, 4] x [3, 4]");
}

// ---- element types --------------------------------------------------------

// Every operator over operands of other element types than f32 (f64, a mix
// of f32 and f64, integers) computes in f64 when an operand is f64, in the
// integers' own type for MatMul and Gemm of integers, and in f32 otherwise,
// and agrees with its f32 result; none reads a storage vector
// its operand does not hold.
TEST(ElementTypes, EveryOperatorComputesInTheTypeItReads) {
  // All values are ramps with fractional steps, so casting to I64 changes them, and the f32
  // reference is recomputed from those changed values.
  const HostTensor q = ramp({2, 2, 3}, 0.25f, -1.0f), kt = ramp({2, 3, 4}, -0.125f, 0.5f);
  const HostTensor v = ramp({2, 4, 2}, 0.5f, -2.0f), x3 = ramp({1, 2, 5}, 1.0f, -4.0f);
  const HostTensor w3 = ramp({2, 2, 3}, 0.5f, -1.5f), b2 = f32({0.5f, -1.0f}, {2});
  const HostTensor a2 = ramp({2, 3}, 0.5f, -1.0f), bt = ramp({4, 3}, -0.25f, 1.0f), c4 = ramp({4}, 1.0f, -2.0f);
  // A bool mask is not f32, so every type mix keeps it as it is.
  const HostTensor keep = Attention::mask({true, false, true, true}, {4});
  struct Case {
    const char* what;
    ir::Node node;
    std::vector<const HostTensor*> ins;
  };
  const std::vector<Case> cases = {
      {"MatMul", make_node("MatMul", 2), {&q, &kt}},
      {"Gemm", make_node("Gemm", 3, {ai("transB", 1), af("alpha", 0.5f)}), {&a2, &bt, &c4}},
      {"LayerNormalization", make_node("LayerNormalization", 3), {&v, &b2, &b2}},
      {"FusedAttention", make_node("FusedAttention", 3, {af("scale", 0.125f)}), {&q, &kt, &v}},
      {"FusedAttention with a mask", make_node("FusedAttention", 4, {af("mask_fill", -1e30f)}), {&q, &kt, &v, &keep}},
      {"Conv", make_node("Conv", 3, {ais("pads", {1, 1})}), {&x3, &w3, &b2}},
      {"ConvTranspose", make_node("ConvTranspose", 3, {ais("strides", {2})}), {&x3, &w3, &b2}},
  };
  enum Types { AllF64, FirstF64, SecondF64, Integers };
  for (const Case& c : cases) {
    // `want` is the pure-f32 result that every f64 mix is compared with.
    const HostTensor want = run(c.node, c.ins);
    for (const Types types : {AllF64, FirstF64, SecondF64, Integers}) {
      // to_string of the enum prints its number, 0 to 3, in the failure trace.
      SCOPED_TRACE(std::string(c.what) + ", operand types " + std::to_string(types));
      std::vector<HostTensor> ins;
      // Only f32 operands are converted. AllF64 converts every one, FirstF64 and SecondF64 convert
      // input 0 or 1, and Integers converts every f32 operand to I64.
      for (std::size_t i = 0; i < c.ins.size(); ++i) {
        const HostTensor& t = *c.ins[i];
        if (t.dtype() != ir::DType::F32) {
          ins.push_back(t);
        } else if (types == AllF64 || (types == FirstF64 && i == 0) || (types == SecondF64 && i == 1)) {
          ins.push_back(t.cast(ir::DType::F64));
        } else if (types == Integers) {
          ins.push_back(t.cast(ir::DType::I64));
        } else {
          ins.push_back(t);
        }
      }
      std::vector<const HostTensor*> ptrs;
      for (const HostTensor& t : ins) ptrs.push_back(&t);
      HostTensor got;
      // The error is caught so that one failing type mix records its text and the loop goes on to
      // the remaining mixes and operators.
      try {
        got = run(c.node, ptrs);
      } catch (const Error& e) {
        ADD_FAILURE() << e.text();
        continue;
      }
      if (types == Integers) {
        // The same whole values in f32 give exactly the same result.
        std::vector<HostTensor> whole;
        // The I64 operands hold whole values, so casting them back to f32 gives the reference the
        // same numbers the integer run saw.
        for (const HostTensor& t : ins) whole.push_back(t.dtype() == ir::DType::I64 ? t.cast(ir::DType::F32) : t);
        std::vector<const HostTensor*> wp;
        for (const HostTensor& t : whole) wp.push_back(&t);
        const HostTensor ref = run(c.node, wp);
        EXPECT_EQ(got.shape, ref.shape);
        const std::string what = c.what;
        if (what == "MatMul" || what == "Gemm") {
          // MatMul and Gemm of integers stay in the integer type; Gemm's
          // alpha of 0.5 truncates toward zero.
          EXPECT_EQ(got.dtype(), ir::DType::I64);
          // The f32 reference is cast to I64 before comparing, matching the integer type the
          // product stays in.
          EXPECT_EQ(got.as_i64().to_vector(), ref.cast(ir::DType::I64).as_i64().to_vector());
        } else {
          // The others compute in f32.
          EXPECT_EQ(got.dtype(), ir::DType::F32);
          EXPECT_EQ(got.as_f32().to_vector(), ref.as_f32().to_vector());
        }
        continue;
      }
      // Only the all-f64 mix must produce f64; for the mixed cases only the values are checked.
      if (types == AllF64) {
        EXPECT_EQ(got.dtype(), ir::DType::F64);
      }
      ASSERT_EQ(got.shape, want.shape);
      // as_f64 reads both f32 and f64 results, so one comparison loop covers them. The tolerance
      // is 1e-5 relative, with a floor of 1e-5 absolute.
      const auto g = got.as_f64(), w = want.as_f64();
      for (std::size_t i = 0; i < w.size(); ++i) EXPECT_NEAR(g[i], w[i], 1e-5 * std::max(1.0, std::fabs(w[i]))) << i;
    }
  }
}

// ---- Conv -----------------------------------------------------------------

struct Conv : ::testing::Test {
  // X has channel 0 = [-4, -3, -2, -1, 0] and channel 1 = [1, 2, 3, 4, 5].
  HostTensor x = ramp({1, 2, 5}, 1.0f, -4.0f);
  // W is [M=3, C=2, K=3]. Output channel 0 uses taps [1, 0, -1] on channel 0 and [2, 1, 0] on
  // channel 1.
  HostTensor w = f32({1, 0, -1, 2, 1, 0, 0.5f, 0.5f, 0.5f, -1, 2, 1, 0, 0, 1, 1, 0, 0}, {3, 2, 3});
  HostTensor b = f32({1, -1, 0.5f}, {3});
};

TEST_F(Conv, Table) {
  struct Case {
    const char* what;
    std::vector<Named> attrs;
    bool bias;
    Shape shape;
    std::vector<float> want;
  };
  // Defaults give length 5 - 3 + 1 = 3. Output 0 of channel 0 is 1 + (-4 + 2) + (2 + 2) = 3.
  // Stride 2 gives (5 - 3) / 2 + 1 = 2 outputs.
  const std::vector<Case> cases = {
      {"defaults", {}, true, {1, 3, 3}, {3, 6, 9, 0.5f, 4, 7.5f, -0.5f, 1.5f, 3.5f}},
      {"explicit 1-D defaults",
       {ais("strides", {1}), ais("pads", {0, 0}), ais("dilations", {1}), ai("group", 1), as("auto_pad", "NOTSET")},
       true,
       {1, 3, 3},
       {3, 6, 9, 0.5f, 4, 7.5f, -0.5f, 1.5f, 3.5f}},
      {"stride 2", {ais("strides", {2})}, false, {1, 3, 2}, {2, 8, 1.5f, 8.5f, -1, 3}},
      {"pads [1, 2], stride 2, dilation 2",
       {ais("strides", {2}), ais("pads", {1, 2}), ais("dilations", {2})},
       true,
       {1, 3, 2},
       {4, 6, 5, 3, -0.5f, 2.5f}},
      // Only the padding's reach: the one window covers the whole input.
      {"pads reach", {ais("pads", {1, 1}), ais("dilations", {3})}, false, {1, 3, 1}, {3, 5, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_tensor(run(make_node("Conv", 3, c.attrs), {&x, &w, c.bias ? &b : nullptr}), c.shape, c.want);
  }
}

TEST_F(Conv, Groups) {
  // C = 4, group 2, W [6, 2, 2]: output channels 0-2 read inputs 0-1, 3-5
  // read inputs 2-3.
  const auto xg = ramp({2, 4, 4}, 0.5f, -3.0f);
  std::vector<float> wv(24);
  for (std::size_t i = 0; i < wv.size(); ++i) wv[i] = static_cast<float>(i % 5) - 2.0f;
  const auto wg = f32(wv, {6, 2, 2});
  expect_tensor(
      run(make_node("Conv", 2, {ais("pads", {1, 0}), ai("group", 2)}), {&xg, &wg}), {2, 6, 4},
      {2,   8,   7,   6,   6,   0,   -0.5f, -1,   -5,    -5.5f, -5.5f, -5.5f, -5,  0.5f, 1,    1.5f,
       6,   9,   10,  11,  2,   0,   -1,    -2,   2,     -8,    -9,    -10,   -10, -8,   -8.5f, -9,
       3,   -5.5f, -5.5f, -5.5f, -13, 8.5f, 9,    9.5f,  22,    25,    26,    27,  2,    -16,  -17, -18});
}

TEST_F(Conv, Errors) {
  const auto x2 = ramp({2, 5});
  const auto x4 = ramp({1, 4, 5});
  const auto w63 = ramp({6, 3, 2});
  const auto w_long = ramp({3, 2, 6});
  const auto b2 = ramp({2});
  struct Case {
    const char* what;
    std::vector<Named> attrs;
    std::vector<const HostTensor*> inputs;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"missing W", {ais("strides", {1, 1})}, {&x}, "model: Conv(n): missing input 1"},
      {"2-D attributes",
       {ais("strides", {1, 1}), ais("pads", {0, 0, 0, 0})},
       {&x, &w},
       "unsupported: Conv(n): only 1-D convolutions (strides [1, 1], pads [0, 0, 0, 0])"},
      {"2-D dilations", {ais("dilations", {1, 1})}, {&x, &w},
       "unsupported: Conv(n): only 1-D convolutions (strides [1], pads [0, 0])"},
      {"auto_pad VALID", {as("auto_pad", "VALID")}, {&x, &w}, "unsupported: Conv(n): auto_pad"},
      {"stride 0", {ais("strides", {0})}, {&x, &w}, "shape: convolution stride/dilation/output_padding"},
      {"dilation -1", {ais("dilations", {-1})}, {&x, &w}, "shape: convolution stride/dilation/output_padding"},
      {"output_padding 2 with stride 2",
       {ais("strides", {2}), ais("output_padding", {2})},
       {&x, &w},
       "shape: convolution stride/dilation/output_padding"},
      {"output_padding of two entries", {ais("output_padding", {0, 0})}, {&x, &w},
       "shape: convolution stride/dilation/output_padding"},
      {"negative pad", {ais("pads", {-1, 0})}, {&x, &w}, "shape: convolution pads [-1, 0] must not be negative"},
      {"output_shape", {ais("output_shape", {7})}, {&x, &w}, "unsupported: ConvTranspose output_shape"},
      {"group 0", {ai("group", 0)}, {&x, &w}, "shape: convolution group 0 must be at least 1"},
      {"group -2", {ai("group", -2)}, {&x, &w}, "shape: convolution group -2 must be at least 1"},
      {"input not 3-D", {}, {&x2, &w}, "shape: conv1d wants 3-D tensors, got [2, 5] and [3, 2, 3]"},
      {"channels vs group", {ai("group", 2)}, {&x4, &w63}, "shape: conv1d channels 4 vs weight [6, 3, 2] group 2"},
      {"group does not divide M", {ai("group", 2)}, {&x, &w}, "shape: conv1d channels 2 vs weight [3, 2, 3] group 2"},
      {"short bias", {}, {&x, &w, &b2}, "shape: conv1d bias [2] for 3 output channels"},
      {"kernel longer than input", {}, {&x, &w_long, nullptr},
       "shape: conv1d kernel of 6 taps with dilation 1 is longer than the padded input 5"},
      {"dilated kernel longer than input", {ais("dilations", {3})}, {&x, &w},
       "shape: conv1d kernel of 3 taps with dilation 3 is longer than the padded input 5"},
      {"padding overflow",
       {ais("pads", {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max()})},
       {&x, &w},
       "shape: conv1d sizes overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error_text([&] { run(make_node("Conv", 3, c.attrs), c.inputs); }), c.message);
  }
}

TEST_F(Conv, ShortInputAndEmptyKernel) {
  const auto w3 = ramp({1, 1, 3});
  // X = [0, 1] and W = [0, 1, 2]. Three taps do not fit in two positions without padding.
  const auto x2 = ramp({1, 1, 2});
  EXPECT_EQ(error_text([&] { run(make_node("Conv", 2), {&x2, &w3}); }),
            "shape: conv1d kernel of 3 taps with dilation 1 is longer than the padded input 2");
  // One pad makes the window fit: taps 1 and 2 read x[0] and x[1].
  expect_tensor(run(make_node("Conv", 2, {ais("pads", {1, 0})}), {&x2, &w3}), {1, 1, 1}, {2.0f});
  const auto w0 = f32({}, {1, 1, 0});
  // A kernel with zero taps is refused before any length is computed.
  EXPECT_EQ(error_text([&] { run(make_node("Conv", 2), {&x2, &w0}); }), "shape: conv1d kernel length 0");
}

TEST(ConvKernel, MatchesDirectLoops) {
  // The kernel clips each tap to the output positions that read inside the
  // input; compare against the plain per-output loop (bias first, then
  // channels and taps in ascending order) over strides, pads and dilations,
  // including an empty input that only the padding covers.
  struct Config {
    // Each config covers batch, channels, length, output channels, taps, stride, pads, dilation
    // and group. The 0-length config has padded length 3 and 2 outputs whose taps all land in the
    // padding, so each output is just its bias.
    std::uint64_t n, c, len, m, k, stride, pad_begin, pad_end, dilation, group;
  };
  const std::vector<Config> configs = {
      {2, 3, 11, 4, 3, 1, 0, 0, 1, 1},  {1, 2, 9, 2, 4, 2, 3, 1, 2, 1}, {1, 4, 13, 6, 2, 3, 2, 5, 3, 2},
      {2, 2, 7, 2, 5, 1, 4, 4, 1, 2},   {1, 1, 20, 1, 3, 4, 1, 0, 5, 1}, {1, 2, 0, 3, 2, 1, 2, 1, 1, 1},
      {1, 1, 40, 2, 7, 1, 6, 6, 1, 1},
  };
  for (const auto& cf : configs) {
    SCOPED_TRACE(::testing::Message() << "len " << cf.len << " k " << cf.k << " stride " << cf.stride << " pads "
                                    << cf.pad_begin << "," << cf.pad_end << " dilation " << cf.dilation);
    const auto x = ramp({cf.n, cf.c, cf.len}, 0.37f, -2.0f);
    // Weights take the shape [M, C/group, K]. Group 2 configs have C and M divisible by 2.
    std::vector<float> wv(cf.m * (cf.c / cf.group) * cf.k);
    for (std::size_t i = 0; i < wv.size(); ++i) wv[i] = std::sin(static_cast<float>(i) * 1.3f);
    const auto w = f32(wv, {cf.m, cf.c / cf.group, cf.k});
    const auto bias = ramp({cf.m}, -0.5f, 0.25f);
    ConvAttrs at;
    at.stride = cf.stride;
    at.pad_begin = cf.pad_begin;
    at.pad_end = cf.pad_end;
    at.dilation = cf.dilation;
    at.group = cf.group;

    const std::uint64_t cg = cf.c / cf.group, mg = cf.m / cf.group;
    // Output length is (padded length - dilated span) / stride + 1. All configs keep the dilated
    // span within the padded length, so the subtraction stays positive.
    const std::uint64_t out_len = (cf.len + cf.pad_begin + cf.pad_end - (cf.dilation * (cf.k - 1) + 1)) / cf.stride + 1;
    const auto& xv = *x.get_if<float>();
    std::vector<float> want;
    for (std::uint64_t b = 0; b < cf.n; ++b) {
      for (std::uint64_t oc = 0; oc < cf.m; ++oc) {
        for (std::uint64_t t = 0; t < out_len; ++t) {
          // Starting from the bias and adding in channel-then-tap order gives the same rounding as
          // the kernel, which is needed for the exact check.
          float acc = (*bias.get_if<float>())[oc];
          for (std::uint64_t ci = 0; ci < cg; ++ci) {
            for (std::uint64_t kk = 0; kk < cf.k; ++kk) {
              // The position is signed, because taps in the begin padding fall below zero and are
              // then skipped.
              const std::int64_t p = static_cast<std::int64_t>(t * cf.stride + kk * cf.dilation) -
                                     static_cast<std::int64_t>(cf.pad_begin);
              if (p < 0 || p >= static_cast<std::int64_t>(cf.len)) continue;
              // The input channel comes from the output channel's group: oc / mg picks the group
              // and cg channels are read from its start.
              const std::uint64_t ic = (oc / mg) * cg + ci;
              acc = acc + xv[(b * cf.c + ic) * cf.len + p] * wv[(oc * cg + ci) * cf.k + kk];
            }
          }
          want.push_back(acc);
        }
      }
    }
    expect_tensor(host::eval_nn::conv1d(x, w, &bias, at), {cf.n, cf.m, out_len}, want);
  }
}

TEST(ConvAttrs, FromNode) {
  struct Case {
    std::vector<Named> attrs;
    ConvAttrs want;
  };
  // Fields in order: output_padding, stride, pad_begin, pad_end, dilation, group. Output padding 1
  // is accepted with stride 1 here because the dilation is 2.
  const std::vector<Case> cases = {
      {{}, {0, 1, 0, 0, 1, 1}},
      {{ais("strides", {2}), ais("output_padding", {1})}, {1, 2, 0, 0, 1, 1}},
      {{ais("dilations", {2}), ais("output_padding", {1})}, {1, 1, 0, 0, 2, 1}},
      {{ais("pads", {3, 4}), ai("group", 5), ais("strides", {6})}, {0, 6, 3, 4, 1, 5}},
      {{ai("auto_pad", 1)}, {0, 1, 0, 0, 1, 1}},  // not a string: ignored
  };
  for (const auto& c : cases) {
    const auto a = ConvAttrs::from_node(make_node("ConvTranspose", 2, c.attrs));
    EXPECT_EQ(a.output_padding, c.want.output_padding);
    EXPECT_EQ(a.stride, c.want.stride);
    EXPECT_EQ(a.pad_begin, c.want.pad_begin);
    EXPECT_EQ(a.pad_end, c.want.pad_end);
    EXPECT_EQ(a.dilation, c.want.dilation);
    EXPECT_EQ(a.group, c.want.group);
  }
  // Attribute errors come in a fixed order: rank, auto_pad, stride, pads.
  EXPECT_EQ(error_text([] {
              // This has both a 2-D strides and a non-default auto_pad; the rank message wins.
              ConvAttrs::from_node(make_node("Conv", 2, {ais("strides", {0, 0}), as("auto_pad", "SAME_UPPER")}));
            }),
            "unsupported: Conv(n): only 1-D convolutions (strides [0, 0], pads [0, 0])");
  EXPECT_EQ(error_text([] {
              // Stride 0 and auto_pad together: auto_pad is reported first.
              ConvAttrs::from_node(make_node("Conv", 2, {ais("strides", {0}), as("auto_pad", "SAME_UPPER")}));
            }),
            "unsupported: Conv(n): auto_pad");
  EXPECT_EQ(error_text([] {
              // Stride 0 and negative pads together: the stride check fires before the pads check.
              ConvAttrs::from_node(make_node("Conv", 2, {ais("strides", {0}), ais("pads", {-1, -1})}));
            }),
            "shape: convolution stride/dilation/output_padding");
}

TEST(ConvAttrs, Lengths) {
  ConvAttrs a;
  // (5 - 3) / 1 + 1 = 3, and with stride 2 it is (5 - 3) / 2 + 1 = 2.
  EXPECT_EQ(a.conv_length(5, 3), 3u);
  a.stride = 2;
  EXPECT_EQ(a.conv_length(5, 3), 2u);
  // A transposed convolution places input t at t*stride: (3 - 1)*2 + 3 = 7. Pads of 1 and 1 trim
  // this to 5.
  EXPECT_EQ(a.conv_transpose_length(3, 3), 7u);
  a.pad_begin = a.pad_end = 1;
  EXPECT_EQ(a.conv_transpose_length(3, 3), 5u);
  a.pad_begin = 10;
  // 7 - 10 - 1 = -4 is refused. The message shows the signed length, so it is computed without
  // unsigned wrap.
  EXPECT_EQ(error_text([&] { a.conv_transpose_length(3, 3); }),
            "shape: conv_transpose1d output length -4 after pads 10 and 1");
  // An empty input with a one-tap kernel places nothing: an empty axis.
  a = ConvAttrs{};
  // An empty input with one tap gives length 0, an empty axis, not an error.
  EXPECT_EQ(a.conv_transpose_length(0, 1), 0u);
  a = ConvAttrs{};
  a.stride = std::uint64_t{1} << 62;
  // (8 - 1) * 2^62 does not fit in 64 bits and is refused, not wrapped.
  EXPECT_EQ(error_text([&] { a.conv_transpose_length(8, 1); }), "shape: conv_transpose1d sizes overflow");
}

// ---- ConvTranspose --------------------------------------------------------

struct ConvTranspose : ::testing::Test {
  // X has channel 0 = [1, 2, -1] and channel 1 = [0, 1, 3].
  HostTensor x = f32({1, 2, -1, 0, 1, 3}, {1, 2, 3});
  // W is [C=2, M/group=2, K=3]. In channel 0, output 0 has taps [1, 2, 3]; in channel 1, output 0
  // has taps [2, 0, 1].
  HostTensor w = f32({1, 2, 3, 0, -1, 1, 2, 0, 1, 1, 1, -2}, {2, 2, 3});
  HostTensor b = f32({0.5f, -0.5f}, {2});
};

TEST_F(ConvTranspose, Table) {
  struct Case {
    const char* what;
    std::vector<Named> attrs;
    bool bias;
    Shape shape;
    std::vector<float> want;
  };
  const std::vector<Case> cases = {
      {"stride 2", {ais("strides", {2})}, false, {1, 2, 7}, {1, 2, 7, 4, 12, -2, 0, 0, -1, 2, -1, 3, 4, -7}},
      {"stride 2, pads [1, 1]",
       {ais("strides", {2}), ais("pads", {1, 1})},
       false,
       {1, 2, 5},
       {2, 7, 4, 12, -2, -1, 2, -1, 3, 4}},
      {"stride 2, output_padding 1, bias",
       {ais("strides", {2}), ais("output_padding", {1})},
       true,
       {1, 2, 8},
       {1.5f, 2.5f, 7.5f, 4.5f, 12.5f, -1.5f, 0.5f, 0.5f, -0.5f, -1.5f, 1.5f, -1.5f, 2.5f, 3.5f, -7.5f, -0.5f}},
      {"dilation 2, output_padding 1, pads [0, 1], bias",
       {ais("dilations", {2}), ais("output_padding", {1}), ais("pads", {0, 1})},
       true,
       {1, 2, 7},
       {1.5f, 4.5f, 7.5f, 4.5f, 1.5f, 7.5f, 0.5f, -0.5f, 0.5f, 1.5f, -1.5f, 4.5f, -0.5f, -7.5f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_tensor(run(make_node("ConvTranspose", 3, c.attrs), {&x, &w, c.bias ? &b : nullptr}), c.shape, c.want);
  }
}

TEST_F(ConvTranspose, GroupsAndPrepackedMarker) {
  // C = 4, group 2, W [4, 3, 2]: six output channels.
  const auto xg = ramp({1, 4, 3}, 1.0f, -5.0f);
  std::vector<float> wv(24);
  for (std::size_t i = 0; i < wv.size(); ++i) wv[i] = static_cast<float>(i % 4) - 1.0f;
  const auto wg = f32(wv, {4, 3, 2});
  expect_tensor(run(make_node("ConvTranspose", 2, {ai("group", 2)}), {&xg, &wg}), {1, 6, 4},
                {3, -1, 1, 0, -3, -13, -11, -6, 3, -1, 1, 0, 3, 11, 13, 12, -3, -1, 1, 6, 3, 11, 13, 12});

  // The prepacked copy in input 3 belongs to the device path; the host reads
  // W from input 1 and gives the same result with or without the marker.
  const auto packed = f32({9, 9, 9}, {3, 1});
  const auto marked = make_node("ConvTranspose", 4, {ais("strides", {2}), ai("__w_prepacked", 1)});
  expect_tensor(run(marked, {&x, &w, nullptr, &packed}), {1, 2, 7}, {1, 2, 7, 4, 12, -2, 0, 0, -1, 2, -1, 3, 4, -7});
}

TEST_F(ConvTranspose, ZeroInputSkipsInfiniteWeight) {
  const auto xz = f32({0, 1}, {1, 1, 2});
  const auto wi = f32({kInf, 2}, {1, 1, 2});
  // Position 0 is 0*inf, skipped to 0. Position 1 is 0*2 + 1*inf = inf. Position 2 is 1*2 = 2.
  expect_tensor(run(make_node("ConvTranspose", 2), {&xz, &wi}), {1, 1, 3}, {0, kInf, 2});
}

TEST_F(ConvTranspose, Errors) {
  const auto w3 = ramp({3, 2, 3});
  const auto x2 = ramp({2, 3});
  const auto b1 = ramp({1});
  struct Case {
    const char* what;
    std::vector<Named> attrs;
    std::vector<const HostTensor*> inputs;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"missing X", {}, {nullptr, &w}, "model: ConvTranspose(n): missing input 0"},
      {"weight channels", {}, {&x, &w3}, "shape: conv_transpose1d channels 2 vs weight [3, 2, 3] group 1"},
      {"group does not divide C", {ai("group", 3)}, {&x, &w},
       "shape: conv_transpose1d channels 2 vs weight [2, 2, 3] group 3"},
      {"not 3-D", {}, {&x2, &w}, "shape: conv_transpose1d wants 3-D tensors, got [2, 3] and [2, 2, 3]"},
      {"short bias", {}, {&x, &w, &b1}, "shape: conv_transpose1d bias [1] for 2 output channels"},
      {"output_shape", {ais("output_shape", {7})}, {&x, &w}, "unsupported: ConvTranspose output_shape"},
      {"output_padding not below stride", {ais("output_padding", {1})}, {&x, &w},
       "shape: convolution stride/dilation/output_padding"},
      {"pads crop everything", {ais("pads", {5, 0})}, {&x, &w, &b},
       "shape: conv_transpose1d output length 0 after pads 5 and 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error_text([&] { run(make_node("ConvTranspose", 3, c.attrs), c.inputs); }), c.message);
  }
}

TEST(EvalNn, UnknownOperator) {
  const auto t = ramp({1});
  // An op type that the host evaluator does not handle raises an unsupported error that names it.
  EXPECT_EQ(error_text([&] { run(make_node("Conv2D", 1), {&t}); }), "unsupported: host nn op Conv2D");
}

}  // namespace
