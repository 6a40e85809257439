/*
 * Unit tests for the host-side shape evaluator. Each test builds small tensors and a one-op IR
 * node, then either calls a helper directly or goes through the `eval` dispatcher, and checks the
 * result's dtype, its shape, and its values widened to doubles. Error cases hand
 * `expect_error_message` an error kind (Shape, Model or Unsupported) and an exact message text.
 * Because the text is exact, rewording a message or changing the order in which checks run makes
 * these tests fail. Table-driven tests name the failing row with SCOPED_TRACE.
 */
#include "host/eval_shape.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error.h"
#include "host/tensor.h"
#include "ir.h"
#include "errors.h"

namespace {

using quorvel::testing::expect_error_message;
using namespace quorvel;
using error::Error;
using host::eval_shape::Ints;
using host::eval_shape::SlicePlan;
using host::tensor::Bool8;
using host::tensor::HostTensor;
using host::tensor::Shape;
using Kind = Error::Kind;

// The two ends of the signed 64-bit range, used to check that clamping and counting neither
// overflow nor wrap.
constexpr std::int64_t I64_MIN = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();

// Builds an f32 tensor, moving the values and the shape into it.
HostTensor F(std::vector<float> v, Shape s) { return HostTensor::f32(std::move(v), std::move(s)); }
HostTensor I(std::vector<std::int64_t> v, Shape s) { return HostTensor::i64(std::move(v), std::move(s)); }
// Builds a 1-D i64 tensor whose single dimension is the number of values.
HostTensor Iv(std::vector<std::int64_t> v) {
  // The length is read before the move. Function arguments are evaluated in unspecified order, so
  // reading v.size() inside the call could see a vector that was already moved from.
  const std::size_t n = v.size();
  return I(std::move(v), {n});
}
// Fills the tensor with 0, 1, 2, … in row-major order, so each value equals its flat index. The
// expected outputs below can then be read as positions in the input.
HostTensor iota_f(Shape s) {
  std::vector<float> v(host::tensor::numel_of(s));
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i);
  return F(std::move(v), std::move(s));
}

// Every node is named "n" and has one input name "x" and `outputs` outputs all named "y". The
// "(n)" in messages such as "Unsqueeze(n): no axes" comes from this name. The output count matters
// only to Split, which uses it when no num_outputs attribute is set.
ir::Node node(std::string_view op, std::size_t outputs = 1) {
  std::vector<std::string_view> outs(outputs, "y");
  return ir::Node::make(op, "n", {"x"}, outs);
}

// A nullptr entry in `in` stands for an absent optional input. Several tests below rely on this.
host::eval::Outputs run(const ir::Node& n, std::vector<const HostTensor*> in) {
  return host::eval_shape::eval(n, in);
}
// For ops with a single result. EXPECT_EQ only records a failure, so a call with no outputs then
// throws from at(0) instead of reading out of bounds.
HostTensor run1(const ir::Node& n, std::vector<const HostTensor*> in) {
  auto out = run(n, std::move(in));
  EXPECT_EQ(out.size(), 1u);
  return out.at(0);
}

std::vector<double> values(const HostTensor& t) { return t.as_f64().to_vector(); }

// Checks dtype, shape and flat values in that order, so one call checks the whole tensor.
void expect_tensor(const HostTensor& t, ir::DType dtype, const Shape& shape, const std::vector<double>& v) {
  EXPECT_EQ(t.dtype(), dtype);
  EXPECT_EQ(t.shape, shape);
  EXPECT_EQ(values(t), v);
}

// ---- slice_plan / slice ----

struct PlanCase {
  // Shape of the tensor being sliced.
  Shape shape;
  // Parallel lists. Entry k slices the axis named by axes[k], or axis k when axes is omitted.
  std::vector<std::int64_t> starts, ends;
  // nullopt means the list is omitted, which is different from an empty list.
  std::optional<std::vector<std::int64_t>> axes, steps;
  // Expected plan: one start index and one element count per dimension of `shape`, including
  // dimensions the slice does not touch.
  std::vector<std::uint64_t> want_starts, want_counts;
  std::vector<std::int64_t> want_steps;
};

// Turns the optional vectors into optional Ints views before calling slice_plan. The Ints refer
// into `c`, which outlives the call.
SlicePlan plan_of(const PlanCase& c) {
  std::optional<Ints> a, s;
  if (c.axes) a = Ints(*c.axes);
  if (c.steps) s = Ints(*c.steps);
  return host::eval_shape::slice_plan(c.shape, c.starts, c.ends, a, s);
}

TEST(SlicePlan, Table) {
  // Worked rows. [10] from 2 to 8 by 3 gives elements 2 and 5, so count 2. Start -3 becomes 7, and
  // end 1000 clamps to 10, so count 3. From 8 down to 2 by -2 gives 8, 6, 4. Start -1 becomes 9,
  // and end I64_MIN runs past 0, so all 10 elements. In the [4, 6] row, axis -1 is axis 1, and
  // axis 0 keeps start 0 and count 4. In [5] from 4 to -6 by -1, the end lands before index 0, so
  // all 5 elements are taken backwards.
  const std::vector<PlanCase> cases = {
      {{10}, {2}, {8}, std::nullopt, {{3}}, {2}, {2}, {3}},
      {{10}, {-3}, {1000}, std::nullopt, std::nullopt, {7}, {3}, {1}},
      {{10}, {8}, {2}, std::nullopt, {{-2}}, {8}, {3}, {-2}},
      {{10}, {-1}, {I64_MIN}, std::nullopt, {{-1}}, {9}, {10}, {-1}},
      {{10}, {0}, {I64_MAX}, std::nullopt, std::nullopt, {0}, {10}, {1}},
      {{10}, {5}, {5}, std::nullopt, std::nullopt, {5}, {0}, {1}},
      {{5}, {10}, {20}, std::nullopt, std::nullopt, {5}, {0}, {1}},
      {{4, 6}, {1}, {3}, {{-1}}, std::nullopt, {0, 1}, {4, 2}, {1, 1}},
      // the later entry for the same axis wins
      {{5}, {0, 2}, {1, 4}, {{0, 0}}, std::nullopt, {2}, {2}, {1}},
      {{5}, {-10}, {-10}, std::nullopt, {{-1}}, {0}, {0}, {-1}},
      {{5}, {4}, {-6}, std::nullopt, {{-1}}, {4}, {5}, {-1}},
      {{5}, {I64_MAX}, {I64_MIN}, std::nullopt, {{I64_MIN}}, {4}, {1}, {I64_MIN}},
      // extra ends are ignored; untouched axes keep their full extent
      {{5, 5}, {1}, {3, 4}, std::nullopt, std::nullopt, {1, 0}, {2, 5}, {1, 1}},
      {{3, 0}, {0, 0}, {3, 5}, std::nullopt, {{1, -1}}, {0, 0}, {3, 0}, {1, -1}},
      {{}, {}, {}, std::nullopt, std::nullopt, {}, {}, {}},
  };
  // The row index is traced so a failure names the row.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const SlicePlan p = plan_of(cases[i]);
    EXPECT_EQ(p.starts, cases[i].want_starts);
    EXPECT_EQ(p.counts, cases[i].want_counts);
    EXPECT_EQ(p.steps, cases[i].want_steps);
  }
}

