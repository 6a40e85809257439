/*
 * Tests the host index and shape operators (Pad, Flatten, TopK, CumSum, GatherElements,
 * ScatterElements and ScatterND), along with the shared index() normaliser and the dispatcher's
 * handling of unknown ops. Nodes come from node(), which names four inputs and two outputs so
 * TopK's values and indices fit, and take optional attributes. run returns every output, run1
 * insists on exactly one, and error_of returns the thrown Error whose text each error table
 * compares. expect_tensor compares dtype, shape, the stored variant alternative and the serialised
 * bytes, so NaN matches NaN and a value held in the wrong storage type fails. Most tests are
 * tables of cases run in a loop, and the error tables also fix which check fires first.
 */
#include "host/eval_index.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error.h"
#include "errors.h"

namespace quorvel::host::eval_index {
namespace {

using quorvel::testing::expect_error;
using error::Error;
using tensor::Bool8;
using tensor::HostTensor;
using tensor::Shape;

// Type limits for the overflow, wrap-around and out-of-range index cases.
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int32_t kI32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kI32Min = std::numeric_limits<std::int32_t>::min();

using Attrs = std::vector<std::pair<std::string, ir::Attr>>;

// Attributes are assigned in order onto the node's map, so a repeated key keeps its last value.
ir::Node node(std::string_view op, const Attrs& attrs = {}) {
  ir::Node n = ir::Node::make(op, "n", {"a", "b", "c", "d"}, {"y", "i"});
  for (const auto& [k, v] : attrs) n.attrs[k] = v;
  return n;
}

// Thin wrapper so multi-output ops such as TopK and error_of share one entry point into eval.
Outputs run(const ir::Node& n, const std::vector<const HostTensor*>& ins) { return eval(n, ins); }

HostTensor run1(const ir::Node& n, const std::vector<const HostTensor*>& ins) {
  Outputs out = run(n, ins);
  EXPECT_EQ(out.size(), 1u) << n.text();
  return out.at(0);
}

Error error_of(const ir::Node& n, const std::vector<const HostTensor*>& ins) {
  return quorvel::testing::error_of([&] { run(n, ins); }, n.text());
}

// Dtype and shape are checked separately so a failure names which of them differs.
void expect_tensor(const HostTensor& got, const HostTensor& want, const std::string& what) {
  EXPECT_EQ(got.dtype(), want.dtype()) << what;
  EXPECT_EQ(got.shape, want.shape) << what;
  // Bit patterns, so that NaN matches NaN.
  EXPECT_TRUE(got.data.index() == want.data.index() && got.to_bytes(got.dtype()) == want.to_bytes(want.dtype()))
      << what << ": got " << got.brief() << ", want " << want.brief();
}

// The size is read before the move, since the order in which the factory's arguments are evaluated
// is unspecified and a moved-from vector may be empty.
HostTensor i64v(std::vector<std::int64_t> v) {
  const std::size_t n = v.size();
  return HostTensor::i64(std::move(v), {n});
}

// ---- Pad ----

TEST(Pad, Table) {
  // Pads list every axis's begin amount, then every axis's end amount: for x2x2, {1, 0, 0, 1} adds
  // one row before and one column after.
  const HostTensor x123 = HostTensor::f32({1, 2, 3}, {3});
  const HostTensor x12 = HostTensor::i32({1, 2}, {2});
  const HostTensor x2x2 = HostTensor::i64({1, 2, 3, 4}, {2, 2});
  const HostTensor x1x3 = HostTensor::f64({1, 2, 3}, {1, 3});
  const HostTensor two = HostTensor::i64({0, 1}, {2});
  const HostTensor bools = HostTensor::boolean({false}, {1});
  const HostTensor empty = HostTensor::f32({}, {0});
  const HostTensor nine = HostTensor::scalar_f32(9);
  const HostTensor c29 = HostTensor::scalar_f32(2.9f);
  const HostTensor half = HostTensor::f32({0.5f, 7.0f}, {2});
  const HostTensor no_value = HostTensor::f32({}, {0});
  struct Case {
    const char* name;
    const HostTensor* x;
    std::vector<std::int64_t> pads;
    // The constant pointer is left null for cases where the third input is absent, in which case
    // padding fills with zero.
    const char* mode;  // nullptr: attribute absent
    const HostTensor* constant;
    HostTensor want;
  };
  // Reflect mirrors without repeating the edge: {2, 1} on [1, 2, 3] gives 3, 2, then the data,
  // then 2. Negative pads crop instead of extend. Wrap is accepted only when no axis actually
  // grows. The constant is converted to the data type through its first element only: 2.9
  // truncates to 2 for i64, and 0.5 reads as true for bool. An axis of length 1 may use reflect as
  // long as that axis is not padded, and an empty constant is fine when only cropping.
  const std::vector<Case> cases = {
      {"constant", &x123, {2, 1}, nullptr, nullptr, HostTensor::f32({0, 0, 1, 2, 3, 0}, {6})},
      {"constant named", &x123, {2, 1}, "constant", nullptr, HostTensor::f32({0, 0, 1, 2, 3, 0}, {6})},
      {"edge", &x123, {2, 1}, "edge", nullptr, HostTensor::f32({1, 1, 1, 2, 3, 3}, {6})},
      {"reflect", &x123, {2, 1}, "reflect", nullptr, HostTensor::f32({3, 2, 1, 2, 3, 2}, {6})},
      {"reflect period 2", &x12, {3, 0}, "reflect", nullptr, HostTensor::i32({2, 1, 2, 1, 2}, {5})},
      // Hand-traced: period 4 over [1, 2, 3], folding back and forth.
      {"reflect beyond dim", &x123, {5, 5}, "reflect", nullptr,
       HostTensor::f32({2, 1, 2, 3, 2, 1, 2, 3, 2, 1, 2, 3, 2}, {13})},
      {"negative before", &x123, {-1, 0}, nullptr, nullptr, HostTensor::f32({2, 3}, {2})},
      {"negative both", &x123, {-1, -1}, "reflect", nullptr, HostTensor::f32({2}, {1})},
      {"to zero", &x123, {-3, 0}, nullptr, nullptr, HostTensor::f32({}, {0})},
      {"wrap unpadded", &x123, {0, 0}, "wrap", nullptr, HostTensor::f32({1, 2, 3}, {3})},
      {"wrap cropped", &x123, {0, -2}, "wrap", nullptr, HostTensor::f32({1}, {1})},
      {"2-D constant value", &x2x2, {1, 0, 0, 1}, nullptr, &nine,
       HostTensor::i64({9, 9, 9, 1, 2, 9, 3, 4, 9}, {3, 3})},
      {"2-D edge", &x2x2, {0, 1, 1, 0}, "edge", nullptr, HostTensor::i64({1, 1, 2, 3, 3, 4, 3, 3, 4}, {3, 3})},
      {"i64 with f32 2.9", &two, {1, 1}, nullptr, &c29, HostTensor::i64({2, 0, 1, 2}, {4})},
      {"first constant element", &x123, {1, 0}, nullptr, &half, HostTensor::f32({0.5f, 1, 2, 3}, {4})},
      {"bool constant", &bools, {1, 1}, nullptr, &half, HostTensor::boolean({true, false, true}, {3})},
      {"reflect short unpadded axis", &x1x3, {0, 1, 0, 1}, "reflect", nullptr,
       HostTensor::f64({2, 1, 2, 3, 2}, {1, 5})},
      {"constant on empty axis", &empty, {1, 1}, nullptr, nullptr, HostTensor::f32({0, 0}, {2})},
      {"empty constant not needed", &x123, {-1, 0}, nullptr, &no_value, HostTensor::f32({2, 3}, {2})},
      // pads that would overflow a signed 64-bit subtraction: out dim
      // 2 - 2^63 + 2^63 - 1 = 1, source coordinate 2^63.
      {"extreme pads constant", &x12, {kI64Min, kI64Max}, nullptr, nullptr, HostTensor::i32({0}, {1})},
      {"extreme pads edge", &x12, {kI64Min, kI64Max}, "edge", nullptr, HostTensor::i32({2}, {1})},
      {"extreme pads reflect", &x12, {kI64Min, kI64Max}, "reflect", nullptr, HostTensor::i32({1}, {1})},
  };
  // The extreme pads net to one output element: constant gives the fill 0, edge clamps to the last
  // element 2, and reflect lands on 1.
  for (const Case& c : cases) {
    ir::Node n = node("Pad");
    if (c.mode) n.attrs["mode"] = ir::Attr::of_str(c.mode);
    const HostTensor pads = i64v(c.pads);
    expect_tensor(run1(n, {c.x, &pads, c.constant}), c.want, c.name);
    // The same inputs also go straight to pad(), so the dispatcher and the direct entry must
    // agree.
    expect_tensor(pad(n, std::vector<const HostTensor*>{c.x, &pads, c.constant}), c.want, c.name);
  }
}

// A rank-0 tensor takes an empty pads tensor and comes back unchanged.
TEST(Pad, ScalarAndFloatPads) {
  const HostTensor s = HostTensor::scalar_f32(4);
  const HostTensor none = HostTensor::i64({}, {0});
  expect_tensor(run1(node("Pad"), {&s, &none}), s, "rank 0");
  // Pad amounts of any element type are read as integers (truncated).
  const HostTensor x = HostTensor::f32({1, 2}, {2});
  // 1.9 truncates to a begin pad of 1 and the end pad stays 0, giving {0, 1, 2}.
  const HostTensor fp = HostTensor::f32({1.9f, 0.0f}, {2});
  expect_tensor(run1(node("Pad"), {&x, &fp}), HostTensor::f32({0, 1, 2}, {3}), "float pads");
}

// Errors in check order: data, then pads presence; yet a fourth axes input is rejected even while
// pads is missing, so that check comes before the pads lookup.
TEST(Pad, Errors) {
  const HostTensor x = HostTensor::f32({1, 2, 3}, {3});
  const HostTensor one = HostTensor::f32({1}, {1});
  const HostTensor empty = HostTensor::f32({}, {0});
  const HostTensor p21 = i64v({2, 1});
  const HostTensor p3 = i64v({1, 1, 1});
  const HostTensor pm4 = i64v({-4, 0});
  const HostTensor p10 = i64v({1, 0});
  const HostTensor pmax = i64v({kI64Max, kI64Max});
  const HostTensor p62 = i64v({std::int64_t{1} << 62, 0});
  const HostTensor axes = i64v({0});
  const HostTensor no_value = HostTensor::f32({}, {0});
  struct Case {
    const char* name;
    std::vector<const HostTensor*> ins;
    const char* mode;
    std::string text;
  };
  // Pads must hold two values per axis, and 3 - 4 = -1 is rejected. 3 + 2 x kI64Max exceeds i64 as
  // a dimension, while (2^62 + 1) f32 elements fit as a count but not as a byte size. Wrap with
  // real padding, edge on an empty axis and reflect on a one-element axis share one unsupported
  // text. An empty constant fails once padding needs it.
  const std::vector<Case> cases = {
      {"missing data", {}, nullptr, "model: Pad(n): missing input 0"},
      {"missing pads", {&x}, nullptr, "model: Pad(n): missing input 1"},
      {"axes before pads", {&x, nullptr, nullptr, &axes}, nullptr, "unsupported: Pad axes input"},
      {"pads count", {&x, &p3}, nullptr, "shape: Pad pads rank"},
      {"negative dimension", {&x, &pm4}, nullptr, "shape: Pad negative dimension"},
      {"dimension beyond i64", {&x, &pmax}, nullptr, "shape: Pad output dimension too large"},
      {"byte size overflow", {&one, &p62}, nullptr, "shape: Pad output [4611686018427387905] is too large"},
      {"unknown mode padded", {&x, &p21}, "wrap", "unsupported: Pad mode or empty dimension"},
      {"edge on empty axis", {&empty, &p10}, "edge", "unsupported: Pad mode or empty dimension"},
      {"reflect on one element", {&one, &p10}, "reflect", "unsupported: Pad mode or empty dimension"},
      {"empty constant needed", {&x, &p10, &no_value}, nullptr, "shape: Pad constant value holds no element"},
  };
  for (const Case& c : cases) {
    ir::Node n = node("Pad");
    if (c.mode) n.attrs["mode"] = ir::Attr::of_str(c.mode);
    EXPECT_EQ(error_of(n, c.ins).text(), c.text) << c.name;
  }
}

// ---- Flatten ----

TEST(Flatten, Axes) {
  // Values 0..23 so that any reordering shows; Flatten must keep the data in row-major order.
  std::vector<float> v(24);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i);
  const HostTensor x = HostTensor::f32(v, {2, 3, 4});
  struct Case {
    std::optional<std::int64_t> axis;
    Shape want;
  };
  // The result shape is [product of dims before axis, product from axis on]: the default axis 1
  // gives [2, 12], axis 3 (equal to the rank) gives [24, 1], and negative axes count from the end.
  const std::vector<Case> cases = {
      {std::nullopt, {2, 12}}, {0, {1, 24}}, {2, {6, 4}}, {3, {24, 1}}, {-1, {6, 4}}, {-3, {1, 24}},
  };
  for (const Case& c : cases) {
    ir::Node n = node("Flatten");
    if (c.axis) n.attrs["axis"] = ir::Attr::of_int(*c.axis);
    expect_tensor(run1(n, {&x}), HostTensor::f32(v, c.want), fmt::format("axis {}", c.axis.value_or(1)));
  }
  // A scalar flattens to [1, 1] with axis 0.
  const HostTensor s = HostTensor::const_i64(7);
  expect_tensor(run1(node("Flatten", {{"axis", ir::Attr::of_int(0)}}), {&s}), HostTensor::i64({7}, {1, 1}),
                "scalar");
  // Valid axes for rank 3 run from -3 to 3, so 4 and -4 are the first rejected values on each
  // side.
  for (std::int64_t bad : {4, -4}) {
    EXPECT_EQ(error_of(node("Flatten", {{"axis", ir::Attr::of_int(bad)}}), {&x}).text(), "shape: Flatten axis");
  }
}

// ---- TopK ----

TEST(TopK, Table) {
  // The value 3 appears at indices 0 and 2, which tests that ties keep the lower index first.
  const HostTensor x = HostTensor::f32({3, 1, 3, 2}, {4});
  const std::int64_t big = std::int64_t{1} << 53;
  // Values just above 2^53 differ by 1, so the order is only right if i64 values are compared
  // without converting to double.
  const HostTensor wide = HostTensor::i64({big + 1, big, big + 2, big + 1}, {4});
  const HostTensor m = HostTensor::i32({1, 5, 4, 2, 3, 3}, {3, 2});
  const HostTensor flags = HostTensor::boolean({false, true, true}, {3});
  const float kNaN = std::nanf("");
  const HostTensor nan = HostTensor::f32({1, kNaN, 2, kNaN}, {4});
  struct Case {
    const char* name;
    const HostTensor* x;
    std::int64_t k;
    Attrs attrs;
    HostTensor values;
    HostTensor indices;
  };
  // Smallest sorts ascending; sorted=0 still yields sorted output. k 0 gives empty values and i64
  // indices. On m (3 x 2) with axis 0, column 0 {1, 4, 3} gives 4, 3 at rows 1, 2 and column 1 {5,
  // 2, 3} gives 5, 3 at rows 0, 2, interleaved as {4, 5, 3, 3}. Without an axis attribute the last
  // axis is used, and true ranks above false.
  const std::vector<Case> cases = {
      {"largest", &x, 2, {}, HostTensor::f32({3, 3}, {2}), i64v({0, 2})},
      {"smallest", &x, 2, {{"largest", ir::Attr::of_int(0)}}, HostTensor::f32({1, 2}, {2}), i64v({1, 3})},
      {"whole axis", &x, 4, {}, HostTensor::f32({3, 3, 2, 1}, {4}), i64v({0, 2, 3, 1})},
      {"whole axis smallest", &x, 4, {{"largest", ir::Attr::of_int(0)}}, HostTensor::f32({1, 2, 3, 3}, {4}),
       i64v({1, 3, 0, 2})},
      {"unsorted attribute ignored", &x, 3, {{"sorted", ir::Attr::of_int(0)}}, HostTensor::f32({3, 3, 2}, {3}),
       i64v({0, 2, 3})},
      {"k 0", &x, 0, {}, HostTensor::f32({}, {0}), HostTensor::i64({}, {0})},
      {"i64 beyond 2^53", &wide, 4, {}, HostTensor::i64({big + 2, big + 1, big + 1, big}, {4}),
       i64v({2, 0, 3, 1})},
      {"axis 0", &m, 2, {{"axis", ir::Attr::of_int(0)}}, HostTensor::i32({4, 5, 3, 3}, {2, 2}),
       HostTensor::i64({1, 0, 2, 2}, {2, 2})},
      {"last axis of matrix", &m, 1, {{"largest", ir::Attr::of_int(0)}}, HostTensor::i32({1, 2, 3}, {3, 1}),
       HostTensor::i64({0, 1, 0}, {3, 1})},
      {"bool", &flags, 2, {}, HostTensor::boolean({true, true}, {2}), i64v({1, 2})},
      // NaN ranks above every number, as in ONNX Runtime; equal NaNs keep
      // their order.
      {"NaN largest", &nan, 3, {}, HostTensor::f32({kNaN, kNaN, 2}, {3}), i64v({1, 3, 2})},
      {"NaN last when smallest", &nan, 4, {{"largest", ir::Attr::of_int(0)}},
       HostTensor::f32({1, 2, kNaN, kNaN}, {4}), i64v({0, 2, 1, 3})},
  };
  // k is passed as a rank-0 i64 tensor; indices always come out as i64 with the values' shape.
  for (const Case& c : cases) {
    const HostTensor k = HostTensor::const_i64(c.k);
    const Outputs out = run(node("TopK", c.attrs), {c.x, &k});
    ASSERT_EQ(out.size(), 2u) << c.name;
    expect_tensor(out[0], c.values, std::string(c.name) + " values");
    expect_tensor(out[1], c.indices, std::string(c.name) + " indices");
  }
}

// k5 has shape {1} yet fails on range rather than on shape, so a one-element rank-1 k is read as a
// scalar and then 5 is checked against the axis length 4.
TEST(TopK, Errors) {
  const HostTensor x = HostTensor::f32({3, 1, 3, 2}, {4});
  const HostTensor scalar = HostTensor::scalar_f32(1);
  const HostTensor kneg = HostTensor::const_i64(-1);
  const HostTensor k5 = HostTensor::i64({5}, {1});
  const HostTensor k1 = HostTensor::const_i64(1);
  const HostTensor k2 = i64v({1, 2});
  struct Case {
    const char* name;
    std::vector<const HostTensor*> ins;
    Attrs attrs;
    std::string text;
  };
  // A rank-0 input rejects axis 0, so TopK needs at least one dimension.
  const std::vector<Case> cases = {
      {"missing k", {&x}, {}, "model: TopK(n): missing input 1"},
      {"negative k", {&x, &kneg}, {}, "shape: TopK k"},
      {"k above dim", {&x, &k5}, {}, "shape: TopK k"},
      {"k not scalar", {&x, &k2}, {}, "shape: expected a scalar, got shape [2]"},
      {"axis out of range", {&x, &k1}, {{"axis", ir::Attr::of_int(1)}}, "shape: axis 1 out of range for rank 1"},
      {"scalar input", {&scalar, &k1}, {{"axis", ir::Attr::of_int(0)}}, "shape: axis 0 out of range for rank 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(node("TopK", c.attrs), c.ins).text(), c.text) << c.name;
}

// ---- CumSum ----

TEST(CumSum, Table) {
  // Overflow inputs: i32 max + 1 wraps to min, then min + min wraps to 0; i64 max + 1 wraps to
  // min.
  const HostTensor x = HostTensor::f32({1, 2, 3}, {3});
  const HostTensor m = HostTensor::i64({1, 2, 3, 4, 5, 6}, {2, 3});
  const HostTensor i32 = HostTensor::i32({kI32Max, 1, kI32Min}, {3});
  const HostTensor i64 = HostTensor::i64({kI64Max, 1}, {2});
  const HostTensor f64 = HostTensor::f64({0.5, 0.25}, {2});
  const HostTensor scalar = HostTensor::scalar_f32(5);
  struct Case {
    const char* name;
    const HostTensor* x;
    std::int64_t axis;
    bool exclusive;
    bool reverse;
    HostTensor want;
  };
  // Exclusive shifts the sum so each element leaves itself out, starting from 0; reverse
  // accumulates from the end. Matrix axis 1, exclusive and reverse on row {4, 5, 6} gives 5 + 6 =
  // 11, 6, 0. A rank-0 tensor accepts axis 0 and acts as one element.
  const std::vector<Case> cases = {
      {"plain", &x, 0, false, false, HostTensor::f32({1, 3, 6}, {3})},
      {"exclusive", &x, 0, true, false, HostTensor::f32({0, 1, 3}, {3})},
      {"reverse", &x, 0, false, true, HostTensor::f32({6, 5, 3}, {3})},
      {"exclusive reverse", &x, -1, true, true, HostTensor::f32({5, 3, 0}, {3})},
      {"matrix axis 0", &m, 0, false, false, HostTensor::i64({1, 2, 3, 5, 7, 9}, {2, 3})},
      {"matrix axis -1", &m, -1, false, false, HostTensor::i64({1, 3, 6, 4, 9, 15}, {2, 3})},
      {"matrix axis 1 exclusive reverse", &m, 1, true, true, HostTensor::i64({5, 3, 0, 11, 6, 0}, {2, 3})},
      {"i32 wraps", &i32, 0, false, false, HostTensor::i32({kI32Max, kI32Min, 0}, {3})},
      {"i64 wraps", &i64, 0, false, false, HostTensor::i64({kI64Max, kI64Min}, {2})},
      {"f64", &f64, 0, false, false, HostTensor::f64({0.5, 0.75}, {2})},
      {"scalar", &scalar, 0, false, false, HostTensor::scalar_f32(5)},
      {"scalar exclusive", &scalar, 0, true, false, HostTensor::scalar_f32(0)},
  };
  for (const Case& c : cases) {
    const HostTensor axis = HostTensor::const_i64(c.axis);
    // Flags are set as int attributes 0 or 1 on every case, so the defaults are never exercised
    // here.
    const ir::Node n = node("CumSum", {{"exclusive", ir::Attr::of_int(c.exclusive)},
                                       {"reverse", ir::Attr::of_int(c.reverse)}});
    expect_tensor(run1(n, {c.x, &axis}), c.want, c.name);
  }
}

// Only the listed numeric types are summed: u8 (built straight from the data variant) and bool are
// rejected.
TEST(CumSum, Errors) {
  const HostTensor x = HostTensor::f32({1, 2, 3}, {3});
  const HostTensor u8(tensor::Data(std::vector<std::uint8_t>{1, 2}), {2});
  const HostTensor b = HostTensor::boolean({true}, {1});
  const HostTensor a0 = HostTensor::const_i64(0);
  const HostTensor a1 = HostTensor::const_i64(1);
  const HostTensor a2 = i64v({0, 0});
  struct Case {
    const char* name;
    std::vector<const HostTensor*> ins;
    std::string text;
  };
  // Like TopK's k, the axis must be a scalar; a two-element axis is rejected on shape.
  const std::vector<Case> cases = {
      {"missing axis", {&x}, "model: CumSum(n): missing input 1"},
      {"axis out of range", {&x, &a1}, "shape: axis 1 out of range for rank 1"},
      {"axis not scalar", {&x, &a2}, "shape: expected a scalar, got shape [2]"},
      {"u8", {&u8, &a0}, "unsupported: CumSum element type"},
      {"bool", {&b, &a0}, "unsupported: CumSum element type"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(node("CumSum"), c.ins).text(), c.text) << c.name;
}

// ---- GatherElements ----

TEST(GatherElements, Table) {
  // The output takes the indices' shape; element (i, j) reads data with the axis coordinate
  // replaced by the index.
  const HostTensor d = HostTensor::i64({1, 2, 3, 4}, {2, 2});
  const HostTensor f = HostTensor::f32({1, 2, 3, 4, 5, 6}, {2, 3});
  const HostTensor s = HostTensor::scalar_f32(8);
  struct Case {
    const char* name;
    const HostTensor* data;
    std::int64_t axis;
    HostTensor indices;
    HostTensor want;
  };
  // Axis 1 on d: row 0 indices {0, 0} give 1, 1; row 1 indices {1, 0} give 4, 3. Negative indices
  // add the axis length, so -1 and -3 on a length-3 row pick 2 and 0. Float indices truncate, so
  // 1.7 and 2.2 read columns 1 and 2. Indices may be smaller than data on any dimension. Scalar
  // data acts as a one-element axis, so -1 maps to 0.
  const std::vector<Case> cases = {
      {"axis 1", &d, 1, HostTensor::i64({0, 0, 1, 0}, {2, 2}), HostTensor::i64({1, 1, 4, 3}, {2, 2})},
      {"axis 0 fewer rows", &d, 0, HostTensor::i64({1, 0}, {1, 2}), HostTensor::i64({3, 2}, {1, 2})},
      {"negative index", &f, -1, HostTensor::i32({-1, -3, 0, -2}, {2, 2}), HostTensor::f32({3, 1, 4, 5}, {2, 2})},
      {"float indices truncate", &f, 1, HostTensor::f32({1.7f, 2.2f}, {1, 2}), HostTensor::f32({2, 3}, {1, 2})},
      {"fewer columns", &f, 1, HostTensor::i64({2, 0}, {2, 1}), HostTensor::f32({3, 4}, {2, 1})},
      {"empty indices", &f, 0, HostTensor::i64({}, {0, 3}), HostTensor::f32({}, {0, 3})},
      {"scalar data", &s, 0, HostTensor::const_i64(-1), HostTensor::scalar_f32(8)},
  };
  for (const Case& c : cases) {
    expect_tensor(run1(node("GatherElements", {{"axis", ir::Attr::of_int(c.axis)}}), {c.data, &c.indices}), c.want,
                  c.name);
  }
}

// Error cases: indices must stay in [-dim, dim), fit inside data on every non-axis dimension,
// match the data's rank, and use an axis within range.
TEST(GatherElements, Errors) {
  const HostTensor d = HostTensor::i64({1, 2, 3, 4}, {2, 2});
  const HostTensor s = HostTensor::scalar_f32(8);
  const HostTensor at_dim = HostTensor::i64({0, 2}, {1, 2});
  const HostTensor below = HostTensor::i64({0, -3}, {1, 2});
  const HostTensor lowest = HostTensor::i64({kI64Min}, {1, 1});
  const HostTensor rows3 = HostTensor::i64({0, 0, 0}, {3, 1});
  const HostTensor rank1 = HostTensor::i64({0, 0}, {2});
  const HostTensor one = HostTensor::const_i64(1);
  // Element (0, 0) is out of range on the axis, element (2, 0) on a non-axis
  // dimension: the first element in row-major order decides.
  const HostTensor first_wins = HostTensor::i64({5, 0, 0}, {3, 1});
  struct Case {
    const char* name;
    std::vector<const HostTensor*> ins;
    std::int64_t axis;
    std::string text;
  };
  // The lowest i64 is rejected as out of bounds. Scalar data accepts only 0 and -1 as an index.
  const std::vector<Case> cases = {
      {"missing indices", {&d}, 0, "model: GatherElements(n): missing input 1"},
      {"index equal to dim", {&d, &at_dim}, 1, "shape: index out of bounds"},
      {"index below -dim", {&d, &below}, 1, "shape: index out of bounds"},
      {"lowest i64 index", {&d, &lowest}, 0, "shape: index out of bounds"},
      {"indices exceed data", {&d, &rows3}, 1, "shape: index shape exceeds data"},
      {"first failing element", {&d, &first_wins}, 1, "shape: index out of bounds"},
      {"rank", {&d, &rank1}, 0, "shape: index rank"},
      {"axis", {&d, &at_dim}, 2, "shape: axis 2 out of range for rank 2"},
      {"scalar index 1", {&s, &one}, 0, "shape: index out of bounds"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(node("GatherElements", {{"axis", ir::Attr::of_int(c.axis)}}), c.ins).text(), c.text)
        << c.name;
  }
}

// ---- ScatterElements and ScatterND ----

TEST(Scatter, Table) {
  // Each case below lists data, indices, updates and attributes, and the expected result is data
  // with the updates written in.
  const HostTensor m = HostTensor::f32({1, 2, 3, 4, 5, 6}, {2, 3});
  const HostTensor v8 = HostTensor::i64({1, 2, 3, 4, 5, 6, 7, 8}, {8});
  // A 4 x 4 x 4 zero cube; slabs 1..32 fill slices 0 and 2, 16 values each, while slices 1 and 3
  // stay zero.
  std::vector<std::int32_t> cube(64, 0);
  const HostTensor d444 = HostTensor::i32(cube, {4, 4, 4});
  std::vector<std::int32_t> slabs(32);
  for (std::size_t i = 0; i < slabs.size(); ++i) slabs[i] = static_cast<std::int32_t>(i + 1);
  std::vector<std::int32_t> cube_want(64, 0);
  for (std::size_t i = 0; i < 16; ++i) {
    cube_want[i] = slabs[i];             // slice 0
    cube_want[32 + i] = slabs[16 + i];  // slice 2
  }
  const HostTensor flags = HostTensor::boolean({false, false, false}, {3});
  struct Case {
    const char* name;
    const char* op;
    const HostTensor* data;
    HostTensor indices;
    HostTensor updates;
    Attrs attrs;
    HostTensor want;
  };
  // ScatterElements with axis 0 and indices {1, 1, 1, 0} writes (1,0)=10, (1,1)=20, (1,0)=30,
  // (0,1)=40, so the later 30 replaces 10. Reduction "none" is accepted. Empty indices need an
  // empty updates count, whatever its shape.
  const std::vector<Case> cases = {
      {"elements axis 1", "ScatterElements", &m, HostTensor::i64({2, 0}, {1, 2}), HostTensor::f32({10, 20}, {1, 2}),
       {{"axis", ir::Attr::of_int(1)}}, HostTensor::f32({20, 2, 10, 4, 5, 6}, {2, 3})},
      {"elements axis 0 last wins", "ScatterElements", &m, HostTensor::i64({1, 1, 1, 0}, {2, 2}),
       HostTensor::f32({10, 20, 30, 40}, {2, 2}), {}, HostTensor::f32({1, 40, 3, 30, 20, 6}, {2, 3})},
      {"elements negative, reduction none", "ScatterElements", &m, HostTensor::i64({-1}, {1, 1}),
       HostTensor::f32({9}, {1, 1}), {{"axis", ir::Attr::of_int(-1)}, {"reduction", ir::Attr::of_str("none")}},
       HostTensor::f32({1, 2, 9, 4, 5, 6}, {2, 3})},
      {"elements empty", "ScatterElements", &m, HostTensor::i64({}, {0, 3}), HostTensor::f32({}, {0}), {},
       HostTensor::f32({1, 2, 3, 4, 5, 6}, {2, 3})},
      {"nd single elements", "ScatterND", &v8, HostTensor::i64({4, 3, 1, 7}, {4, 1}),
       HostTensor::i64({9, 10, 11, 12}, {4}), {}, HostTensor::i64({1, 11, 3, 10, 9, 6, 7, 12}, {8})},
      {"nd slices", "ScatterND", &d444, HostTensor::i64({0, 2}, {2, 1}), HostTensor::i32(slabs, {2, 4, 4}), {},
       HostTensor::i32(cube_want, {4, 4, 4})},
      {"nd repeated", "ScatterND", &v8, HostTensor::i64({1, 1}, {2, 1}), HostTensor::i64({5, 6}, {2}), {},
       HostTensor::i64({1, 6, 3, 4, 5, 6, 7, 8}, {8})},
      {"nd full tuples", "ScatterND", &m, HostTensor::i64({0, 1, 1, -1}, {2, 2}), HostTensor::f32({7, 8}, {2}), {},
       HostTensor::f32({1, 7, 3, 4, 5, 8}, {2, 3})},
      {"nd updates shape not compared", "ScatterND", &m, HostTensor::i64({1}, {1, 1}),
       HostTensor::f32({7, 8, 9}, {3, 1}), {}, HostTensor::f32({1, 2, 3, 7, 8, 9}, {2, 3})},
      {"nd bool", "ScatterND", &flags, HostTensor::i64({-2}, {1}), HostTensor::boolean({true}, {1}), {},
       HostTensor::boolean({false, true, false}, {3})},
      {"nd empty indices", "ScatterND", &v8, HostTensor::i64({}, {0, 1}), HostTensor::i64({}, {0}), {},
       HostTensor::i64({1, 2, 3, 4, 5, 6, 7, 8}, {8})},
  };
  // The result is a new tensor: the input data must be unchanged after each run.
  for (const Case& c : cases) {
    const HostTensor before = *c.data;
    expect_tensor(run1(node(c.op, c.attrs), {c.data, &c.indices, &c.updates}), c.want, c.name);
    expect_tensor(*c.data, before, std::string(c.name) + " leaves the data alone");
  }
}

TEST(Scatter, EmptyDataWithOverflowingSlice) {
  // An empty tensor may have dimensions whose product beyond the first
  // overflows; with no tuples nothing is written.
  const std::size_t huge = std::size_t{1} << 40;
  const HostTensor data = HostTensor::f32({}, {0, huge, huge});
  const HostTensor none = HostTensor::i64({}, {0, 1});
  const HostTensor no_updates = HostTensor::f32({}, {0});
  expect_tensor(run1(node("ScatterND"), {&data, &none, &no_updates}), data, "no tuples");
  // Any tuple fails, because dimension 0 has length zero.
  const HostTensor first = HostTensor::i64({0}, {1, 1});
  EXPECT_EQ(error_of(node("ScatterND"), {&data, &first, &no_updates}).text(), "shape: index out of bounds");
}

// Error cases for both scatter forms, covering inputs, index ranges, reductions and update counts.
TEST(Scatter, Errors) {
  const HostTensor m = HostTensor::f32({1, 2, 3, 4, 5, 6}, {2, 3});
  const HostTensor v8 = HostTensor::i64({1, 2, 3, 4, 5, 6, 7, 8}, {8});
  std::vector<std::int32_t> cube(64, 0);
  const HostTensor d444 = HostTensor::i32(cube, {4, 4, 4});
  const HostTensor i01 = HostTensor::i64({0, 1}, {1, 2});
  const HostTensor i_bad = HostTensor::i64({0, 3}, {1, 2});
  const HostTensor u2 = HostTensor::f32({1, 2}, {1, 2});
  const HostTensor u3 = HostTensor::f32({1, 2, 3}, {3});
  const HostTensor u2_f64 = HostTensor::f64({1, 2}, {1, 2});
  const HostTensor nd_scalar = HostTensor::const_i64(0);
  const HostTensor nd_t2 = HostTensor::i64({0, 0}, {1, 2});
  const HostTensor nd_t0 = HostTensor::i64({}, {3, 0});
  const HostTensor nd_oob = HostTensor::i64({8}, {1, 1});
  const HostTensor nd_slices = HostTensor::i64({0, 2}, {2, 1});
  const HostTensor u16 = HostTensor::i32(std::vector<std::int32_t>(16, 1), {16});
  const HostTensor nd_one = HostTensor::i64({1}, {1, 1});
  const HostTensor upd1 = HostTensor::i64({9}, {1});
  struct Case {
    const char* name;
    const char* op;
    std::vector<const HostTensor*> ins;
    Attrs attrs;
    std::string text;
  };
  // Indices are checked before updates are looked up, so an out-of-range index wins over a missing
  // updates input. Reductions other than none are unsupported. Updates must match the data type as
  // well as the element count. ScatterND indices need rank at least 1 and tuples of length 1 up to
  // the data rank; two 16-element slices need 32 updates, not 16.
  const std::vector<Case> cases = {
      {"elements missing indices", "ScatterElements", {&m}, {}, "model: ScatterElements(n): missing input 1"},
      {"elements missing updates", "ScatterElements", {&m, &i01}, {}, "model: ScatterElements(n): missing input 2"},
      {"index error before missing updates", "ScatterElements", {&m, &i_bad}, {{"axis", ir::Attr::of_int(1)}},
       "shape: index out of bounds"},
      {"elements reduction add", "ScatterElements", {&m, &i01, &u2}, {{"reduction", ir::Attr::of_str("add")}},
       "unsupported: scatter reduction"},
      {"elements update type", "ScatterElements", {&m, &i01, &u2_f64}, {}, "shape: scatter updates"},
      {"elements update count", "ScatterElements", {&m, &i01, &u3}, {}, "shape: scatter updates"},
      {"nd missing indices", "ScatterND", {&v8}, {}, "model: ScatterND(n): missing input 1"},
      {"nd missing updates", "ScatterND", {&v8, &nd_one}, {}, "model: ScatterND(n): missing input 2"},
      {"nd index error before missing updates", "ScatterND", {&v8, &nd_oob}, {}, "shape: index out of bounds"},
      {"nd indices rank 0", "ScatterND", {&v8, &nd_scalar}, {}, "shape: ScatterND indices rank"},
      {"nd tuple above rank", "ScatterND", {&v8, &nd_t2}, {}, "shape: ScatterND tuple rank"},
      {"nd tuple 0", "ScatterND", {&v8, &nd_t0}, {}, "shape: ScatterND tuple rank"},
      {"nd slice count", "ScatterND", {&d444, &nd_slices, &u16}, {}, "shape: scatter updates"},
      {"nd reduction mul", "ScatterND", {&v8, &nd_one, &upd1}, {{"reduction", ir::Attr::of_str("mul")}},
       "unsupported: scatter reduction"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(node(c.op, c.attrs), c.ins).text(), c.text) << c.name;
}

// index(i, dim) accepts [-dim, dim) and maps negatives by adding dim, so -1 on 3 is 2. Anything
// outside, including both i64 extremes, throws a Shape error.
TEST(IndexRule, NormalisesAndChecks) {
  EXPECT_EQ(index(0, 3), 0u);
  EXPECT_EQ(index(2, 3), 2u);
  EXPECT_EQ(index(-1, 3), 2u);
  EXPECT_EQ(index(-3, 3), 0u);
  for (std::int64_t bad : {std::int64_t{3}, std::int64_t{-4}, kI64Min, kI64Max}) {
    SCOPED_TRACE(bad);
    expect_error([&] { index(bad, 3); }, Error::Kind::Shape, "shape: index out of bounds");
  }
}

// An unknown op with real inputs is unsupported, but a null or absent input 0 is reported first,
// even for an unknown op.
TEST(EvalIndex, Dispatch) {
  const HostTensor x = HostTensor::f32({1}, {1});
  EXPECT_EQ(error_of(node("Foo"), {&x}).text(), "unsupported: Foo");
  EXPECT_EQ(error_of(node("Foo"), {nullptr}).text(), "model: Foo(n): missing input 0");
  EXPECT_EQ(error_of(node("GatherElements"), {}).text(), "model: GatherElements(n): missing input 0");
}

}  // namespace
}  // namespace quorvel::host::eval_index
