#include "host/eval_resize.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error.h"
#include "errors.h"

namespace quorvel::host::eval_resize {
namespace {

using quorvel::testing::expect_error;
using error::Error;
using tensor::HostTensor;
using tensor::Shape;

ir::Node resize_node(const std::string& mode, const std::string& transform = "",
                     const std::string& nearest = "") {
  ir::Node n = ir::Node::make("Resize", "rs", {"X", "roi", "scales", "sizes"}, {"Y"});
  n.attrs["mode"] = ir::Attr::of_str(mode);
  if (!transform.empty()) n.attrs["coordinate_transformation_mode"] = ir::Attr::of_str(transform);
  if (!nearest.empty()) n.attrs["nearest_mode"] = ir::Attr::of_str(nearest);
  return n;
}

HostTensor run(const ir::Node& node, const HostTensor& x, const std::optional<HostTensor>& scales,
               const std::optional<HostTensor>& sizes = std::nullopt) {
  const std::vector<const HostTensor*> in = {&x, nullptr, scales ? &*scales : nullptr, sizes ? &*sizes : nullptr};
  Outputs out = eval(node, Inputs(in.data(), in.size()));
  EXPECT_EQ(out.size(), 1u);
  return std::move(out.at(0));
}

HostTensor iota_f32(const Shape& shape) {
  std::size_t n = 1;
  for (auto d : shape) n *= d;
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i);
  return HostTensor::f32(std::move(v), shape);
}

std::vector<float> values(const HostTensor& t) { return t.as_f32().to_vector(); }

// Nearest source indices along one axis of iota data (so values are indices).
// Expected lists from a numpy reference that evaluates the source position in
// float32 per coordinate_transformation_mode and rounds per nearest_mode (run
// once with /usr/bin/python3).
TEST(EvalResize, NearestRoundingAndTransforms) {
  struct Case {
    std::string transform, nearest;
    std::size_t in;
    double scale;
    std::vector<float> want;
  };
  const std::vector<Case> cases = {
      // 2 -> 4, positions -0.25, 0.25, 0.75, 1.25.
      {"half_pixel", "round_prefer_floor", 2, 2.0, {0, 0, 1, 1}},
      {"", "", 2, 2.0, {0, 0, 1, 1}},  // the defaults
      // Downscaling by 2 puts every position at 2i + 0.5.
      {"half_pixel", "round_prefer_floor", 8, 0.5, {0, 2, 4, 6}},
      {"half_pixel", "round_prefer_ceil", 8, 0.5, {1, 3, 5, 7}},
      {"half_pixel", "floor", 8, 0.5, {0, 2, 4, 6}},
      {"half_pixel", "ceil", 8, 0.5, {1, 3, 5, 7}},
      // Scale 1.2 as f32: index 9 maps to 7.4999995, within the tolerance of a half.
      {"asymmetric", "round_prefer_floor", 9, 1.2, {0, 1, 2, 2, 3, 4, 5, 6, 7, 7}},
      {"asymmetric", "round_prefer_ceil", 9, 1.2, {0, 1, 2, 3, 3, 4, 5, 6, 7, 8}},
      {"asymmetric", "floor", 9, 1.2, {0, 0, 1, 2, 3, 4, 5, 5, 6, 7}},
      {"asymmetric", "ceil", 9, 1.2, {0, 1, 2, 3, 4, 5, 5, 6, 7, 8}},
      {"half_pixel", "round_prefer_ceil", 5, 1.6, {0, 0, 1, 2, 2, 3, 4, 4}},
      {"asymmetric", "round_prefer_ceil", 5, 1.6, {0, 1, 1, 2, 3, 3, 4, 4}},
      {"align_corners", "round_prefer_floor", 5, 1.6, {0, 1, 1, 2, 2, 3, 3, 4}},
      {"pytorch_half_pixel", "round_prefer_floor", 5, 1.6, {0, 0, 1, 2, 2, 3, 4, 4}},
      {"tf_half_pixel_for_nn", "round_prefer_floor", 5, 1.6, {0, 1, 2, 2, 3, 3, 4, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.transform + "/" + c.nearest + " " + std::to_string(c.in) + " x" + std::to_string(c.scale));
    const ir::Node node = resize_node("nearest", c.transform, c.nearest);
    const HostTensor y = run(node, iota_f32({c.in}), HostTensor::f64({c.scale}, {1}));
    EXPECT_EQ(y.shape, (Shape{c.want.size()}));
    EXPECT_EQ(values(y), c.want);
  }
}

// Bilinear [2, 3] -> sizes [3, 5] (scales 1.5 and 5/3). Expected values from a
// numpy reference that blends the four corner samples of each output directly
// (weights from float32 source positions, blend in float64), printed as f32
// with nine significant digits.
TEST(EvalResize, LinearTransforms) {
  const HostTensor x = HostTensor::f32({1.0f, 2.0f, 4.0f, -3.0f, 0.5f, 7.0f}, {2, 3});
  const HostTensor sizes = HostTensor::i64({3, 5}, {2});
  struct Case {
    std::string transform;
    std::vector<float> want;
  };
  const std::vector<Case> cases = {
      {"half_pixel",
       {1, 1.4000001f, 2, 3.20000029f, 4, -1, -0.0999999195f, 1.25f, 3.80000067f, 5.5f, -3, -1.5999999f, 0.5f,
        4.40000105f, 7}},
      {"asymmetric",
       {1, 1.60000002f, 2.4000001f, 3.60000014f, 4, -1.66666675f, -0.0666666552f, 2.00000024f, 5.00000048f, 6, -3,
        -0.899999917f, 1.80000031f, 5.70000029f, 7}},
      {"align_corners", {1, 1.5f, 2, 3, 4, -1, 0.125f, 1.25f, 3.375f, 5.5f, -3, -1.25f, 0.5f, 3.75f, 7}},
      {"pytorch_half_pixel",
       {1, 1.4000001f, 2, 3.20000029f, 4, -1, -0.0999999195f, 1.25f, 3.80000067f, 5.5f, -3, -1.5999999f, 0.5f,
        4.40000105f, 7}},
      {"tf_half_pixel_for_nn",
       {0.216666654f, 1.31666672f, 3.25f, 5, 5, -1.94999993f, 0.150000125f, 3.75f, 7, 7, -1.94999993f, 0.150000125f,
        3.75f, 7, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.transform);
    const HostTensor y = run(resize_node("linear", c.transform), x, std::nullopt, sizes);
    ASSERT_EQ(y.dtype(), ir::DType::F32);
    ASSERT_EQ(y.shape, (Shape{3, 5}));
    const auto got = values(y);
    for (std::size_t i = 0; i < c.want.size(); ++i) EXPECT_FLOAT_EQ(got[i], c.want[i]) << "element " << i;
  }
}

TEST(EvalResize, LinearSpecialCases) {
  // Two values to four with half_pixel: a, 0.75a + 0.25b, 0.25a + 0.75b, b.
  EXPECT_EQ(values(run(resize_node("linear"), HostTensor::f32({4.0f, 8.0f}, {2}), HostTensor::f32({2.0f}, {1}))),
            (std::vector<float>{4, 5, 7, 8}));

  // Integers: 0.75 and 2.25 truncate toward zero, and the type is kept.
  const HostTensor yi = run(resize_node("linear"), HostTensor::i64({0, 3}, {2}), HostTensor::f32({2.0f}, {1}));
  ASSERT_EQ(yi.dtype(), ir::DType::I64);
  EXPECT_EQ(yi.as_i64().to_vector(), (std::vector<std::int64_t>{0, 0, 2, 3}));

  // An output dimension of 1: pytorch_half_pixel and align_corners sample
  // position 0; half_pixel samples the middle (numpy reference as above).
  const HostTensor x = HostTensor::f32({1.0f, 2.0f, 4.0f, -3.0f, 0.5f, 7.0f}, {2, 3});
  const HostTensor sizes = HostTensor::i64({1, 3}, {2});
  EXPECT_EQ(values(run(resize_node("linear", "pytorch_half_pixel"), x, std::nullopt, sizes)),
            (std::vector<float>{1, 2, 4}));
  EXPECT_EQ(values(run(resize_node("linear", "align_corners"), x, std::nullopt, sizes)),
            (std::vector<float>{1, 2, 4}));
  EXPECT_EQ(values(run(resize_node("linear", "half_pixel"), x, std::nullopt, sizes)),
            (std::vector<float>{-1, 1.25f, 5.5f}));

  // Downsampling by a scale that does not divide the length: align_corners
  // spreads the floored outputs over the corners. 4 x 0.6 gives 2 outputs at
  // positions 0 and 3 (ONNX Runtime's values; ONNX's reference spreads them
  // over the unfloored length 2.4).
  const HostTensor y = run(resize_node("linear", "align_corners"), iota_f32({1, 1, 2, 4}),
                           HostTensor::f32({1, 1, 0.6f, 0.6f}, {4}));
  ASSERT_EQ(y.shape, (Shape{1, 1, 1, 2}));
  EXPECT_EQ(values(y), (std::vector<float>{0, 3}));
}

TEST(EvalResize, ResamplesOnlyChangedAxes) {
  // [1, 3, 2, 2] with scales [1, 1, 2, 2]: each 2x2 plane becomes 4x4 blocks.
  const HostTensor y = run(resize_node("nearest"), iota_f32({1, 3, 2, 2}), HostTensor::f32({1, 1, 2, 2}, {4}));
  ASSERT_EQ(y.shape, (Shape{1, 3, 4, 4}));
  std::vector<float> want;
  for (int p = 0; p < 3; ++p) {
    for (int r = 0; r < 4; ++r) {
      for (int c = 0; c < 4; ++c) want.push_back(static_cast<float>(p * 4 + (r / 2) * 2 + c / 2));
    }
  }
  EXPECT_EQ(values(y), want);

  // All scales 1: a copy, and unknown modes go unnoticed since no axis is resampled.
  const HostTensor x = HostTensor::i32({1, 2, 3, 4, 5, 6}, {2, 3});
  const HostTensor same = run(resize_node("nearest", "bogus", "bogus"), x, HostTensor::f32({1, 1}, {2}));
  EXPECT_EQ(same.dtype(), ir::DType::I32);
  EXPECT_EQ(same.shape, x.shape);
  EXPECT_EQ(same.as_i64().to_vector(), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6}));

  // Booleans are copied without conversion in nearest mode.
  const HostTensor b = run(resize_node("nearest"), HostTensor::boolean({true, false}, {2}), HostTensor::f32({2}, {1}));
  EXPECT_EQ(b.dtype(), ir::DType::Bool);
  EXPECT_EQ(b.as_i64().to_vector(), (std::vector<std::int64_t>{1, 1, 0, 0}));
}

TEST(EvalResize, SizesWinOverScales) {
  // An empty sizes tensor is no sizes: the scales decide.
  const HostTensor x = iota_f32({2});
  const HostTensor y = run(resize_node("nearest"), x, HostTensor::f32({2}, {1}), HostTensor::i64({}, {0}));
  EXPECT_EQ(values(y), (std::vector<float>{0, 0, 1, 1}));
  // Non-empty sizes beat the scales.
  const HostTensor z = run(resize_node("nearest"), x, HostTensor::f32({2}, {1}), HostTensor::i64({3}, {1}));
  EXPECT_EQ(z.shape, (Shape{3}));

  // The plan records output / input for sizes.
  const HostTensor plan_sizes = HostTensor::i64({2, 5}, {2});
  const Resize plan = Resize::make(resize_node("linear"), {4, 2}, nullptr, &plan_sizes);
  EXPECT_EQ(plan.out_shape, (Shape{2, 5}));
  EXPECT_EQ(plan.scales, (std::vector<double>{0.5, 2.5}));
  EXPECT_TRUE(plan.linear);
}

TEST(EvalResize, OutputLengthIsTheF32ProductTruncated) {
  // ONNX Runtime multiplies the f32 scale by the length in f32: 10 x 2.3f
  // and 10 x 0.7f round to 23 and 7, where the exact products floor to 22
  // and 6.
  const ir::Node node = resize_node("linear", "pytorch_half_pixel");
  const HostTensor scales = HostTensor::f32({1, 1, 1.7f, 2.3f}, {4});
  EXPECT_EQ(Resize::make(node, {1, 1, 10, 10}, &scales, nullptr).out_shape, (Shape{1, 1, 17, 23}));
  const HostTensor y = run(node, iota_f32({1, 1, 10, 10}), scales);
  EXPECT_EQ(y.shape, (Shape{1, 1, 17, 23}));
  const HostTensor seven = HostTensor::f64({0.7, 3.0}, {2});
  EXPECT_EQ(Resize::make(node, {10, 1}, &seven, nullptr).out_shape, (Shape{7, 3}));
}

TEST(EvalResize, EmptyDimensions) {
  // Empty results where ONNX Runtime gives them: an empty input axis, or a
  // scale that takes an axis to 0.
  const HostTensor empty = HostTensor::f32({}, {0, 2});
  const HostTensor a = run(resize_node("nearest"), empty, HostTensor::f64({2, 2}, {2}));
  EXPECT_EQ(a.shape, (Shape{0, 4}));
  const HostTensor b = run(resize_node("linear"), iota_f32({2, 2}), HostTensor::f64({1, 0.4}, {2}));
  EXPECT_EQ(b.shape, (Shape{2, 0}));
  EXPECT_EQ(b.dtype(), ir::DType::F32);
  // Elements from no element cannot be had.
  expect_error([&] { run(resize_node("nearest"), empty, std::nullopt, HostTensor::i64({4, 4}, {2})); },
               Error::Kind::Shape, "shape: Resize empty dimension");
}

TEST(EvalResizePlan, Coordinates) {
  const HostTensor s = HostTensor::f32({2.0f}, {1});
  const ir::Node lin = resize_node("linear");
  const Coordinates c = Resize::make(lin, {2}, &s, nullptr).coordinates(lin, 0, 2);
  // Positions -0.25, 0.25, 0.75, 1.25; the weight is x - floor(x), not clamped.
  EXPECT_EQ(c.low, (std::vector<std::size_t>{0, 0, 0, 1}));
  EXPECT_EQ(c.high, (std::vector<std::size_t>{0, 1, 1, 1}));
  EXPECT_EQ(c.weight, (std::vector<float>{0.75f, 0.25f, 0.75f, 0.25f}));

  const ir::Node near = resize_node("nearest");
  const Coordinates n = Resize::make(near, {2}, &s, nullptr).coordinates(near, 0, 2);
  EXPECT_EQ(n.low, (std::vector<std::size_t>{0, 0, 1, 1}));
  EXPECT_EQ(n.high, n.low);
  EXPECT_EQ(n.weight, (std::vector<float>{0, 0, 0, 0}));

  // Linear mode never reads nearest_mode.
  const ir::Node lin_bad = resize_node("linear", "half_pixel", "bogus");
  EXPECT_NO_THROW(Resize::make(lin_bad, {2}, &s, nullptr).coordinates(lin_bad, 0, 2));

  // Asked for an axis the plan does not have, or an empty input dimension.
  const Resize plan = Resize::make(near, {2}, &s, nullptr);
  expect_error([&] { plan.coordinates(near, 1, 2); }, Error::Kind::Internal,
               "internal: Resize axis 1 out of range for rank 1");
  expect_error([&] { plan.coordinates(near, 0, 0); }, Error::Kind::Shape, "shape: Resize empty dimension");
}

// Positions of the top end of a long axis: the float of m - 1 rounds up past
// m - 1 when m is beyond 2^24, and the index must still stay within the axis.
TEST(EvalResizePlan, IndicesStayWithinLongAxes) {
  const std::size_t m = (std::size_t{1} << 25) + 4;  // m - 1 = 2^25 + 3 rounds to 2^25 + 4 as f32
  const HostTensor sizes = HostTensor::i64({2}, {1});
  for (const std::string mode : {"nearest", "linear"}) {
    SCOPED_TRACE(mode);
    const ir::Node node = resize_node(mode, "align_corners", "ceil");
    const Coordinates c = Resize::make(node, {m}, nullptr, &sizes).coordinates(node, 0, m);
    EXPECT_EQ(c.low.back(), m - 1);
    EXPECT_EQ(c.high.back(), m - 1);
  }
}

TEST(EvalResizePlan, RefusesBadNodes) {
  struct Case {
    std::string name;
    std::function<void(ir::Node&)> edit;
    Shape in;
    std::optional<HostTensor> scales, sizes;
    Error::Kind kind;
    std::string text;
  };
  using K = Error::Kind;
  const auto none = [](ir::Node&) {};
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const HostTensor ok_scales = HostTensor::f32({2, 2}, {2});
  const std::vector<Case> cases = {
      {"antialias", [](ir::Node& n) { n.attrs["antialias"] = ir::Attr::of_int(1); }, {2, 2}, ok_scales, {},
       K::Unsupported, "unsupported: Resize antialias/axes/exclude_outside"},
      {"axes", [](ir::Node& n) { n.attrs["axes"] = ir::Attr::of_ints({0}); }, {2, 2}, ok_scales, {}, K::Unsupported,
       "unsupported: Resize antialias/axes/exclude_outside"},
      {"exclude_outside", [](ir::Node& n) { n.attrs["exclude_outside"] = ir::Attr::of_int(1); }, {2, 2}, ok_scales,
       {}, K::Unsupported, "unsupported: Resize antialias/axes/exclude_outside"},
      {"aspect ratio", [](ir::Node& n) { n.attrs["keep_aspect_ratio_policy"] = ir::Attr::of_str("not_larger"); },
       {2, 2}, ok_scales, {}, K::Unsupported, "unsupported: Resize aspect ratio policy"},
      {"cubic", [](ir::Node& n) { n.attrs["mode"] = ir::Attr::of_str("cubic"); }, {2, 2}, ok_scales, {},
       K::Unsupported, "unsupported: Resize interpolation mode"},
      {"sizes count", none, {2, 2}, {}, HostTensor::i64({4}, {1}), K::Shape, "shape: Resize sizes"},
      {"size zero", none, {2, 2}, {}, HostTensor::i64({4, 0}, {2}), K::Shape, "shape: Resize sizes"},
      {"size negative", none, {2, 2}, {}, HostTensor::i64({4, -3}, {2}), K::Shape, "shape: Resize sizes"},
      {"size NaN", none, {2, 2}, {}, HostTensor::f64({4, nan}, {2}), K::Shape, "shape: Resize sizes"},
      {"sizes overflow", none, {2, 2}, {}, HostTensor::i64({std::int64_t{1} << 40, std::int64_t{1} << 40}, {2}),
       K::Shape, "shape: Resize output too large"},
      {"scales count", none, {2, 2}, HostTensor::f32({2}, {1}), {}, K::Shape, "shape: Resize scales"},
      {"scale zero", none, {2, 2}, HostTensor::f64({2, 0.0}, {2}), {}, K::Shape, "shape: Resize scales"},
      {"scale minus zero", none, {2, 2}, HostTensor::f64({2, -0.0}, {2}), {}, K::Shape, "shape: Resize scales"},
      {"scale negative", none, {2, 2}, HostTensor::f64({-1, 2}, {2}), {}, K::Shape, "shape: Resize scales"},
      {"scale infinite", none, {2, 2}, HostTensor::f64({inf, 2}, {2}), {}, K::Shape, "shape: Resize scales"},
      {"scale NaN", none, {2, 2}, HostTensor::f64({2, nan}, {2}), {}, K::Shape, "shape: Resize scales"},
      {"scale dimension overflow", none, {2, 2}, HostTensor::f64({1e300, 1}, {2}), {}, K::Shape,
       "shape: Resize output too large"},
      {"scales product overflow", none, {2, 2}, HostTensor::f64({1e12, 1e12}, {2}), {}, K::Shape,
       "shape: Resize output too large"},
      {"neither", none, {2, 2}, {}, {}, K::Model, "model: Resize needs scales or sizes"},
      {"empty sizes only", none, {2, 2}, {}, HostTensor::i64({}, {0}), K::Model,
       "model: Resize needs scales or sizes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ir::Node node = resize_node("nearest");
    c.edit(node);
    expect_error([&] { Resize::make(node, c.in, c.scales ? &*c.scales : nullptr, c.sizes ? &*c.sizes : nullptr); },
                 c.kind, c.text);
  }
}

TEST(EvalResize, RefusesBadInputs) {
  const HostTensor x = iota_f32({2});
  const HostTensor s = HostTensor::f32({2}, {1});
  expect_error([&] { run(resize_node("nearest", "tf_crop_and_resize"), x, s); }, Error::Kind::Unsupported,
               "unsupported: Resize coordinate transformation");
  expect_error([&] { run(resize_node("nearest", "half_pixel", "round_half_even"), x, s); },
               Error::Kind::Unsupported, "unsupported: Resize nearest mode");

  const ir::Node node = resize_node("nearest");
  const std::vector<const HostTensor*> none = {nullptr, nullptr, &s};
  expect_error([&] { eval(node, Inputs(none.data(), none.size())); }, Error::Kind::Model,
               "model: Resize(rs): missing input 0");
  // The scales position beyond a short input list counts as absent.
  const std::vector<const HostTensor*> only_x = {&x};
  expect_error([&] { eval(node, Inputs(only_x.data(), only_x.size())); }, Error::Kind::Model,
               "model: Resize needs scales or sizes");

  // An output of 2^60 floats is refused before anything is resampled (on the
  // way, growing axis 0 before shrinking axis 1 would pass through 2^70
  // elements).
  const HostTensor wide = iota_f32({1, 1024});
  expect_error([&] { run(resize_node("nearest"), wide, std::nullopt, HostTensor::i64({std::int64_t{1} << 60, 1}, {2})); },
               Error::Kind::Internal, "internal: out of memory: could not allocate 4611686018427387904 bytes");
  // 2^40 elements out and 2^50 on the way fit in 64 bits but not in memory.
  const Error e = quorvel::testing::error_of(
      [&] { run(resize_node("nearest"), wide, std::nullopt, HostTensor::i64({std::int64_t{1} << 40, 1}, {2})); });
  EXPECT_EQ(e.kind(), Error::Kind::Internal);
  EXPECT_EQ(e.message().rfind("out of memory: could not allocate ", 0), 0u) << e.text();
}

}  // namespace
}  // namespace quorvel::host::eval_resize