TEST(SlicePlan, Errors) {
  struct Case {
    PlanCase c;
    std::string message;
  };
  // Each message pins down which check fails first. A count mismatch between axes or steps and the
  // starts is reported, and so is a list longer than the rank. A rank-0 tensor accepts only the
  // empty slice.
  const std::vector<Case> cases = {
      {{{5}, {0}, {5}, std::nullopt, {{0}}, {}, {}, {}}, "slice step 0"},
      {{{4, 4}, {0}, {1}, {{2}}, std::nullopt, {}, {}, {}}, "axis 2 out of range for rank 2"},
      // the axis error comes before the step error of the same entry
      {{{4, 4}, {0}, {1}, {{-3}}, {{0}}, {}, {}, {}}, "axis -3 out of range for rank 2"},
      {{{4, 4}, {0, 0}, {1, 1}, {{0}}, std::nullopt, {}, {}, {}}, "slice has 1 axes for 2 starts and ends"},
      {{{4, 4}, {0, 0}, {1, 1}, std::nullopt, {{1}}, {}, {}, {}}, "slice has 1 steps for 2 starts and ends"},
      {{{5}, {0, 0}, {1, 1}, std::nullopt, std::nullopt, {}, {}, {}}, "slice has 2 starts and ends for rank 1"},
      {{{}, {0}, {1}, std::nullopt, std::nullopt, {}, {}, {}}, "slice has 1 starts and ends for rank 0"},
      {{{}, {0}, {1}, {{0}}, std::nullopt, {}, {}, {}}, "slice axis 0 names no dimension of a rank-0 tensor"},
  };
  // Every plan error is expected to be of kind Shape.
  for (const Case& c : cases) expect_error_message([&] { plan_of(c.c); }, Kind::Shape, c.message);
}

TEST(Slice, AppliesPlan) {
  // Values 0..11 in a [3, 4] grid, so row r, column c holds 4r + c.
  const HostTensor x = iota_f({3, 4});
  // rows 1..2, columns 3 and 1 (step -2 from the end)
  const std::vector<std::int64_t> starts{1, -1}, ends{3, I64_MIN}, steps{1, -2};
  // Rows 1 to 2 by 1. Start -1 in the columns becomes 3, and the step is -2, so columns 3 and 1
  // are taken. End I64_MIN just means "run to the front".
  auto plan = host::eval_shape::slice_plan(x.shape, starts, ends, std::nullopt, Ints(steps));
  // Row 1 gives 7, 5 and row 2 gives 11, 9.
  expect_tensor(host::eval_shape::slice(x, plan), ir::DType::F32, {2, 2}, {7, 5, 11, 9});

  // empty selection keeps its shape
  const std::vector<std::int64_t> s0{2}, e0{2};
  // With axes and steps left out, the single entry slices axis 0 from 2 to 2. That selects no rows
  // while the 4 columns stay, giving shape [0, 4].
  plan = host::eval_shape::slice_plan(x.shape, s0, e0);
  expect_tensor(host::eval_shape::slice(x, plan), ir::DType::F32, {0, 4}, {});

  // element type is kept; a scalar with an empty plan is copied
  const HostTensor b = HostTensor::boolean({true, false, true}, {3});
  const std::vector<std::int64_t> s1{0}, e1{3}, st1{2};
  // Bool [true, false, true] with step 2 keeps indices 0 and 2. Both are true and read back as 1.
  plan = host::eval_shape::slice_plan(b.shape, s1, e1, std::nullopt, Ints(st1));
  expect_tensor(host::eval_shape::slice(b, plan), ir::DType::Bool, {2}, {1, 1});
  const HostTensor scalar = I({42}, {});
  // A rank-0 tensor takes empty starts and ends. The slice still returns its one element with
  // shape [].
  plan = host::eval_shape::slice_plan(scalar.shape, {}, {});
  expect_tensor(host::eval_shape::slice(scalar, plan), ir::DType::I64, {}, {42});
}

// ---- resolve_reshape ----

TEST(ResolveReshape, Table) {
  // One resolve_reshape case: input shape, target list, the allowzero flag, and the expected
  // shape.
  struct Case {
    Shape in;
    std::vector<std::int64_t> target;
    bool allowzero;
    Shape want;
  };
  // Without allowzero, a 0 copies the input dimension at the same index and -1 takes whatever is
  // left. [2, 3, 4] to [0, -1] copies 2 and infers 24 / 2 = 12. With allowzero, 0 is a literal
  // size, so [0, 3] can become [3, 0]. An empty target turns [1] into a scalar, and [] expands to
  // [1, 1] because both hold one element.
  const std::vector<Case> cases = {
      {{2, 3, 4}, {0, -1}, false, {2, 12}},
      {{2, 3, 4}, {-1, 0, 0}, false, {2, 3, 4}},
      {{2, 3, 4}, {-1}, false, {24}},
      {{2, 3, 4}, {4, 3, 2}, false, {4, 3, 2}},
      {{0, 3}, {0, 3}, true, {0, 3}},
      {{0, 3}, {3, 0}, true, {3, 0}},
      {{}, {1, 1}, false, {1, 1}},
      {{1}, {}, false, {}},
      // the known part overflows but the input is empty: -1 becomes 0
      {{0, 5}, {-1, std::int64_t{1} << 62, 4}, false, {0, std::size_t{1} << 62, 4}},
  };
  for (const Case& c : cases) {
    // The target is printed as text so a failing row can be found.
    SCOPED_TRACE(host::tensor::shape_text(Ints(c.target)));
    EXPECT_EQ(host::eval_shape::resolve_reshape(c.in, c.target, c.allowzero), c.want);
  }
}

TEST(ResolveReshape, Errors) {
  struct Case {
    Shape in;
    std::vector<std::int64_t> target;
    bool allowzero;
    std::string message;
  };
  // Rows include a 0 past the input rank, an element count that does not match, a -1 that cannot
  // be inferred when the known part is zero or does not divide evenly, and two -1 entries. In [2,
  // 3] to [4, -1], 6 is not divisible by 4. With [0, 3] to [0, -1], the known product is 0 whether
  // or not allowzero is set, so -1 has no single answer.
  const std::vector<Case> cases = {
      {{2, 3}, {1, 1, 0}, false, "reshape [1, 1, 0]: 0 beyond input rank"},
      {{2, 3, 4}, {0, 0, 0, 0}, false, "reshape [0, 0, 0, 0]: 0 beyond input rank"},
      {{2, 3}, {0, 0, 6}, false, "reshape [2, 3] to [0, 0, 6] changes element count"},
      {{2, 3}, {4, -1}, false, "cannot infer -1 reshaping [2, 3] to [4, -1]"},
      {{2, 3}, {-1, -1}, false, "reshape [-1, -1] has two -1 dims"},
      {{0, 3}, {0, -1}, true, "cannot infer -1 reshaping [0, 3] to [0, -1]"},
      {{0, 3}, {0, -1}, false, "cannot infer -1 reshaping [0, 3] to [0, -1]"},
      // entries below -1 are not sizes (they must not pass as huge unsigned values)
      {{6}, {-2, -3}, false, "reshape [-2, -3]: invalid dimension -2"},
      {{6}, {6, -5}, false, "reshape [6, -5]: invalid dimension -5"},
      // products that wrap around 64 bits must not match the element count
      {{0}, {std::int64_t{1} << 62, 4}, false, "reshape [0] to [4611686018427387904, 4] changes element count"},
      {{3}, {-1, std::int64_t{1} << 62, 8}, false,
       "cannot infer -1 reshaping [3] to [-1, 4611686018427387904, 8]"},
  };
  // Every reshape error is expected to be of kind Shape.
  for (const Case& c : cases)
    expect_error_message([&] { host::eval_shape::resolve_reshape(c.in, c.target, c.allowzero); }, Kind::Shape,
                         c.message);
}

