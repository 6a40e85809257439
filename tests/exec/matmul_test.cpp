#include "exec/matmul.h"

#include <gtest/gtest.h>

#include <vector>

#include <ggml.h>

#include "exec/ggml.h"

namespace {

namespace g = quorvel::exec::ggml;
namespace mm = quorvel::exec::matmul;
using quorvel::exec::value::DeviceTensor;
using quorvel::ir::DType;
using Shape = std::vector<std::size_t>;

struct Ctx {
  Ctx() {
    ggml_init_params p{256 * ggml_tensor_overhead(), nullptr, true};
    ctx = ggml_init(p);
  }
  ~Ctx() { ggml_free(ctx); }
  DeviceTensor leaf(const Shape& s) const { return g::new_tensor(ctx, DType::F32, s); }
  ggml_context* ctx;
};

TEST(DeviceMulMat, BroadcastsWithoutNeedlessRepeats) {
  Ctx c;
  // [2, 3, 4] x [4, 5]: the weight side has no batch and is broadcast by ggml.
  const DeviceTensor a = c.leaf({2, 3, 4});
  const DeviceTensor b = c.leaf({5, 4});
  const DeviceTensor y = mm::mul_mat(c.ctx, b, a);
  EXPECT_EQ(y.shape(), (Shape{2, 3, 5}));
  EXPECT_EQ(y.tensor->src[0], b.tensor);
  EXPECT_EQ(y.tensor->src[1], a.tensor);
  // [3, 4] x [2, 4, 5]: the batch comes from B, so A is repeated.
  const DeviceTensor a2 = c.leaf({3, 4});
  const DeviceTensor b2 = c.leaf({2, 5, 4});
  const DeviceTensor y2 = mm::mul_mat(c.ctx, b2, a2);
  EXPECT_EQ(y2.shape(), (Shape{2, 3, 5}));
  EXPECT_EQ(y2.tensor->src[1]->op, GGML_OP_REPEAT);
}

TEST(DeviceMatMul, StoredOrPretransposedWeight) {
  Ctx c;
  const DeviceTensor x = c.leaf({2, 3});
  // w [3, 4] as stored: its transposed view is the left factor.
  const DeviceTensor y = mm::matmul(c.ctx, x, c.leaf({3, 4}), false);
  EXPECT_EQ(y.shape(), (Shape{2, 4}));
  // w [4, 3] already transposed: used as it is.
  const DeviceTensor wt = c.leaf({4, 3});
  const DeviceTensor yt = mm::matmul(c.ctx, x, wt, true);
  EXPECT_EQ(yt.shape(), (Shape{2, 4}));
  EXPECT_EQ(yt.tensor->src[0], wt.tensor);
}

}  // namespace
