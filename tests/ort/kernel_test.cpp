/*
 * Tests kernel::read_input_refs and kernel::write_output against the fake ONNX Runtime of
 * fake::Test, whose counters record released type-and-shape infos and data fetches. F32 inputs of
 * 262144 bytes and more come back borrowed, pointing at the value's own buffer. Smaller inputs and
 * an F64 input are copied into owned tensors. Outputs are converted from a host F32 tensor to the
 * declared type, and bad inputs or absent API entries become errors whose text error_text
 * compares.
 */
#include "ort/kernel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "logging.h"
#include "ort/fake_ort.h"
#include "errors.h"

namespace {

using quorvel::testing::error_text;
using quorvel::error::Error;
using quorvel::host::tensor::HostTensor;
namespace kernel = quorvel::ort::kernel;
namespace ir = quorvel::ir;

class Kernel : public fake::Test {
 protected:
  // A deque keeps each OrtValue where it is as more are added, so the pointers put in
  // OrtKernelContext::inputs stay valid.
  std::deque<OrtValue> values;
  // n is given apart from dims; each call here passes their product, and every element is 0.5.
  OrtValue* f32(std::vector<int64_t> dims, size_t n) {
    return &values.emplace_back(fake::tensor_f32(std::move(dims), std::vector<float>(n, 0.5f)));
  }
};

TEST_F(Kernel, LargeF32InputsAreBorrowedOthersCopied) {
  // 65536 floats are 262144 bytes and borrowed; 65535 floats (262140 bytes) are copied.
  OrtValue* big = f32({65536}, 65536);       // 262144 bytes
  OrtValue* small = f32({65535}, 65535);     // one element short
  OrtValue* scalar = f32({}, 1);             // rank 0
  // At 65536 * 8 = 524288 bytes this is twice big's size, yet refs[3] is owned: only F32 inputs
  // are borrowed.
  OrtValue& dbl = values.emplace_back();     // f64, any size
  dbl.info.elem = 11;
  dbl.info.dims = {65536};
  dbl.data.assign(65536 * 8, 0);
  OrtKernelContext ctx;
  ctx.inputs = {big, small, scalar, &dbl};
  auto refs = kernel::read_input_refs(&ctx);
  ASSERT_EQ(refs.size(), 4u);
  ASSERT_TRUE(refs[0].is_borrowed());
  EXPECT_EQ(refs[0].as_borrowed()->data, reinterpret_cast<const float*>(big->data.data()));
  EXPECT_EQ(refs[0].as_borrowed()->nbytes, 262144u);
  EXPECT_EQ(refs[0].as_borrowed()->shape, (quorvel::host::tensor::Shape{65536}));
  EXPECT_FALSE(refs[1].is_borrowed());
  EXPECT_FALSE(refs[2].is_borrowed());
  EXPECT_EQ(refs[2].as_owned()->tensor.shape.size(), 0u);
  EXPECT_EQ(refs[3].as_owned()->tensor.dtype(), ir::DType::F64);
  // Every type-and-shape information is released: one per input, one more
  // per copied input.
  EXPECT_EQ(fake::counters.infos_released, 7);
}

// Each case reads one input and compares the error text; only the three non-null inputs have an
// info to release, hence 3.
TEST_F(Kernel, BadInputsAreErrors) {
  const int64_t big = std::numeric_limits<int64_t>::max();
  OrtValue& neg = values.emplace_back();
  neg.info.dims = {-1, 4};
  OrtValue& huge = values.emplace_back();
  huge.info.dims = {big, 4};
  OrtValue& str = values.emplace_back();
  str.info.elem = 8;
  str.info.dims = {1};
  const struct {
    const OrtValue* value;
    const char* text;
  } cases[] = {
      {nullptr, "model: kernel input 0 is missing"},
      {&neg, "shape: negative dimension in [-1, 4]"},
      {&huge, "shape: tensor size overflows for shape [9223372036854775807, 4]"},
      {&str, "unsupported: tensor element type 8"},
  };
  for (const auto& c : cases) {
    OrtKernelContext ctx;
    ctx.inputs = {c.value};
    EXPECT_EQ(error_text([&] { kernel::read_input_refs(&ctx); }), c.text);
  }
  EXPECT_EQ(fake::counters.infos_released, 3);
}

// Even with no inputs a "kernel inputs" record is logged, its borrowed field "0 B".
TEST_F(Kernel, NoInputsGiveAnEmptyList) {
  OrtKernelContext ctx;
  std::vector<quorvel::logging::Record> records;
  quorvel::logging::ScopedCapture capture([&](const quorvel::logging::Record& r) { records.push_back(r); });
  EXPECT_TRUE(kernel::read_input_refs(&ctx).empty());
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().message, "kernel inputs");
  EXPECT_EQ(records.back().field("borrowed")->value, "0 B");
}