// ---- squeeze / unsqueeze ----

TEST(SqueezeShape, Table) {
  struct Case {
    Shape in;
    std::optional<std::vector<std::int64_t>> axes;
    Shape want;
  };
  // With no axes given, squeeze removes every dimension equal to 1. Listed axes may be negative or
  // repeated, and [1, 3, 1] with axes {0, 0} removes axis 0 only once.
  const std::vector<Case> cases = {
      {{1, 3, 1, 5}, std::nullopt, {3, 5}},
      {{1}, std::nullopt, {}},
      {{2, 3}, std::nullopt, {2, 3}},
      {{}, std::nullopt, {}},
      {{1, 3, 1}, {{0}}, {3, 1}},
      {{1, 3, 1}, {{-1}}, {1, 3}},
      {{1, 3, 1}, {{2, 0}}, {3}},
      {{1, 3, 1}, {{0, 0}}, {3, 1}},
      // An empty list is no list: every 1 goes, as ONNX Runtime has it.
      {{1, 3, 1}, std::vector<std::int64_t>{}, {3}},
      {{}, std::vector<std::int64_t>{}, {}},
  };
  for (const Case& c : cases) {
    // Omitting the axes argument calls the overload without axes, which must behave like the
    // empty-list rows.
    const Shape got = c.axes ? host::eval_shape::squeeze_shape(c.in, Ints(*c.axes))
                             : host::eval_shape::squeeze_shape(c.in);
    EXPECT_EQ(got, c.want) << host::tensor::shape_text(std::span<const std::size_t>(c.in));
  }
}

TEST(SqueezeShape, Errors) {
  // Passing {0, 1} fails on axis 1 even though axis 0 would have been valid, so no partial squeeze
  // is returned.
  const std::vector<std::int64_t> one{1}, three{3}, zero{0}, both{0, 1};
  expect_error_message([&] { host::eval_shape::squeeze_shape({1, 3, 1}, Ints(one)); }, Kind::Shape,
                       "squeeze axis 1 of [1, 3, 1] is not 1");
  expect_error_message([&] { host::eval_shape::squeeze_shape({1, 3, 1}, Ints(three)); }, Kind::Shape,
                       "axis 3 out of range for rank 3");
  expect_error_message([&] { host::eval_shape::squeeze_shape({1, 3, 1}, Ints(both)); }, Kind::Shape,
                       "squeeze axis 1 of [1, 3, 1] is not 1");
  expect_error_message([&] { host::eval_shape::squeeze_shape({}, Ints(zero)); }, Kind::Shape,
                       "squeeze axis 0 names no dimension of a rank-0 tensor");
}

TEST(UnsqueezeShape, Table) {
  struct Case {
    Shape in;
    std::vector<std::int64_t> axes;
    Shape want;
  };
  // Axes index the output rank, which is the input rank plus the number of axes. For [3] with axis
  // -1, the output rank is 2 and the new axis goes last. For [2, 3] with {3, 1}, the output rank
  // is 4 and 1s are placed at 1 and 3, in whatever order they are listed.
  const std::vector<Case> cases = {
      {{3, 4}, {0, 3}, {1, 3, 4, 1}},
      {{3, 4}, {3, 0}, {1, 3, 4, 1}},
      {{3}, {-1}, {3, 1}},
      {{}, {0}, {1}},
      {{2, 3}, {3, 1}, {2, 1, 3, 1}},
      {{3, 4}, {}, {3, 4}},
  };
  // An empty axes list leaves the shape unchanged.
  for (const Case& c : cases) EXPECT_EQ(host::eval_shape::unsqueeze_shape(c.in, c.axes), c.want);
}

TEST(UnsqueezeShape, Errors) {
  // For input rank 1 with two axes, the output rank is 3, so -3 means 0 and clashes with the
  // explicit 0. The single axis 2 exceeds the output rank of 2.
  const std::vector<std::int64_t> dup{0, 0}, neg_dup{0, -3}, two{2};
  expect_error_message([&] { host::eval_shape::unsqueeze_shape({2}, dup); }, Kind::Shape, "unsqueeze axes overlap");
  expect_error_message([&] { host::eval_shape::unsqueeze_shape({2}, neg_dup); }, Kind::Shape, "unsqueeze axes overlap");
  expect_error_message([&] { host::eval_shape::unsqueeze_shape({2}, two); }, Kind::Shape,
                       "axis 2 out of range for rank 2");
}

// ---- transpose ----

TEST(Transpose, ThreeAxes) {
  const HostTensor x = iota_f({2, 3, 4});
  const std::vector<std::int64_t> perm{2, 0, 1};
  // perm {2, 0, 1} makes output axis 0 the input's last axis, giving shape [4, 2, 3].
  const HostTensor y = host::eval_shape::transpose(x, perm);
  ASSERT_EQ(y.shape, (Shape{4, 2, 3}));
  const auto yv = values(y);
  // Output element [k][i][j] sits at flat index 6k + 3i + j. It must equal input [i][j][k], whose
  // iota value is 12i + 4j + k.
  for (std::size_t k = 0; k < 4; ++k)
    for (std::size_t i = 0; i < 2; ++i)
      for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(yv[k * 6 + i * 3 + j], double(i * 12 + j * 4 + k));
}

TEST(Transpose, MatrixScalarAndErrors) {
  const HostTensor m = I({0, 1, 2, 3, 4, 5}, {2, 3});
  // A negative perm entry counts from the end, so {-1, 0} acts the same as {1, 0} on a matrix.
  for (std::vector<std::int64_t> perm : {std::vector<std::int64_t>{1, 0}, std::vector<std::int64_t>{-1, 0}})
    expect_tensor(host::eval_shape::transpose(m, perm), ir::DType::I64, {3, 2}, {0, 3, 1, 4, 2, 5});
  // A scalar with an empty perm is returned unchanged. An empty [2, 0] tensor transposes to shape
  // [0, 2] with no data.
  expect_tensor(host::eval_shape::transpose(F({7}, {}), {}), ir::DType::F32, {}, {7});
  expect_tensor(host::eval_shape::transpose(iota_f({2, 0}), std::vector<std::int64_t>{1, 0}), ir::DType::F32,
                {0, 2}, {});

  // The errors cover a perm length that does not match the rank, a repeat (including one reached
  // through a negative entry, where -1 means 1), and an axis past the rank.
  const HostTensor x = iota_f({2, 3, 4});
  expect_error_message([&] { host::eval_shape::transpose(x, std::vector<std::int64_t>{0, 1}); }, Kind::Shape,
                       "perm [0, 1] for rank 3");
  expect_error_message([&] { host::eval_shape::transpose(m, std::vector<std::int64_t>{0, 0}); }, Kind::Shape,
                       "perm [0, 0] repeats an axis");
  expect_error_message([&] { host::eval_shape::transpose(m, std::vector<std::int64_t>{1, -1}); }, Kind::Shape,
                       "perm [1, -1] repeats an axis");
  expect_error_message([&] { host::eval_shape::transpose(m, std::vector<std::int64_t>{2, 0}); }, Kind::Shape,
                       "axis 2 out of range for rank 2");
}

// ---- operators ----

