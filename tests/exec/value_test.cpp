/*
 * Tests the run-time value types. A DeviceTensor keeps a rank and eight dims, and only the first
 * rank dims count for shape and element count. A Value is host, staged or device. Host and staged
 * values hold a shared host tensor, while a device value always reports f32 and takes its shape
 * from rank and dims. InputRef either owns a host tensor or borrows a caller's buffer by pointer
 * and byte count.
 */
#include "exec/value.h"

#include <gtest/gtest.h>

#include <ggml.h>

#include "exec/input.h"

namespace {

using quorvel::exec::input::InputRef;
using quorvel::exec::value::DeviceTensor;
using quorvel::exec::value::Value;
using quorvel::host::tensor::HostTensor;
using quorvel::ir::DType;

// numel is the product of the first rank dims. The default rank 0 gives the empty product 1, [2,
// 3, 4] gives 24, and rank 8 over 1, 2, 1, 2, ... gives 2^4 = 16. A zero in any counted slot gives
// 0.
TEST(DeviceTensor, ShapeAndNumel) {
  DeviceTensor d;
  EXPECT_TRUE(d.shape().empty());
  EXPECT_EQ(d.numel(), 1u);
  d.rank = 3;
  d.dims = {2, 3, 4, 1, 1, 1, 1, 1};
  EXPECT_EQ(d.shape(), (std::vector<std::size_t>{2, 3, 4}));
  EXPECT_EQ(d.numel(), 24u);
  d.rank = 8;
  d.dims = {1, 2, 1, 2, 1, 2, 1, 2};
  EXPECT_EQ(d.numel(), 16u);
  d.dims[3] = 0;
  EXPECT_EQ(d.numel(), 0u);
}

TEST(Value, KindsAndQueries) {
  const Value h = Value::host_of(HostTensor::i64({1, 2, 3}, {3}));
  EXPECT_EQ(h.kind(), Value::Kind::Host);
  EXPECT_FALSE(h.is_device());
  EXPECT_EQ(h.dtype(), DType::I64);
  EXPECT_EQ(h.rank(), 1u);
  EXPECT_EQ(h.brief(), "host:" + h.host()->brief());
  EXPECT_FALSE(h.device().has_value());

  const Value s = Value::staged_of(HostTensor::f64({1.5, 2.5}, {2, 1}));
  EXPECT_EQ(s.kind(), Value::Kind::Staged);
  EXPECT_EQ(s.dtype(), DType::F64);
  EXPECT_EQ(s.shape(), (std::vector<std::size_t>{2, 1}));
  EXPECT_EQ(s.brief(), "staged:" + s.host()->brief());

  // A device value is f32 whatever it was made from, and its shape and text
  // read nothing from the device (the tensor here has no data at all).
  ggml_init_params p{4 * ggml_tensor_overhead(), nullptr, true};
  // The context is created with no_alloc set, so the I32 tensor has no data; dtype, shape and
  // brief still come from rank and dims.
  ggml_context* ctx = ggml_init(p);
  DeviceTensor d;
  d.tensor = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 6);
  d.rank = 2;
  d.dims = {2, 3, 1, 1, 1, 1, 1, 1};
  const Value v = Value::device_of(d);
  EXPECT_TRUE(v.is_device());
  EXPECT_EQ(v.dtype(), DType::F32);
  EXPECT_EQ(v.shape(), (std::vector<std::size_t>{2, 3}));
  EXPECT_EQ(v.rank(), 2u);
  EXPECT_EQ(v.brief(), "device:f32[2, 3]");
  EXPECT_EQ(v.host(), nullptr);
  EXPECT_EQ(v.device()->tensor, d.tensor);

  // Rank 0 over the same dims yields an empty shape and "device:f32[]", so slots beyond rank are
  // ignored.
  DeviceTensor scalar = d;
  scalar.rank = 0;
  EXPECT_EQ(Value::device_of(scalar).brief(), "device:f32[]");
  EXPECT_TRUE(Value::device_of(scalar).shape().empty());
  ggml_free(ctx);
}

// Copying a Value shares the host tensor (use_count 2). Reassigning a drops the count to 1, while
// b still reads 2 at index 1. staged_shared wraps the given pointer itself.
TEST(Value, CopiesShareTheHostTensor) {
  Value a = Value::host_of(HostTensor::f32({1, 2}, {2}));
  const auto* raw = a.host().get();
  Value b = a;
  EXPECT_EQ(b.host().get(), raw);
  EXPECT_EQ(a.host().use_count(), 2);
  a = Value::host_of(HostTensor::f32({9}, {1}));
  EXPECT_EQ(b.host().use_count(), 1);
  EXPECT_EQ(b.host()->as_f32()[1], 2.0f);

  auto shared = std::make_shared<const HostTensor>(HostTensor::f32({3}, {}));
  const Value c = Value::staged_shared(shared);
  EXPECT_EQ(c.host().get(), shared.get());
  EXPECT_EQ(c.kind(), Value::Kind::Staged);
}

TEST(InputRef, Kinds) {
  const InputRef o = InputRef::owned(HostTensor::f32({1}, {1}));
  EXPECT_FALSE(o.is_borrowed());
  ASSERT_NE(o.as_owned(), nullptr);
  EXPECT_EQ(o.as_owned()->tensor.numel(), 1u);

  // A borrowed ref records the caller's pointer, shape and byte count (4 floats, 16 bytes), and
  // as_owned gives null for it.
  const float buf[4] = {1, 2, 3, 4};
  const InputRef b = InputRef::borrowed({2, 2}, buf, sizeof(buf));
  EXPECT_TRUE(b.is_borrowed());
  EXPECT_EQ(b.as_borrowed()->data, buf);
  EXPECT_EQ(b.as_borrowed()->nbytes, 16u);
  EXPECT_EQ(b.as_owned(), nullptr);
}

}  // namespace
