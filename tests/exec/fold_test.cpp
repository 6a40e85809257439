/*
 * Tests the helpers that keep tensors of rank 5 to 8 on ggml's four extents. fold4 merges leading
 * axes, groups3 splits a shape around one axis, and further helpers slice, concatenate, permute
 * and reshape by logical shape. The Fold fixture makes a header-only context and a CPU backend.
 * leaf registers input tensors, and compute allocates and runs a graph over them. Each device
 * result is compared with the host implementation of slice, concat or transpose run on the same
 * iota data.
 */
#include "exec/fold.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include <ggml-alloc.h>
#include <ggml-backend.h>

#include "error.h"
#include "capture.h"
#include "exec/ggml.h"
#include "host/eval_shape.h"
#include "errors.h"

namespace {

using quorvel::testing::error_text;
namespace f = quorvel::exec::fold;
namespace g = quorvel::exec::ggml;
using quorvel::error::Error;
using quorvel::exec::value::DeviceTensor;
using quorvel::host::tensor::HostTensor;
using quorvel::ir::DType;
using Shape = std::vector<std::size_t>;

// A context, the CPU backend, and a way to compute one result from one
// input leaf filled with 0, 1, 2, ...
class Fold : public ::testing::Test {
 protected:
  void SetUp() override {
    // No-allocation context: it holds headers for up to 256 tensors plus one graph, and tensor
    // data comes later from the graph allocator in compute.
    ggml_init_params p{256 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
    ctx = ggml_init(p);
    cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    ASSERT_NE(cpu, nullptr);
  }
  void TearDown() override {
    ggml_free(ctx);
    ggml_backend_free(cpu);
  }

  // Marked as input so the graph allocator gives the leaf its own buffer. Its position in `inputs`
  // sets its data offset in compute: the first leaf starts at 0, the second at 1000.
  DeviceTensor leaf(const Shape& s) {
    DeviceTensor t = g::new_tensor(ctx, DType::F32, s);
    ggml_set_input(t.tensor);
    inputs.push_back(t);
    return t;
  }

  // Computes `out` with every leaf holding iota values (offset by 1000 per
  // leaf) and returns its elements in row-major order of its logical shape.
  std::vector<float> compute(const DeviceTensor& out) {
    // The result is made dense first so that it can be read back as plain row-major floats.
    const DeviceTensor c = g::contig(ctx, out);
    ggml_tensor* r = ggml_scale(ctx, c.tensor, 1.0f);  // a real node even when `c` is a leaf
    ggml_set_output(r);
    ggml_cgraph* graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, r);
    // Allocation must come before the inputs are written, because the leaves receive their buffers
    // only here.
    ggml_gallocr_t ga = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
    EXPECT_TRUE(ggml_gallocr_alloc_graph(ga, graph));
    for (std::size_t k = 0; k < inputs.size(); ++k) {
      std::vector<float> v(static_cast<std::size_t>(ggml_nelements(inputs[k].tensor)));
      std::iota(v.begin(), v.end(), 1000.0f * static_cast<float>(k));
      // A leaf the graph does not use gets no buffer and is skipped rather than written.
      if (inputs[k].tensor->buffer != nullptr) ggml_backend_tensor_set(inputs[k].tensor, v.data(), 0, v.size() * 4);
    }
    EXPECT_EQ(ggml_backend_graph_compute(cpu, graph), GGML_STATUS_SUCCESS);
    std::vector<float> got(static_cast<std::size_t>(ggml_nelements(r)));
    // The byte counts are element counts times 4, the size of an f32.
    ggml_backend_tensor_get(r, got.data(), 0, got.size() * 4);
    ggml_gallocr_free(ga);
    EXPECT_EQ(got.size(), out.numel());
    return got;
  }