TEST(ShapeOp, StartAndEnd) {
  // The Shape op returns a 1-D i64 slice of the input's dimensions, [2, 3, 4, 5]. start and end
  // follow slice rules: negatives count from the end, and both are clamped to [0, 4].
  const HostTensor x = iota_f({2, 3, 4, 5});
  struct Case {
    std::optional<std::int64_t> start, end;
    std::vector<double> want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, {2, 3, 4, 5}},
      {1, std::nullopt, {3, 4, 5}},
      {-1, std::nullopt, {5}},
      {std::nullopt, -1, {2, 3, 4}},
      {2, 1, {}},
      // A start beyond the rank clamps to the rank.
      {10, std::nullopt, {}},
      {5, 2, {}},
      {-10, std::nullopt, {2, 3, 4, 5}},
      {std::nullopt, -10, {}},
      {std::nullopt, 0, {}},
      {1, 100, {3, 4, 5}},
  };
  for (const Case& c : cases) {
    ir::Node n = node("Shape");
    if (c.start) n.set_attr_i("start", *c.start);
    if (c.end) n.set_attr_i("end", *c.end);
    // The expected length of the output equals the number of kept dimensions.
    expect_tensor(run1(n, {&x}), ir::DType::I64, {c.want.size()}, c.want);
  }
  // A scalar has no dimensions, so its Shape is an empty i64 vector of shape [0].
  const HostTensor s = F({1}, {});
  expect_tensor(run1(node("Shape"), {&s}), ir::DType::I64, {0}, {});
}

TEST(ReshapeOp, Basics) {
  const HostTensor x = I({0, 1, 2, 3, 4, 5}, {2, 3});
  // Target [3, -1] infers 2. The data and dtype stay the same, and only the shape changes.
  const HostTensor target = Iv({3, -1});
  expect_tensor(run1(node("Reshape"), {&x, &target}), ir::DType::I64, {3, 2}, {0, 1, 2, 3, 4, 5});
  // float targets are truncated toward zero
  const HostTensor ftarget = F({3.9f, 2.2f}, {2});
  // The target is read as integers, so 3.9 and 2.2 become 3 and 2.
  expect_tensor(run1(node("Reshape"), {&x, &ftarget}), ir::DType::I64, {3, 2}, {0, 1, 2, 3, 4, 5});
  // allowzero
  const HostTensor empty = F({}, {0, 3});
  const HostTensor zt = Iv({3, 0});
  ir::Node n = node("Reshape");
  n.set_attr_i("allowzero", 1);
  expect_tensor(run1(n, {&empty, &zt}), ir::DType::F32, {3, 0}, {});
  expect_error_message([&] { run1(node("Reshape"), {&empty, &zt}); }, Kind::Shape,
                       "reshape [0, 3] to [3, 0] changes element count");
}

TEST(UnsqueezeSqueezeOps, AxesSources) {
  const HostTensor x = F({1, 2, 3}, {1, 3, 1});
  const HostTensor ax2 = Iv({2});
  const HostTensor ax0 = Iv({0});

  ir::Node sq = node("Squeeze");
  // The Squeeze attribute {0} applies when input 1 is missing or null. With no axes at all, every
  // 1 is removed.
  sq.attrs["axes"] = ir::Attr::of_ints({0});
  EXPECT_EQ(run1(sq, {&x}).shape, (Shape{3, 1}));
  EXPECT_EQ(run1(sq, {&x, nullptr}).shape, (Shape{3, 1}));
  EXPECT_EQ(run1(node("Squeeze"), {&x}).shape, (Shape{3}));
  // input 1 wins over the attribute
  expect_tensor(run1(sq, {&x, &ax2}), ir::DType::F32, {1, 3}, {1, 2, 3});

  ir::Node un = node("Unsqueeze");
  // For a rank-3 input, Unsqueeze axis -1 means output axis 3. Given as input 1, axis 0 puts the
  // new 1 in front.
  un.attrs["axes"] = ir::Attr::of_ints({-1});
  EXPECT_EQ(run1(un, {&x}).shape, (Shape{1, 3, 1, 1}));
  expect_tensor(run1(un, {&x, &ax0}), ir::DType::F32, {1, 1, 3, 1}, {1, 2, 3});
  // Unlike Squeeze, Unsqueeze has no default. When both the attribute and input 1 are absent, it
  // is a Model error.
  expect_error_message([&] { run1(node("Unsqueeze"), {&x}); }, Kind::Model, "Unsqueeze(n): no axes");
  expect_error_message([&] { run1(node("Unsqueeze"), {&x, nullptr}); }, Kind::Model, "Unsqueeze(n): no axes");
}

TEST(TransposeOp, DefaultReversesAxes) {
  const HostTensor x = iota_f({2, 3});
  // With no perm attribute, the axes are reversed, turning [2, 3] into [3, 2]. perm {0, 1} keeps
  // the input as it is.
  expect_tensor(run1(node("Transpose"), {&x}), ir::DType::F32, {3, 2}, {0, 3, 1, 4, 2, 5});
  ir::Node n = node("Transpose");
  n.attrs["perm"] = ir::Attr::of_ints({0, 1});
  expect_tensor(run1(n, {&x}), ir::DType::F32, {2, 3}, {0, 1, 2, 3, 4, 5});
}

TEST(ConcatOp, JoinsPresentInputs) {
  const HostTensor a = F({1, 2}, {2});
  const HostTensor b = F({3, 4, 5}, {3});
  // Null entries are skipped, so the leading nullptr does not count as an input. A single present
  // input is returned as is.
  expect_tensor(run1(node("Concat"), {nullptr, &a, &b}), ir::DType::F32, {5}, {1, 2, 3, 4, 5});
  expect_tensor(run1(node("Concat"), {&a}), ir::DType::F32, {2}, {1, 2});

  // other element types are converted to the first's
  const HostTensor ia = Iv({1, 2});
  const HostTensor fb = F({-2.7f}, {1});
  // The result takes the first tensor's dtype, I64. The f32 value -2.7 is converted by truncating
  // toward zero, giving -2.
  expect_tensor(run1(node("Concat"), {&ia, &fb}), ir::DType::I64, {3}, {1, 2, -2});

  const HostTensor m = iota_f({2, 3});
  const HostTensor c = F({10, 11}, {2, 1});
  ir::Node n = node("Concat");
  n.set_attr_i("axis", -1);
  // Axis -1 on two [2, k] matrices joins row by row: row 0 is 0, 1, 2, 10 and row 1 is 3, 4, 5,
  // 11.
  expect_tensor(run1(n, {&m, &c}), ir::DType::F32, {2, 4}, {0, 1, 2, 10, 3, 4, 5, 11});
  n.set_attr_i("axis", 0);
  const HostTensor r = F({6, 7, 8}, {1, 3});
  // Axis 0 appends the [1, 3] row after the two rows of m.
  expect_tensor(run1(n, {&m, &r}), ir::DType::F32, {3, 3}, {0, 1, 2, 3, 4, 5, 6, 7, 8});

  const HostTensor ba = HostTensor::boolean({true}, {1, 1});
  const HostTensor bb = HostTensor::boolean({false, true}, {1, 2});
  n.set_attr_i("axis", 1);
  // Bool tensors join along axis 1 and keep the Bool dtype.
  expect_tensor(run1(n, {&ba, &bb}), ir::DType::Bool, {1, 3}, {1, 0, 1});
}