TEST_F(Kernel, OutputsAreWrittenInTheDeclaredType) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  OrtKernelContext ctx;
  ctx.output_count = 5;
  kernel::write_output(&ctx, 0, HostTensor::f32({1.5f, -2.0f}, {2}), ir::DType::F32);
  // 65520 lies halfway between the largest finite half, 65504, and 65536, and rounds to even,
  // which is infinity.
  kernel::write_output(&ctx, 1, HostTensor::f32({1.0f, 65520.0f}, {2}), ir::DType::F16);
  // Any nonzero value, NaN included, becomes 1.
  kernel::write_output(&ctx, 2, HostTensor::f32({0.0f, 2.0f, nan}, {3}), ir::DType::Bool);
  // -2.7 truncates toward zero to -2, NaN becomes 0 and 1e30 saturates at int64 max.
  kernel::write_output(&ctx, 3, HostTensor::f32({-2.7f, nan, 1e30f}, {3}), ir::DType::I64);
  kernel::write_output(&ctx, 4, HostTensor::f32({7.0f}, {}), ir::DType::F32);
  EXPECT_EQ(kernel::output_count(&ctx), 5u);

  float f[2];
  std::memcpy(f, ctx.outputs[0]->data.data(), 8);
  EXPECT_EQ(f[0], 1.5f);
  EXPECT_EQ(f[1], -2.0f);
  // The byte after the two floats is expected to keep 0xAB, so only 8 bytes are written.
  EXPECT_EQ(ctx.outputs[0]->data[8], 0xAB);  // nothing past the elements
  uint16_t h[2];
  std::memcpy(h, ctx.outputs[1]->data.data(), 4);
  EXPECT_EQ(h[0], 0x3C00);
  EXPECT_EQ(h[1], 0x7C00);  // 65520 rounds to infinity
  EXPECT_EQ(std::vector<uint8_t>(ctx.outputs[2]->data.begin(), ctx.outputs[2]->data.begin() + 3),
            (std::vector<uint8_t>{0, 1, 1}));
  int64_t i[3];
  std::memcpy(i, ctx.outputs[3]->data.data(), 24);
  EXPECT_EQ(i[0], -2);
  EXPECT_EQ(i[1], 0);
  EXPECT_EQ(i[2], std::numeric_limits<int64_t>::max());
  EXPECT_TRUE(ctx.outputs[4]->info.dims.empty());
  std::memcpy(f, ctx.outputs[4]->data.data(), 4);
  EXPECT_EQ(f[0], 7.0f);
}

TEST_F(Kernel, AnEmptyOutputGetsItsShapeAndNoData) {
  OrtKernelContext ctx;
  ctx.output_count = 1;
  // A 2 x 0 shape has no elements: the output gets dims {2, 0} but its data is never fetched.
  kernel::write_output(&ctx, 0, HostTensor::f32({}, {2, 0}), ir::DType::F32);
  EXPECT_EQ(ctx.outputs[0]->info.dims, (std::vector<int64_t>{2, 0}));
  EXPECT_EQ(fake::counters.mutable_data, 0);
}

// Nulling an entry of the fake OrtApi table makes the call needing it fail with an error naming
// that entry.
TEST_F(Kernel, MissingFunctionsAreNamed) {
  OrtKernelContext ctx;
  fake::table.KernelContext_GetInputCount = nullptr;
  EXPECT_EQ(error_text([&] { kernel::read_input_refs(&ctx); }),
            "onnxruntime: OrtApi::KernelContext_GetInputCount is not available");
  fake::table.GetTensorMutableData = nullptr;
  EXPECT_EQ(error_text([&] { kernel::write_output(&ctx, 0, HostTensor::f32({1.0f}, {1}), ir::DType::F32); }),
            "onnxruntime: OrtApi::GetTensorMutableData is not available");
}

}  // namespace