  // Host counterpart of a leaf's data; pass base 1000 for the second leaf so that both sides hold
  // the same values.
  static HostTensor iota(const Shape& s, float base = 0) {
    std::vector<float> v(quorvel::host::tensor::numel_of(s));
    std::iota(v.begin(), v.end(), base);
    return HostTensor::f32(v, s);
  }
  static std::vector<float> values(const HostTensor& t) { return t.as_f32().to_vector(); }

  ggml_context* ctx = nullptr;
  ggml_backend_t cpu = nullptr;
  std::vector<DeviceTensor> inputs;
};

TEST(Fold4, Table) {
  struct Case {
    Shape in, out;
  };
  const std::vector<Case> cases = {
      {{3, 4, 5, 6, 7}, {12, 5, 6, 7}},
      {{2, 3, 4, 5, 6, 7, 8, 9}, {720, 7, 8, 9}},
      {{2, 1, 3, 4, 5, 6}, {6, 4, 5, 6}},
      {{1, 1, 1, 1, 1, 1}, {1}},
      {{}, {}},
      {{1, 2, 1, 3, 1}, {2, 3}},
      {{2, 3}, {2, 3}},
  };
  // Leading axes are merged until four remain: {3, 4, 5, 6, 7} becomes {12, 5, 6, 7}, and {2..9}
  // becomes 2·3·4·5·6 = 720 followed by {7, 8, 9}. Unit axes are dropped first, so {1, 2, 1, 3, 1}
  // needs no merge and gives {2, 3}, and an all-ones shape gives {1}.
  for (const auto& c : cases) EXPECT_EQ(f::fold4(c.in), c.out) << quorvel::host::tensor::shape_text(c.in);
  // Rank above 8 and any zero extent are refused. A fold is needed from rank 5 up.
  EXPECT_EQ(error_text([] { f::fold4(Shape(9, 1)); }), "unsupported: rank 9 on device (max 8)");
  EXPECT_EQ(error_text([] { f::fold4(Shape{2, 0, 3, 4, 5}); }), "unsupported: empty tensor [2, 0, 3, 4, 5] on device");
  EXPECT_TRUE(f::needs_fold(5));
  EXPECT_FALSE(f::needs_fold(4));
}

TEST(Groups3, Table) {
  // Axis 2 of {2, 3, 4, 5, 6}: outer is 2·3 = 6, dim is 4, and inner is 5·6 = 30. At axis 0 the
  // outer product is empty and so equals 1.
  const auto gr = f::groups3(Shape{2, 3, 4, 5, 6}, 2);
  EXPECT_EQ(gr.outer, 6u);
  EXPECT_EQ(gr.dim, 4u);
  EXPECT_EQ(gr.inner, 30u);
  const auto first = f::groups3(Shape{2, 3}, 0);
  EXPECT_EQ(first.outer, 1u);
  EXPECT_EQ(first.inner, 3u);
  EXPECT_EQ(error_text([] { f::groups3(Shape{2, 3, 4, 5, 6}, 5); }), "shape: axis 5 on shape [2, 3, 4, 5, 6]");
  EXPECT_EQ(error_text([] { f::groups3(Shape{2, 0, 3}, 1); }), "unsupported: empty tensor [2, 0, 3] on device");
}

// Slicing length 2 from start 1 on axis 1 gives {2, 2, 4, 5, 6}. In ggml the inner 4·5·6 = 120
// values form one extent, followed by the sliced axis and then the outer 2, giving ne {120, 2, 2,
// 1}. The offset is start times inner, 120 floats, or 480 bytes.
TEST_F(Fold, ViewAxisSelectsRowsOfEveryBlock) {
  const Shape s{2, 3, 4, 5, 6};
  const DeviceTensor t = leaf(s);
  quorvel::testing::Events ev;
  const DeviceTensor v = f::view_axis(ctx, t, 1, 1, 2);
  EXPECT_EQ(v.shape(), (Shape{2, 2, 4, 5, 6}));
  EXPECT_EQ(g::ne(v.tensor), (g::Ne{120, 2, 2, 1}));
  EXPECT_EQ(v.tensor->view_offs, 120u * 4);
  EXPECT_EQ(ev.field("rank > 4 stays on device", "op"), "view");
  EXPECT_EQ(ev.field("rank > 4 stays on device", "onnx"), "[2, 2, 4, 5, 6]");

  const std::vector<std::int64_t> starts{1}, ends{3}, axes{1};
  const auto plan = quorvel::host::eval_shape::slice_plan(s, starts, ends, axes);
  EXPECT_EQ(compute(v), values(quorvel::host::eval_shape::slice(iota(s), plan)));

  // A zero length, or a start plus length beyond the axis (2 + 2 > 3), is refused.
  EXPECT_EQ(error_text([&] { f::view_axis(ctx, t, 1, 1, 0); }), "shape: slice 1+0 on axis 1 of [2, 3, 4, 5, 6]");
  EXPECT_EQ(error_text([&] { f::view_axis(ctx, t, 1, 2, 2); }), "shape: slice 2+2 on axis 1 of [2, 3, 4, 5, 6]");
}

TEST_F(Fold, ViewAxisAtRankFourFollowsTheDimensionRule) {
  const Shape s{2, 3, 4, 5};
  const DeviceTensor t = leaf(s);
  // At rank 4 the view keeps the plain reversed extents instead of merging.
  const DeviceTensor v = f::view_axis(ctx, t, 1, 1, 2);
  EXPECT_EQ(g::ne(v.tensor), g::ne_of(Shape{2, 2, 4, 5}));
  const std::vector<std::int64_t> starts{1}, ends{3}, axes{1};
  const auto plan = quorvel::host::eval_shape::slice_plan(s, starts, ends, axes);
  EXPECT_EQ(compute(v), values(quorvel::host::eval_shape::slice(iota(s), plan)));
}

TEST_F(Fold, ConcatAxis) {
  const DeviceTensor a = leaf({1, 2, 3, 4, 5});
  const DeviceTensor b = leaf({1, 2, 7, 4, 5});
  // Along axis 2, 3 + 7 gives 10. The second leaf's device data starts at 1000, matching hb's host
  // base.
  const DeviceTensor c = f::concat_axis(ctx, a, b, 2);
  EXPECT_EQ(c.shape(), (Shape{1, 2, 10, 4, 5}));
  const HostTensor ha = iota({1, 2, 3, 4, 5}), hb = iota({1, 2, 7, 4, 5}, 1000);
  const HostTensor* both[] = {&ha, &hb};
  EXPECT_EQ(compute(c), values(quorvel::host::eval_shape::concat(both, 2)));

  // Every axis but the joined one must match, and both ranks must be equal.
  EXPECT_EQ(error_text([&] { f::concat_axis(ctx, a, b, 1); }),
            "shape: concat [1, 2, 3, 4, 5] with [1, 2, 7, 4, 5] on axis 1");
  const DeviceTensor r4 = g::new_tensor(ctx, DType::F32, Shape{1, 2, 3, 4});
  EXPECT_EQ(error_text([&] { f::concat_axis(ctx, a, r4, 2); }), "shape: concat [1, 2, 3, 4, 5] with [1, 2, 3, 4]");
}

TEST_F(Fold, PermuteLogical) {
  // Five axes of which three are real: a 3-D permutation.
  const Shape s{2, 1, 3, 1, 4};
  const DeviceTensor t = leaf(s);
  const Shape perm{4, 3, 2, 1, 0};
  // Only the three axes longer than one are real, so reversing all five becomes a 3-D ggml
  // permute.
  const DeviceTensor p = f::permute_logical(ctx, t, perm);
  EXPECT_EQ(p.shape(), (Shape{4, 1, 3, 1, 2}));
  const std::vector<std::int64_t> iperm{4, 3, 2, 1, 0};
  EXPECT_EQ(compute(p), values(quorvel::host::eval_shape::transpose(iota(s), iperm)));
}

TEST_F(Fold, PermuteLogicalTwoRealAxesAndErrors) {
  const DeviceTensor t = leaf({1, 2, 1, 3, 1});
  const DeviceTensor p = f::permute_logical(ctx, t, Shape{4, 3, 2, 1, 0});
  EXPECT_EQ(p.shape(), (Shape{1, 3, 1, 2, 1}));
  EXPECT_EQ(p.tensor->op, GGML_OP_PERMUTE);
  // The data 0..5 is a 2×3 matrix, and the reversal transposes it to 3×2, whose rows read 0 3, 1
  // 4, 2 5.
  EXPECT_EQ(compute(p), (std::vector<float>{0, 3, 1, 4, 2, 5}));

  const DeviceTensor five = g::new_tensor(ctx, DType::F32, Shape{2, 3, 4, 5, 6});
  // With five real axes there is no four-extent permute, so it is refused. A permutation of the
  // wrong length, or one with a repeated axis, is a shape error.
  EXPECT_EQ(error_text([&] { f::permute_logical(ctx, five, Shape{4, 3, 2, 1, 0}); }),
            "unsupported: transpose [4, 3, 2, 1, 0] of [2, 3, 4, 5, 6]: 5 real axes");
  EXPECT_EQ(error_text([&] { f::permute_logical(ctx, five, Shape{0, 1}); }),
            "shape: perm [0, 1] for shape [2, 3, 4, 5, 6]");
  EXPECT_EQ(error_text([&] { f::permute_logical(ctx, five, Shape{0, 1, 2, 3, 3}); }),
            "shape: perm [0, 1, 2, 3, 3] for shape [2, 3, 4, 5, 6]");
}

// t folds to {6, 4, 5, 6}. A target that folds to the same extents returns the same tensor with
// only the logical shape changed.
TEST_F(Fold, ReshapeLogical) {
  const DeviceTensor t = leaf({2, 3, 4, 5, 6});
  quorvel::testing::Events ev;
  // Same folded extents ([6, 4, 5, 6]): nothing added, nothing logged.
  const DeviceTensor same = f::reshape_logical(ctx, t, Shape{6, 4, 5, 6, 1});
  EXPECT_EQ(same.tensor, t.tensor);
  EXPECT_EQ(same.shape(), (Shape{6, 4, 5, 6, 1}));
  EXPECT_EQ(ev.records.size(), 0u);
  // Different extents: one reshape.
  const DeviceTensor r = f::reshape_logical(ctx, t, Shape{6, 20, 6, 1, 1});
  EXPECT_EQ(r.tensor->op, GGML_OP_RESHAPE);
  // {6, 20, 6, 1, 1} folds to {6, 20, 6}; ne holds these innermost first.
  EXPECT_EQ(g::ne(r.tensor), (g::Ne{6, 20, 6, 1}));
  EXPECT_EQ(ev.field("rank > 4 stays on device", "op"), "reshape");
  // To rank 4 or less: the plain rule, no trace.
  ev.clear();
  const DeviceTensor r2 = f::reshape_logical(ctx, t, Shape{6, 120});
  // A target of rank 2 takes the plain reversed rule, with no fold and no trace.
  EXPECT_EQ(g::ne(r2.tensor), (g::Ne{120, 6, 1, 1}));
  EXPECT_EQ(ev.records.size(), 0u);

  // 7·20·6 = 840 does not match the 720 elements of t; a 9-axis target exceeds the rank limit.
  EXPECT_EQ(error_text([&] { f::reshape_logical(ctx, t, Shape{7, 20, 6, 1, 1}); }),
            "shape: reshape [2, 3, 4, 5, 6] -> [7, 20, 6, 1, 1]");
  EXPECT_EQ(error_text([&] { f::reshape_logical(ctx, t, Shape{720, 1, 1, 1, 1, 1, 1, 1, 1}); }),
            "unsupported: rank 9 on device (max 8)");
}

}  // namespace