TEST(ConcatOp, Errors) {
  const HostTensor m = iota_f({2, 3});
  const HostTensor v = F({1, 2, 3}, {3});
  const HostTensor w = iota_f({3, 3});
  const HostTensor s = F({1}, {});
  ir::Node n = node("Concat");
  n.set_attr_i("axis", 1);
  // a later tensor whose rank does not reach the axis is refused before its axis is read
  expect_error_message([&] { run1(n, {&m, &v}); }, Kind::Shape, "concat ranks differ");
  // m and w agree on axis 1 but differ on axis 0, which must match. The message names the later
  // shape first.
  expect_error_message([&] { run1(n, {&m, &w}); }, Kind::Shape, "concat shapes [3, 3] vs [2, 3] on axis 1");
  // Here the first input has rank 1, so axis 1 is checked against it and rejected before any rank
  // comparison.
  expect_error_message([&] { run1(n, {&v, &m}); }, Kind::Shape, "axis 1 out of range for rank 1");
  // Absent and null inputs both leave nothing to join, and both give the same "no inputs" error.
  // Scalars have no axis to join on.
  expect_error_message([&] { run1(node("Concat"), {nullptr, nullptr}); }, Kind::Shape,
                       "Concat(n): concat of no inputs");
  expect_error_message([&] { run1(node("Concat"), {}); }, Kind::Shape, "Concat(n): concat of no inputs");
  expect_error_message([&] { run1(node("Concat"), {&s, &s}); }, Kind::Shape, "concat of rank-0 tensors");
}

TEST(GatherOp, Table) {
  const HostTensor v = F({10, 20, 30}, {3});
  const HostTensor idx = Iv({-1, 0});
  // Index -1 counts from the end of a length-3 axis, so it picks 30.
  expect_tensor(run1(node("Gather"), {&v, &idx}), ir::DType::F32, {2}, {30, 10});

  const HostTensor m = iota_f({3, 4});
  const HostTensor idx22 = I({2, 0, 1, 1}, {2, 2});
  // The output shape is indices.shape followed by the remaining data dims, [2, 2] + [4]. Each
  // index picks a whole row of m: rows 2, 0, 1, 1.
  const HostTensor out = run1(node("Gather"), {&m, &idx22});
  expect_tensor(out, ir::DType::F32, {2, 2, 4}, {8, 9, 10, 11, 0, 1, 2, 3, 4, 5, 6, 7, 4, 5, 6, 7});

  const HostTensor scalar = I({1}, {});
  // A scalar index removes the gathered axis, so row 1 of m comes back as a [4] vector.
  expect_tensor(run1(node("Gather"), {&m, &scalar}), ir::DType::F32, {4}, {4, 5, 6, 7});

  ir::Node ax1 = node("Gather");
  ax1.set_attr_i("axis", -1);
  const HostTensor cols = Iv({3, 0});
  // On axis -1 (the columns), indices [3, 0] give each row's column 3 then column 0, for shape [3,
  // 2].
  expect_tensor(run1(ax1, {&m, &cols}), ir::DType::F32, {3, 2}, {3, 0, 7, 4, 11, 8});

  // float indices are truncated
  const HostTensor fidx = F({1.9f}, {1});
  // Index 1.9 is truncated to 1, which picks 20. An empty index list gives shape [0, 4] with no
  // data.
  expect_tensor(run1(node("Gather"), {&v, &fidx}), ir::DType::F32, {1}, {20});
  const HostTensor none = I({}, {0});
  expect_tensor(run1(node("Gather"), {&m, &none}), ir::DType::F32, {0, 4}, {});
}

TEST(GatherOp, Errors) {
  const HostTensor v = F({10, 20, 30}, {3});
  const HostTensor i3 = Iv({0, 3});
  const HostTensor im4 = Iv({-4});
  const HostTensor imin = Iv({I64_MIN});
  const HostTensor s = F({1}, {});
  const HostTensor zero = Iv({0});
  // Valid indices lie in [-3, 2] for a length-3 axis. The message prints the raw index, including
  // I64_MIN, which cannot be negated in 64 bits.
  expect_error_message([&] { run1(node("Gather"), {&v, &i3}); }, Kind::Shape, "gather index 3 out of range 3");
  expect_error_message([&] { run1(node("Gather"), {&v, &im4}); }, Kind::Shape, "gather index -4 out of range 3");
  expect_error_message([&] { run1(node("Gather"), {&v, &imin}); }, Kind::Shape,
                       "gather index -9223372036854775808 out of range 3");
  expect_error_message([&] { run1(node("Gather"), {&s, &zero}); }, Kind::Shape, "gather on a rank-0 tensor");
  ir::Node n = node("Gather");
  n.set_attr_i("axis", 1);
  expect_error_message([&] { run1(n, {&v, &zero}); }, Kind::Shape, "axis 1 out of range for rank 1");
}

TEST(SplitOp, Sizes) {
  const HostTensor x = iota_f({10});
  const HostTensor sizes = Iv({2, 8});
  // Input 1 gives explicit part lengths along axis 0. The node's two outputs receive 2 and 8
  // elements.
  auto parts = run(node("Split", 2), {&x, &sizes});
  ASSERT_EQ(parts.size(), 2u);
  expect_tensor(parts[0], ir::DType::F32, {2}, {0, 1});
  expect_tensor(parts[1], ir::DType::F32, {8}, {2, 3, 4, 5, 6, 7, 8, 9});

  struct Case {
    std::size_t dim;
    std::int64_t n;
    std::vector<std::size_t> want;
  };
  // num_outputs n splits dim into parts of ceil(dim / n), and the last part takes what is left. 10
  // by 3 gives 4, 4, 2. 10 by 4 gives 3, 3, 3, 1. 7 by 4 gives 2, 2, 2, 1.
  const std::vector<Case> cases = {
      {10, 3, {4, 4, 2}}, {10, 4, {3, 3, 3, 1}}, {7, 4, {2, 2, 2, 1}}, {6, 1, {6}}, {2, 2, {1, 1}}};
  for (const Case& c : cases) {
    const HostTensor t = iota_f({c.dim});
    ir::Node n = node("Split", 1);
    n.set_attr_i("num_outputs", c.n);
    auto out = run(n, {&t});
    ASSERT_EQ(out.size(), c.want.size());
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].shape, (Shape{c.want[i]}));
  }
  // without the attribute the node's output count decides
  EXPECT_EQ(run(node("Split", 5), {&x}).size(), 5u);

  const HostTensor m = iota_f({2, 4});
  ir::Node ax = node("Split", 2);
  ax.set_attr_i("axis", -1);
  const HostTensor s13 = Iv({1, 3});
  // Axis -1 on a [2, 4] matrix splits the columns into 1 and 3, so the parts are [2, 1] and [2,
  // 3].
  parts = run(ax, {&m, &s13});
  ASSERT_EQ(parts.size(), 2u);
  expect_tensor(parts[0], ir::DType::F32, {2, 1}, {0, 4});
  expect_tensor(parts[1], ir::DType::F32, {2, 3}, {1, 2, 3, 5, 6, 7});
}

