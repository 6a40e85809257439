#include "exec/reduce.h"

#include <gtest/gtest.h>

#include <vector>

#include <ggml.h>

#include "exec/ggml.h"

namespace {

namespace g = quorvel::exec::ggml;
using quorvel::exec::value::DeviceTensor;
using quorvel::ir::DType;
using Shape = std::vector<std::size_t>;

TEST(ReduceLast, KeepsOrDropsTheAxis) {
  ggml_init_params p{64 * ggml_tensor_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(p);
  const DeviceTensor x = g::new_tensor(ctx, DType::F32, Shape{2, 3, 4});
  namespace r = quorvel::exec::reduce;
  EXPECT_EQ(r::reduce_last(ctx, "ReduceMean", x, 1, false, false).shape(), (Shape{2, 4}));
  EXPECT_EQ(r::reduce_last(ctx, "ReduceMean", x, 1, true, false).shape(), (Shape{2, 1, 4}));
  EXPECT_EQ(r::reduce_last(ctx, "ReduceSum", x, 2, false, false).shape(), (Shape{2, 3}));
  ggml_free(ctx);
}

}  // namespace