TEST(SplitOp, Errors) {
  const HostTensor x = iota_f({10});
  const HostTensor s27 = Iv({2, 7});
  const HostTensor neg = Iv({12, -2});
  const HostTensor s = F({1}, {});
  // Sizes must add up exactly to the axis length. Here 2 + 7 = 9 does not equal 10.
  expect_error_message([&] { run(node("Split", 2), {&x, &s27}); }, Kind::Shape, "split sizes [2, 7] do not cover 10");
  // a negative size must not wrap around into a matching sum
  expect_error_message([&] { run(node("Split", 2), {&x, &neg}); }, Kind::Shape, "split sizes [12, -2] do not cover 10");
  ir::Node zero = node("Split", 2);
  // Zero parts is a Model error, whether it comes from num_outputs or from a node with no outputs.
  zero.set_attr_i("num_outputs", 0);
  expect_error_message([&] { run(zero, {&x}); }, Kind::Model, "Split(n): cannot split into 0 parts");
  expect_error_message([&] { run(node("Split", 0), {&x}); }, Kind::Model, "Split(n): cannot split into 0 parts");
  // "num_outputs" parts of ceil(length / n) that leave the last one empty,
  // or more parts than elements.
  struct Uneven {
    std::size_t dim;
    std::int64_t n;
    const char* msg;
  };
  // With parts of ceil(dim / n), 5 by 4 uses 2, 2, 1 and leaves the fourth part empty. 4 by 3 uses
  // 2, 2 and leaves the third part empty. 2 by 4 and 0 by 2 ask for more parts than there are
  // elements.
  for (const Uneven& u : {Uneven{5, 4, "Split(n): axis 0 of [5] cannot give 4 parts"},
                          Uneven{2, 4, "Split(n): axis 0 of [2] cannot give 4 parts"},
                          Uneven{4, 3, "Split(n): axis 0 of [4] cannot give 3 parts"},
                          Uneven{0, 2, "Split(n): axis 0 of [0] cannot give 2 parts"}}) {
    const HostTensor t = iota_f({u.dim});
    ir::Node n = node("Split", 1);
    n.set_attr_i("num_outputs", u.n);
    expect_error_message([&] { run(n, {&t}); }, Kind::Model, u.msg);
  }
  expect_error_message([&] { run(node("Split", 2), {&s}); }, Kind::Shape, "split of a rank-0 tensor");
  // The maximum uint64 value plus 11 wraps to 10 in unsigned 64-bit arithmetic, so a wrapping sum
  // would wrongly match the length.
  const std::vector<std::uint64_t> wrap{std::numeric_limits<std::uint64_t>::max(), 11};
  expect_error_message([&] { host::eval_shape::split(x, 0, wrap); }, Kind::Shape,
                       "split sizes [18446744073709551615, 11] do not cover 10");
}

TEST(RangeOp, Table) {
  struct Case {
    HostTensor start, limit, delta;
    ir::DType dtype;
    std::vector<double> want;
  };
  // The count is max(ceil((limit - start) / delta), 0). From 1 to 10 by 3 gives ceil(9 / 3) = 3
  // values: 1, 4, 7. From 10 to 4 by -3 gives ceil(-6 / -3) = 2 values: 10, 7. From 5 to 1 by 1
  // gives a negative count, so the result is empty. i32 inputs give I64 output. Start, limit and
  // delta may be any one-element tensor, including shapes [1] and [1, 1].
  const std::vector<Case> cases = {
      {I({1}, {}), I({10}, {}), I({3}, {}), ir::DType::I64, {1, 4, 7}},
      {I({10}, {}), I({4}, {}), I({-3}, {}), ir::DType::I64, {10, 7}},
      {I({5}, {}), I({1}, {}), I({1}, {}), ir::DType::I64, {}},
      {F({0}, {}), F({1}, {}), F({0.25f}, {}), ir::DType::F32, {0, 0.25, 0.5, 0.75}},
      {HostTensor::f64({1}, {}), HostTensor::f64({2}, {}), HostTensor::f64({0.5}, {}), ir::DType::F64, {1, 1.5}},
      {HostTensor::f64({0}, {}), HostTensor::f64({0.3}, {}), HostTensor::f64({0.1}, {}), ir::DType::F64, {0, 0.1, 0.2}},
      {HostTensor::i32({-2}, {}), HostTensor::i32({2}, {}), HostTensor::i32({2}, {}), ir::DType::I64, {-2, 0}},
      // the start's type decides; the others are read as numbers of that rule
      {I({0}, {1}), F({3.5f}, {}), F({1.9f}, {1, 1}), ir::DType::I64, {0, 1, 2}},
      {F({0}, {}), I({2}, {}), I({1}, {}), ir::DType::F32, {0, 1}},
      // counts computed exactly near the ends of the 64-bit range
      {I({I64_MAX - 1}, {}), I({I64_MAX}, {}), I({10}, {}), ir::DType::I64, {double(I64_MAX - 1)}},
      {I({I64_MIN}, {}), I({I64_MAX}, {}), I({I64_MAX}, {}), ir::DType::I64,
       {double(I64_MIN), -1.0, double(I64_MAX - 1)}},
      // an infinite step leaves the start alone, never a runaway loop
      {F({0}, {}), F({1}, {}), F({std::numeric_limits<float>::infinity()}, {}), ir::DType::F32, {}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    expect_tensor(run1(node("Range"), {&c.start, &c.limit, &c.delta}), c.dtype, {c.want.size()}, c.want);
  }
}

TEST(RangeOp, Errors) {
  const HostTensor i0 = I({0}, {}), i1 = I({1}, {}), f0 = F({0}, {}), f1 = F({1}, {});
  const HostTensor pair = Iv({1, 2});
  const HostTensor inf = F({std::numeric_limits<float>::infinity()}, {});
  const HostTensor tiny = HostTensor::f64({1e-300}, {});
  const HostTensor imin = I({I64_MIN}, {}), imax = I({I64_MAX}, {});
  const HostTensor half = F({0.5f}, {});
  // A zero delta is rejected for both integer and float inputs. So is a delta of 0.5 under an
  // integer start, because it truncates to 0.
  expect_error_message([&] { run1(node("Range"), {&i0, &i1, &i0}); }, Kind::Shape, "range delta 0");
  expect_error_message([&] { run1(node("Range"), {&f0, &f1, &f0}); }, Kind::Shape, "range delta 0");
  // an integer rule truncates a fractional delta to 0
  expect_error_message([&] { run1(node("Range"), {&i0, &i1, &half}); }, Kind::Shape, "range delta 0");
  expect_error_message([&] { run1(node("Range"), {&pair, &i1, &i1}); }, Kind::Shape,
                       "expected a scalar, got shape [2]");
  // NaN or infinite bounds and steps have no finite length
  const HostTensor nan = F({std::numeric_limits<float>::quiet_NaN()}, {});
  expect_error_message([&] { run1(node("Range"), {&f0, &inf, &f1}); }, Kind::Shape,
                       "range from 0 to inf by 1 has no finite length");
  expect_error_message([&] { run1(node("Range"), {&f0, &f1, &nan}); }, Kind::Shape,
                       "range from 0 to 1 by nan has no finite length");
  expect_error_message([&] { run1(node("Range"), {&nan, &f1, &f1}); }, Kind::Shape,
                       "range from nan to 1 by 1 has no finite length");
  // sizes no memory can hold are refused, not attempted
  expect_error_message([&] { run1(node("Range"), {&f0, &f1, &tiny}); }, Kind::Shape,
                       "range count 18446744073709551615 is too large");
  expect_error_message([&] { run1(node("Range"), {&imin, &imax, &i1}); }, Kind::Shape,
                       "range count 18446744073709551615 is too large");
  // 2^46 i64 values is a valid count but is refused at allocation, with a different message from
  // the too-large-count error.
  const HostTensor big = I({std::int64_t{1} << 46}, {});
  expect_error_message([&] { run1(node("Range"), {&i0, &big, &i1}); }, Kind::Shape,
                       "range: output too large to allocate");
}

TEST(ConstantOfShapeOp, Fill) {
  // A negative dimension in the shape input becomes 0 here, so [2, -1] gives an empty [2, 0].
  // Expand, by contrast, rejects negative targets. With no value attribute, the fill is f32 zero.
  const HostTensor shape = Iv({2, -1});
  expect_tensor(run1(node("ConstantOfShape"), {&shape}), ir::DType::F32, {2, 0}, {});
  const HostTensor three = Iv({3});
  ir::Node n = node("ConstantOfShape");
  // The fill value and dtype come from the first element of the one-element "value" tensor.
  n.attrs["value"] = ir::Attr::of_tensor(std::make_shared<HostTensor>(I({7}, {1})));
  expect_tensor(run1(n, {&three}), ir::DType::I64, {3}, {7, 7, 7});
  const HostTensor none = I({}, {0});
  // An empty shape vector gives a scalar holding one fill value.
  expect_tensor(run1(node("ConstantOfShape"), {&none}), ir::DType::F32, {}, {0});
  // a non-tensor "value" falls back to f32 zeros
  ir::Node f = node("ConstantOfShape");
  f.attrs["value"] = ir::Attr::of_float(3.0f);
  expect_tensor(run1(f, {&three}), ir::DType::F32, {3}, {0, 0, 0});
  ir::Node b = node("ConstantOfShape");
  b.attrs["value"] = ir::Attr::of_tensor(std::make_shared<HostTensor>(HostTensor::boolean({true}, {})));
  const HostTensor fshape = F({2.9f}, {1});
  // The shape input 2.9 is truncated to 2, and a Bool fill keeps the Bool dtype.
  expect_tensor(run1(b, {&fshape}), ir::DType::Bool, {2}, {1, 1});
}

TEST(ConstantOfShapeOp, Errors) {
  const HostTensor three = Iv({3});
  ir::Node n = node("ConstantOfShape");
  // A value tensor with no elements has nothing to fill with, so it is a Model error rather than a
  // Shape error.
  n.attrs["value"] = ir::Attr::of_tensor(std::make_shared<HostTensor>(F({}, {0})));
  expect_error_message([&] { run1(n, {&three}); }, Kind::Model, "ConstantOfShape value is empty");
  // 2^40 × 2^40 = 2^80 elements does not fit in 64 bits, so the element count itself is refused.
  // The single dimensions 2^46 and 2^62 fit in the count but are refused at allocation.
  const HostTensor overflow = Iv({std::int64_t{1} << 40, std::int64_t{1} << 40});
  expect_error_message([&] { run1(node("ConstantOfShape"), {&overflow}); }, Kind::Shape,
                       "shape [1099511627776, 1099511627776] has too many elements");
  const HostTensor huge = Iv({std::int64_t{1} << 46});
  expect_error_message([&] { run1(node("ConstantOfShape"), {&huge}); }, Kind::Shape,
                       "ConstantOfShape(n): output too large to allocate");
  const HostTensor beyond = Iv({std::int64_t{1} << 62});
  expect_error_message([&] { run1(node("ConstantOfShape"), {&beyond}); }, Kind::Shape,
                       "ConstantOfShape(n): output too large to allocate");
}

TEST(ExpandOp, Broadcasts) {
  const HostTensor x = F({1, 2, 3}, {3, 1});
  const HostTensor target = Iv({2, 1, 4});
  // [3, 1] broadcast against [2, 1, 4] gives [2, 3, 4]: each input value is repeated 4 times
  // across the last axis, and the whole block twice.
  const HostTensor out = run1(node("Expand"), {&x, &target});
  EXPECT_EQ(out.shape, (Shape{2, 3, 4}));
  EXPECT_EQ(values(out), (std::vector<double>{1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3,
                                              1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3}));
  // a target of 1 keeps the data's dimension
  const HostTensor v = Iv({5, 6, 7});
  const HostTensor one = Iv({1});
  // Target [1] broadcasts with [3] to [3]. Target [0, 3] gives an empty result even though the
  // data is not empty.
  expect_tensor(run1(node("Expand"), {&v, &one}), ir::DType::I64, {3}, {5, 6, 7});
  const HostTensor zero = Iv({0, 3});
  expect_tensor(run1(node("Expand"), {&v, &zero}), ir::DType::I64, {0, 3}, {});
}

TEST(ExpandOp, Errors) {
  const HostTensor v = F({1, 2, 3}, {3});
  const HostTensor s = F({1}, {1});
  const HostTensor two = Iv({2});
  const HostTensor neg = Iv({-1, 3});
  // A length-3 axis cannot broadcast to 2. Unlike ConstantOfShape, a negative target dimension is
  // an error.
  expect_error_message([&] { run1(node("Expand"), {&v, &two}); }, Kind::Shape, "cannot broadcast [3] with [2]");
  expect_error_message([&] { run1(node("Expand"), {&s, &neg}); }, Kind::Shape,
                       "expand target [-1, 3] has a negative dimension");
  // The same element-count overflow check and allocation refusal apply as for ConstantOfShape.
  const HostTensor overflow = Iv({std::int64_t{1} << 40, std::int64_t{1} << 40});
  expect_error_message([&] { run1(node("Expand"), {&s, &overflow}); }, Kind::Shape,
                       "shape [1099511627776, 1099511627776] has too many elements");
  const HostTensor huge = Iv({std::int64_t{1} << 46});
  expect_error_message([&] { run1(node("Expand"), {&s, &huge}); }, Kind::Shape,
                       "Expand(n): output too large to allocate");
}

TEST(CastOp, Types) {
  const HostTensor x = F({1.9f, -1.9f}, {2});
  struct Case {
    std::optional<std::int64_t> to;
    ir::DType dtype;
    std::vector<double> want;
  };
  // Integer codes in "to" map to dtypes; without "to", the f32 input is returned unchanged.
  // Conversion to I64 truncates toward zero, giving 1 and -1. Conversion to Bool maps any nonzero
  // value to true.
  const std::vector<Case> cases = {
      {7, ir::DType::I64, {1, -1}},
      {std::nullopt, ir::DType::F32, {1.9f, -1.9f}},
      {11, ir::DType::F64, {1.9f, -1.9f}},
      {9, ir::DType::Bool, {1, 1}},
      {2, ir::DType::U8, {1, 0}},  // saturated to the u8 range
      // f16 is held as f32, rounded to the nearest f16 value.
      {10, ir::DType::F32, {1.900390625, -1.900390625}},
  };
  for (const Case& c : cases) {
    ir::Node n = node("Cast");
    if (c.to) n.set_attr_i("to", *c.to);
    expect_tensor(run1(n, {&x}), c.dtype, {2}, c.want);
  }
  // (1 << 32) + 1 becomes 1 if cut to 32 bits, so this row also checks that the code is compared
  // at its full width.
  for (std::int64_t bad : {std::int64_t{99}, std::int64_t{-1}, (std::int64_t{1} << 32) + 1}) {
    ir::Node n = node("Cast");
    n.set_attr_i("to", bad);
    expect_error_message([&] { run1(n, {&x}); }, Kind::Unsupported, fmt::format("tensor element type {}", bad));
  }
}

TEST(WhereOp, TypesAndBroadcast) {
  const HostTensor c = HostTensor::boolean({true, false}, {2});
  const HostTensor xf = F({1, 2}, {2});
  const HostTensor yi = Iv({10, 20});
  // Mixing f32 with i64 gives F32. i64 with i64 stays I64. i32 with u8 gives I64. f64 with f32
  // gives F32.
  expect_tensor(run1(node("Where"), {&c, &xf, &yi}), ir::DType::F32, {2}, {1, 20});

  const HostTensor xi = Iv({1, 2});
  expect_tensor(run1(node("Where"), {&c, &xi, &yi}), ir::DType::I64, {2}, {1, 20});
  const HostTensor x32 = HostTensor::i32({1, 2}, {2});
  // A u8 tensor is built straight from a Data holding a uint8 vector, since no named factory for
  // u8 is used here.
  const HostTensor yu8 = HostTensor(host::tensor::Data(std::vector<std::uint8_t>{200, 201}), {2});
  expect_tensor(run1(node("Where"), {&c, &x32, &yu8}), ir::DType::I64, {2}, {1, 201});
  const HostTensor x64 = HostTensor::f64({0.5, 1.5}, {2});
  const HostTensor y32 = F({-1, -2}, {2});
  expect_tensor(run1(node("Where"), {&c, &x64, &y32}), ir::DType::F32, {2}, {0.5, -2});

  // condition [2, 1], X [3], Y scalar; a float condition is true when nonzero
  const HostTensor cc = F({0, 0.5f}, {2, 1});
  const HostTensor x3 = F({1, 2, 3}, {3});
  const HostTensor y0 = F({9}, {});
  expect_tensor(run1(node("Where"), {&cc, &x3, &y0}), ir::DType::F32, {2, 3}, {9, 9, 9, 1, 2, 3});

  const HostTensor c3 = HostTensor::boolean({true, false, true}, {3});
  // All three inputs must broadcast together, so a mismatch between the condition and X, or
  // between X and Y, is rejected.
  expect_error_message([&] { run1(node("Where"), {&c, &x3, &y0}); }, Kind::Shape, "cannot broadcast [2] with [3]");
  expect_error_message([&] { run1(node("Where"), {&c3, &x3, &yi}); }, Kind::Shape, "cannot broadcast [3] with [2]");
}

TEST(ConstantIdentityOps, Copies) {
  ir::Node n = node("Constant");
  // Constant copies its "value" tensor and needs no inputs.
  n.attrs["value"] = ir::Attr::of_tensor(std::make_shared<HostTensor>(Iv({4, 5})));
  expect_tensor(run1(n, {}), ir::DType::I64, {2}, {4, 5});
  ir::Node f = node("Constant");
  // Only a tensor-valued "value" is accepted. A value_float attribute, or a float stored under
  // "value", is a Model error.
  f.attrs["value_float"] = ir::Attr::of_float(1.0f);
  expect_error_message([&] { run1(f, {}); }, Kind::Model, "Constant(n): Constant without a tensor value");
  ir::Node g = node("Constant");
  g.attrs["value"] = ir::Attr::of_float(1.0f);
  expect_error_message([&] { run1(g, {}); }, Kind::Model, "Constant(n): Constant without a tensor value");

  const HostTensor x = HostTensor::boolean({true, false}, {1, 2});
  // Identity returns a copy with the same dtype and shape.
  expect_tensor(run1(node("Identity"), {&x}), ir::DType::Bool, {1, 2}, {1, 0});
}

TEST(ShapeFamily, MissingInputsAndUnknownOps) {
  const HostTensor x = iota_f({2, 3});
  struct Case {
    std::string op;
    std::vector<const HostTensor*> in;
    std::size_t pos;
  };
  // pos is the index of the first required input that is absent or null. For Slice it is starts or
  // ends, for Range the limit, for Where the Y input, and for Reshape the shape or the data.
  const std::vector<Case> cases = {
      {"Shape", {}, 0},
      {"Reshape", {&x}, 1},
      {"Reshape", {nullptr, &x}, 0},
      {"Unsqueeze", {}, 0},
      {"Squeeze", {nullptr}, 0},
      {"Transpose", {}, 0},
      {"Slice", {&x, &x}, 2},
      {"Gather", {&x}, 1},
      {"Split", {}, 0},
      {"Range", {&x, nullptr, &x}, 1},
      {"ConstantOfShape", {}, 0},
      {"Expand", {&x, nullptr}, 1},
      {"Cast", {}, 0},
      {"Where", {&x, &x}, 2},
      {"Identity", {nullptr}, 0},
  };
  for (const Case& c : cases)
    expect_error_message([&] { run(node(c.op), c.in); }, Kind::Model,
                         fmt::format("{}(n): missing input {}", c.op, c.pos));
  // Ops outside the shape family are Unsupported. Op names are case-sensitive, so "shape" does not
  // match Shape.
  expect_error_message([&] { run(node("Add"), {&x, &x}); }, Kind::Unsupported, "host shape op Add");
  expect_error_message([&] { run(node("shape"), {&x}); }, Kind::Unsupported, "host shape op shape");
}

TEST(SliceOp, InputsAsIntegers) {
  const HostTensor x = iota_f({3, 4});
  // Starts, ends, axes and steps all come in as tensors and are read as integers, so start 1.7
  // becomes 1.
  const HostTensor starts = F({1.7f}, {1});
  const HostTensor ends = Iv({I64_MAX});
  const HostTensor axes = Iv({-1});
  const HostTensor steps = Iv({2});
  // On axis -1, from 1 by step 2, the slice keeps columns 1 and 3 of every row.
  expect_tensor(run1(node("Slice"), {&x, &starts, &ends, &axes, &steps}), ir::DType::F32, {3, 2},
                {1, 3, 5, 7, 9, 11});
  // Without axes, the single entry applies to axis 0, giving rows 1 and 2. A null axes input with
  // step 2 keeps only row 1.
  expect_tensor(run1(node("Slice"), {&x, &starts, &ends}), ir::DType::F32, {2, 4}, {4, 5, 6, 7, 8, 9, 10, 11});
  expect_tensor(run1(node("Slice"), {&x, &starts, &ends, nullptr, &steps}), ir::DType::F32, {1, 4}, {4, 5, 6, 7});
  const HostTensor zero = Iv({0});
  // A zero step coming from an input tensor fails the same way as one given directly to
  // slice_plan.
  expect_error_message([&] { run1(node("Slice"), {&x, &starts, &ends, nullptr, &zero}); }, Kind::Shape, "slice step 0");
}

TEST(ShapeHelpers, DirectCalls) {
  const HostTensor a = iota_f({2, 2});
  const HostTensor b = I({7, 8}, {2, 1});
  const HostTensor* list[] = {&a, &b};
  // The direct concat takes a span of tensor pointers. The i64 column is converted to f32, the
  // first input's dtype. An empty span is refused.
  expect_tensor(host::eval_shape::concat(list, 1), ir::DType::F32, {2, 3}, {0, 1, 7, 2, 3, 8});
  expect_error_message([] { host::eval_shape::concat({}, 0); }, Kind::Shape, "concat of no inputs");

  const std::vector<std::uint64_t> sizes{1, 1};
  // The direct split takes unsigned sizes. The second part of [2, 2] on axis 1 is column 1,
  // holding 1 and 3.
  const auto parts = host::eval_shape::split(a, 1, sizes);
  ASSERT_EQ(parts.size(), 2u);
  expect_tensor(parts[1], ir::DType::F32, {2, 1}, {1, 3});

  const HostTensor c = HostTensor::boolean({false}, {});
  const HostTensor inf = F({-std::numeric_limits<float>::infinity()}, {});
  // A false scalar condition broadcasts over the [2, 2] X, so every element is taken from the
  // scalar Y, -inf.
  expect_tensor(host::eval_shape::where_(c, a, inf), ir::DType::F32, {2, 2},
                {-INFINITY, -INFINITY, -INFINITY, -INFINITY});

  ir::Node n = node("Unsqueeze");
  n.attrs["axes"] = ir::Attr::of_int(1);
  // A single-int "axes" attribute is read as a one-element axes list when no axes input is given.
  EXPECT_EQ(host::eval_shape::axes_of(n, {}), (std::vector<std::int64_t>{1}));
}

}  // namespace
