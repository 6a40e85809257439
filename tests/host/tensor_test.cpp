/*
 * Exercises the host tensor library with GoogleTest: shape arithmetic, binary16 conversion both
 * ways, saturating float-to-integer conversion, construction and zero fill, little-endian byte
 * decoding and encoding, typed views and casts, scalar reads, reshape, flat gather and the
 * one-line text form. Each test builds tensors through the static constructors, `Data` directly or
 * raw bytes, then checks stored values, the reported dtype, shape and byte size, or the exact
 * error kind and message through `expect_error`. The tests expect f16 input to be held in f32
 * storage, so it reports F32 and takes four bytes per element.
 */
#include "host/tensor.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "error.h"
#include "errors.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

using quorvel::testing::expect_error;
using quorvel::error::Error;
using quorvel::ir::DType;
using namespace quorvel::host::tensor;

// Shared special inputs; kMax and kMin are the results expected when a float lies beyond the int64
// range.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Copies the stored vector when the tensor holds T and returns an empty vector otherwise, so a
// wrong storage type shows up as a plain mismatch instead of a null dereference.
template <typename T>
std::vector<T> values_of(const HostTensor& t) {
  const auto* v = t.get_if<T>();
  return v ? *v : std::vector<T>{};
}

// Copies a Bool8 view into std::vector<bool> so results compare directly against bool literal
// lists.
std::vector<bool> bools(const View<Bool8>& v) {
  std::vector<bool> out;
  for (Bool8 b : v) out.push_back(b);
  return out;
}

// ---- shapes ----

TEST(TensorShape, NumelStridesText) {
  // An empty shape is a rank-0 scalar, so it holds one element.
  EXPECT_EQ(numel_of({}), 1u);
  EXPECT_EQ(numel_of({2, 3, 4}), 24u);
  EXPECT_EQ(numel_of({0, 5}), 0u);
  // A zero anywhere gives no elements, even when the other factors overflow.
  EXPECT_EQ(numel_of({std::size_t(1) << 40, std::size_t(1) << 40, 0}), 0u);
  // 2^32 times 2^32 is 2^64, one past what a 64-bit size_t holds, so the product overflows and is
  // reported as a Shape error.
  expect_error([] { numel_of({std::size_t(1) << 32, std::size_t(1) << 32}); }, Error::Kind::Shape,
               "shape: shape [4294967296, 4294967296] has too many elements");

  // Row-major strides: the last axis has stride 1 and each earlier one is the product of the later
  // sizes, so {2, 3, 4} gives 4 and 3*4 = 12.
  EXPECT_EQ(strides_of({2, 3, 4}), (Shape{12, 4, 1}));
  EXPECT_EQ(strides_of({}), Shape{});
  EXPECT_EQ(strides_of({5}), Shape{1});
  // A zero size still enters the products: the first stride is 0*3 = 0.
  EXPECT_EQ(strides_of({2, 0, 3}), (Shape{0, 3, 1}));

  EXPECT_EQ(shape_text(Shape{2, 3}), "[2, 3]");
  EXPECT_EQ(shape_text(Shape{}), "[]");
  // shape_text also takes signed shapes and prints negative entries as they are.
  const std::vector<std::int64_t> signed_shape = {-1, 4};
  EXPECT_EQ(shape_text(signed_shape), "[-1, 4]");
}

// ---- binary16 ----

TEST(TensorF16, Decode) {
  struct Case {
    std::uint16_t h;
    float want;
  };
  // Binary16 is 1 sign bit, a 5-bit exponent biased by 15 and a 10-bit fraction: 0x3c00 has
  // exponent 15 and is 1.0, 0x0001 is the smallest subnormal 2^-24, 0x0400 the smallest normal
  // 2^-14, 0x7bff the largest finite value 65504, and 0x7c00 is infinity.
  const std::vector<Case> cases = {
      {0x3c00, 1.0f},          {0xc000, -2.0f},          {0x0000, 0.0f},
      {0x0001, 0x1p-24f},      {0x03ff, 1023 * 0x1p-24f}, {0x0400, 0x1p-14f},
      {0x7bff, 65504.0f},      {0x7c00, kInf},           {0xfc00, -kInf},
      {0x3555, 0.333251953125f}, {0x6800, 2048.0f},
  };
  for (const auto& c : cases) EXPECT_EQ(f16_to_f32(c.h), c.want) << std::hex << c.h;
  // 0x8000 is negative zero: it compares equal to 0 but must keep its sign bit.
  EXPECT_TRUE(std::signbit(f16_to_f32(0x8000)));
  EXPECT_EQ(f16_to_f32(0x8000), 0.0f);
  // An all-ones exponent with any nonzero fraction is NaN, whatever the sign and fraction bits.
  EXPECT_TRUE(std::isnan(f16_to_f32(0x7e00)));
  EXPECT_TRUE(std::isnan(f16_to_f32(0x7c01)));
  EXPECT_TRUE(std::isnan(f16_to_f32(0xfe00)));
}

TEST(TensorF16, EncodeRoundsToNearestEven) {
  struct Case {
    float f;
    std::uint16_t want;
  };
  // At 2048 the half spacing is 2, so 2049 sits exactly between 2048 (0x6800, even fraction) and
  // 2050 (0x6801) and must go to the even one.
  const std::vector<Case> cases = {
      {1.0f, 0x3c00},
      {2049.0f, 0x6800},   // tie between 2048 and 2050: even
      {2051.0f, 0x6802},   // tie between 2050 and 2052: even
      {2049.5f, 0x6801},   // above the tie
      {65504.0f, 0x7bff},
      {65519.0f, 0x7bff},
      {65520.0f, 0x7c00},  // tie between the largest finite and 2^16: infinity
      {-1e6f, 0xfc00},
      {kInf, 0x7c00},
      {-kInf, 0xfc00},
      {-0.0f, 0x8000},
      {0x1p-14f, 0x0400},
      {0x1p-24f, 0x0001},
      {0x1p-25f, 0x0000},              // tie between 0 and the smallest subnormal: even
      {std::nextafter(0x1p-25f, 1.0f), 0x0001},
      {3 * 0x1p-25f, 0x0002},          // 1.5 units: tie, even
      {5 * 0x1p-25f, 0x0002},          // 2.5 units: tie, even
      {1023.5f * 0x1p-24f, 0x0400},    // largest subnormal rounds into the normals
      {1e-10f, 0x0000},
      {-1e-10f, 0x8000},
      {1e-45f, 0x0000},                // f32 subnormal
      {0.1f, 0x2e66},
  };
  for (const auto& c : cases) EXPECT_EQ(f32_to_f16(c.f), c.want) << c.f;
}

TEST(TensorF16, NaNStaysNaN) {
  // Each pattern is a float NaN; 0x7f800001 and similar ones have payload bits only in the low 13
  // bits that a half drops, so merely truncating the fraction would produce infinity. The checks
  // require an all-ones exponent, a nonzero fraction and bit 31's sign copied to bit 15.
  for (std::uint32_t bits : {0x7fc00000u, 0xffc00000u, 0x7f800001u, 0x7f801fffu, 0xff800001u}) {
    const std::uint16_t h = f32_to_f16(std::bit_cast<float>(bits));
    EXPECT_EQ(h & 0x7c00u, 0x7c00u) << std::hex << bits;
    EXPECT_NE(h & 0x03ffu, 0u) << std::hex << bits;
    EXPECT_EQ(h & 0x8000u, (bits >> 16) & 0x8000u);
  }
}

TEST(TensorF16, EveryHalfRoundTrips) {
  // Every non-NaN half must survive half to float to half unchanged, both zeros and infinities
  // included; ASSERT stops at the first failure instead of flooding 65536 messages.
  for (std::uint32_t h = 0; h <= 0xffff; ++h) {
    const float f = f16_to_f32(static_cast<std::uint16_t>(h));
    if (std::isnan(f)) continue;
    ASSERT_EQ(f32_to_f16(f), h) << std::hex << h;
  }
}

#if defined(__x86_64__)
// Reference conversions through the F16C instructions with round to nearest even; the target
// attribute allows these two functions to use F16C without building the whole file for it, so they
// are only reached after the runtime check below.
__attribute__((target("f16c"))) std::uint16_t hw_to_f16(float f) {
  return static_cast<std::uint16_t>(_cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT));
}
__attribute__((target("f16c"))) float hw_to_f32(std::uint16_t h) { return _cvtsh_ss(h); }

// Agreement with the processor's conversion over a spread of all float bit
// patterns (NaN payloads included) and every half.
TEST(TensorF16, MatchesHardwareConversion) {
  // Calling the F16C functions on a processor without the extension would raise an illegal
  // instruction, so the test is skipped there.
  if (!__builtin_cpu_supports("f16c")) GTEST_SKIP() << "no F16C";
  // A step of 997 samples about 4.3 million of the 2^32 patterns, and as an odd step it varies the
  // low fraction bits, NaN payloads among them; the 64-bit counter lets the loop end after
  // 0xffffffff instead of wrapping.
  for (std::uint64_t bits = 0; bits <= 0xffffffffull; bits += 997) {
    const float f = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
    ASSERT_EQ(f32_to_f16(f), hw_to_f16(f)) << std::hex << bits;
  }
  for (std::uint32_t h = 0; h <= 0xffff; ++h) {
    const auto hb = static_cast<std::uint16_t>(h);
    // Bit patterns are compared instead of values so NaNs and signed zeros must match exactly.
    ASSERT_EQ(std::bit_cast<std::uint32_t>(f16_to_f32(hb)), std::bit_cast<std::uint32_t>(hw_to_f32(hb)))
        << std::hex << h;
  }
}
#endif

// ---- float to integer ----

TEST(TensorConvert, F64ToI64) {
  // f64_to_i64 truncates toward zero, maps NaN of either sign to 0 and saturates: 2^63 is one past
  // the int64 maximum and clamps to kMax, while -2^63 is exactly kMin. The largest double below
  // 2^63 is 2^63-1024 and converts exactly.
  const std::vector<std::pair<double, std::int64_t>> cases = {
      {0.0, 0},
      {-0.0, 0},
      {2.9, 2},
      {-2.9, -2},
      {-1.5, -1},
      {std::nan(""), 0},
      {-std::nan(""), 0},
      {HUGE_VAL, kMax},
      {-HUGE_VAL, kMin},
      {9223372036854775808.0, kMax},           // 2^63
      {-9223372036854775808.0, kMin},          // -2^63
      {9223372036854774784.0, 9223372036854774784},  // largest double below 2^63
      {-9223372036854774784.0, -9223372036854774784},
      {1e20, kMax},
      {-1e20, kMin},
  };
  for (const auto& [x, want] : cases) EXPECT_EQ(f64_to_i64(x), want) << x;
}

// ---- constructors ----

TEST(TensorMake, ChecksTheCount) {
  // Six int32 values for shape {2, 3}: 6*4 = 24 bytes and row-major strides {3, 1}.
  const HostTensor t = HostTensor::make(Data(std::vector<std::int32_t>{1, 2, 3, 4, 5, 6}), {2, 3});
  EXPECT_EQ(t.dtype(), DType::I32);
  EXPECT_EQ(t.numel(), 6u);
  EXPECT_EQ(t.rank(), 2u);
  EXPECT_EQ(t.nbytes(), 24u);
  EXPECT_EQ(t.strides(), (Shape{3, 1}));
  expect_error([] { HostTensor::make(Data(std::vector<float>{1, 2, 3}), {2, 2}); }, Error::Kind::Shape,
               "shape: tensor data has 3 elements but shape [2, 2] wants 4");
  // An empty shape wants one element, so empty data is rejected; a shape with a zero size accepts
  // empty data.
  expect_error([] { HostTensor::make(Data(std::vector<float>{}), {}); }, Error::Kind::Shape,
               "shape: tensor data has 0 elements but shape [] wants 1");
  EXPECT_EQ(HostTensor::make(Data(std::vector<Bool8>{}), {3, 0}).numel(), 0u);

  // A default-constructed tensor is an f32 scalar holding 0.
  const HostTensor d;
  EXPECT_EQ(d.dtype(), DType::F32);
  EXPECT_EQ(d.rank(), 0u);
  EXPECT_EQ(values_of<float>(d), std::vector<float>{0.0f});
  EXPECT_EQ(values_of<float>(HostTensor::scalar_f32(2.5f)), std::vector<float>{2.5f});
  EXPECT_EQ(values_of<std::int64_t>(HostTensor::const_i64(-3)), std::vector<std::int64_t>{-3});
}

TEST(TensorMake, Zeros) {
  struct Case {
    DType t;
    std::size_t index;
    DType reported;
    std::size_t nbytes;
  };
  // index is the position of the storage alternative in Data, compared against the namespace
  // constants; the F16 row expects f32 storage, hence 6*4 = 24 bytes, while F64 and I64 take 6*8 =
  // 48.
  const std::vector<Case> cases = {
      {DType::F32, F32, DType::F32, 24},  {DType::F16, F32, DType::F32, 24}, {DType::F64, F64, DType::F64, 48},
      {DType::I64, I64, DType::I64, 48},  {DType::I32, I32, DType::I32, 24}, {DType::I8, I8, DType::I8, 6},
      {DType::U8, U8, DType::U8, 6},      {DType::Bool, Bool, DType::Bool, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t.name());
    const HostTensor z = HostTensor::zeros(c.t, {2, 3});
    EXPECT_EQ(z.data.index(), c.index);
    EXPECT_EQ(z.dtype(), c.reported);
    EXPECT_EQ(z.shape, (Shape{2, 3}));
    EXPECT_EQ(z.nbytes(), c.nbytes);
    // as_f64 reads any storage type, so one loop checks the zero fill of all of them.
    for (double v : z.as_f64()) EXPECT_EQ(v, 0.0);
  }
  EXPECT_EQ(bools(HostTensor::zeros(DType::Bool, {2}).as_bool()), (std::vector<bool>{false, false}));
  EXPECT_EQ(HostTensor::zeros(DType::F32, {}).numel(), 1u);
  // 2^62 elements fit in size_t, but 2^62 * 4 bytes is 2^64 and overflows, which gives this
  // allocation message instead of the element-count one.
  expect_error([] { HostTensor::zeros(DType::F32, {std::size_t(1) << 62}); }, Error::Kind::Shape,
               "shape: shape [4611686018427387904] is too large to allocate");
}

// ---- byte encodings ----

std::vector<std::uint8_t> le_bytes(std::initializer_list<int> b) {
  // Narrows each int to a byte so tests can write byte lists as plain int literals.
  std::vector<std::uint8_t> out;
  for (int x : b) out.push_back(static_cast<std::uint8_t>(x));
  return out;
}

TEST(TensorBytes, DecodeEachType) {
  const auto f32b = le_bytes({0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x00, 0xc0});  // 1.0, -2.0
  EXPECT_EQ(values_of<float>(HostTensor::from_bytes(DType::F32, {2}, f32b)), (std::vector<float>{1.0f, -2.0f}));

  const auto f64b = le_bytes({0, 0, 0, 0, 0, 0, 0xf0, 0x3f});  // 1.0
  EXPECT_EQ(values_of<double>(HostTensor::from_bytes(DType::F64, {}, f64b)), std::vector<double>{1.0});

  const auto i64b = le_bytes({0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff});  // -2
  EXPECT_EQ(values_of<std::int64_t>(HostTensor::from_bytes(DType::I64, {1}, i64b)), std::vector<std::int64_t>{-2});

  const auto i32b = le_bytes({0x01, 0x02, 0x00, 0x00, 0xff, 0xff, 0xff, 0x7f});
  EXPECT_EQ(values_of<std::int32_t>(HostTensor::from_bytes(DType::I32, {2}, i32b)),
            (std::vector<std::int32_t>{0x201, 0x7fffffff}));

  // The same three bytes are read as signed and as unsigned: 0x80 is -128 or 128, 0xff is -1 or
  // 255.
  const auto small = le_bytes({0x80, 0x7f, 0xff});
  EXPECT_EQ(values_of<std::int8_t>(HostTensor::from_bytes(DType::I8, {3}, small)),
            (std::vector<std::int8_t>{-128, 127, -1}));
  EXPECT_EQ(values_of<std::uint8_t>(HostTensor::from_bytes(DType::U8, {3}, small)),
            (std::vector<std::uint8_t>{128, 127, 255}));

  const auto boolb = le_bytes({0, 1, 2, 0xff});
  EXPECT_EQ(bools(HostTensor::from_bytes(DType::Bool, {4}, boolb).as_bool()),
            (std::vector<bool>{false, true, true, true}));
  // Any nonzero byte is stored as a plain true.
  EXPECT_EQ(HostTensor::from_bytes(DType::Bool, {4}, boolb).to_bytes(DType::Bool), le_bytes({0, 1, 1, 1}));

  // Half input decodes into f32 storage, so three elements take 3*4 = 12 bytes and the dtype reads
  // F32.
  const HostTensor h = HostTensor::from_bytes(DType::F16, {3}, le_bytes({0x00, 0x3c, 0x01, 0x00, 0x00, 0xfc}));
  EXPECT_EQ(h.data.index(), F32);
  EXPECT_EQ(h.dtype(), DType::F32);
  EXPECT_EQ(h.nbytes(), 12u);
  EXPECT_EQ(values_of<float>(h), (std::vector<float>{1.0f, 0x1p-24f, -kInf}));
}

TEST(TensorBytes, DecodeLengthRules) {
  std::vector<std::uint8_t> twenty(20, 0);
  // Byte 4i+3 is the top byte of each little-endian f32; the 0xff at byte 16 lies past the 16
  // bytes needed and must be ignored.
  for (int i = 0; i < 4; ++i) twenty[4 * i + 3] = 0x3f;  // 0.5 each (0x3f000000)
  twenty[16] = 0xff;
  const HostTensor t = HostTensor::from_bytes(DType::F32, {2, 2}, twenty);
  EXPECT_EQ(values_of<float>(t), (std::vector<float>{0.5f, 0.5f, 0.5f, 0.5f}));
  EXPECT_EQ(t.shape, (Shape{2, 2}));

  const std::span<const std::uint8_t> fifteen(twenty.data(), 15);
  // Fewer bytes than elements times element size is a Shape error; only surplus bytes are
  // tolerated.
  expect_error([&] { HostTensor::from_bytes(DType::F32, {2, 2}, fifteen); }, Error::Kind::Shape,
               "shape: 15 bytes for f32 [2, 2], need 16");
  expect_error([] { HostTensor::from_bytes(DType::F16, {}, {}); }, Error::Kind::Shape,
               "shape: 0 bytes for f16 [], need 2");
  // 2^62 * 8 bytes overflows, and that is reported before any comparison with the empty input.
  expect_error([] { HostTensor::from_bytes(DType::I64, {std::size_t(1) << 62}, {}); }, Error::Kind::Shape,
               "shape: shape [4611686018427387904] has too many elements");
  // Zero elements need zero bytes, so an empty span is accepted.
  EXPECT_EQ(HostTensor::from_bytes(DType::I8, {0, 3}, {}).numel(), 0u);
}

TEST(TensorBytes, EncodeEachType) {
  // to_bytes(F16) applies the same rounding as f32_to_f16, so the ties and the 65520 overflow from
  // EncodeRoundsToNearestEven reappear here.
  const HostTensor f = HostTensor::f32({1.0f, -2.0f, 2049.0f, 2051.0f, 65520.0f, kNaN}, {6});
  const auto f32b = f.to_bytes(DType::F32);
  ASSERT_EQ(f32b.size(), 24u);
  EXPECT_EQ(std::vector<std::uint8_t>(f32b.begin(), f32b.begin() + 8),
            le_bytes({0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x00, 0xc0}));
  EXPECT_EQ(f.to_bytes(DType::F16),
            le_bytes({0x00, 0x3c, 0x00, 0xc0, 0x00, 0x68, 0x02, 0x68, 0x00, 0x7c, 0x00, 0x7e}));

  // For U8, 300.7 saturates to 255, -1.5 to 0, NaN becomes 0 and 1e20 saturates to 255; for I8 the
  // same inputs give 127, -1 (byte 255), 0 and 127.
  const HostTensor v = HostTensor::f32({300.7f, -1.5f, kNaN, 1e20f}, {4});
  // Floats saturate to the integer type's range (NaN is 0).
  EXPECT_EQ(v.to_bytes(DType::U8), le_bytes({255, 0, 0, 255}));
  EXPECT_EQ(v.to_bytes(DType::I8), le_bytes({127, 255, 0, 127}));
  EXPECT_EQ(v.to_bytes(DType::I32),
            le_bytes({0x2c, 0x01, 0, 0, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0x7f}));
  EXPECT_EQ(v.to_bytes(DType::I64).size(), 32u);
  // Bool encoding tests for nonzero, and NaN is nonzero, so every entry becomes 1.
  EXPECT_EQ(v.to_bytes(DType::Bool), le_bytes({1, 1, 1, 1}));
  EXPECT_EQ(v.to_bytes(DType::F64).size(), 32u);

  const HostTensor i = HostTensor::i64({1, -1}, {2});
  EXPECT_EQ(i.to_bytes(DType::I64), le_bytes({1, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));
  EXPECT_EQ(i.to_bytes(DType::F64), le_bytes({0, 0, 0, 0, 0, 0, 0xf0, 0x3f, 0, 0, 0, 0, 0, 0, 0xf0, 0xbf}));
  EXPECT_EQ(i.to_bytes(DType::Bool), le_bytes({1, 1}));
  // An empty tensor encodes to an empty byte vector for any target.
  EXPECT_TRUE(HostTensor::f32({}, {0}).to_bytes(DType::F16).empty());

  // Round trip through every byte form keeps the values that fit.
  const HostTensor small = HostTensor::i32({0, 1, -5, 100}, {2, 2});
  // The values fit exactly in every listed type, f16 and i8 included; U8 is left out because -5
  // would saturate to 0.
  for (DType t : {DType::F32, DType::F16, DType::F64, DType::I64, DType::I32, DType::I8}) {
    const HostTensor back = HostTensor::from_bytes(t, small.shape, small.to_bytes(t));
    EXPECT_EQ(back.as_i64().to_vector(), (std::vector<std::int64_t>{0, 1, -5, 100})) << t.name();
  }
}

// ---- views and casts ----

TEST(TensorViews, BorrowWhenTheTypeMatches) {
  // When the requested type matches storage, the view points at the stored vector itself, checked
  // by comparing data pointers.
  const HostTensor f = HostTensor::f32({1.5f, -2.5f}, {2});
  const auto vf = f.as_f32();
  EXPECT_EQ(vf.data(), f.get_if<float>()->data());
  const HostTensor i = HostTensor::i64({4}, {1});
  EXPECT_EQ(i.as_i64().data(), i.get_if<std::int64_t>()->data());
  const HostTensor b = HostTensor::boolean({true}, {1});
  EXPECT_EQ(b.as_bool().data(), b.get_if<Bool8>()->data());
  const HostTensor d = HostTensor::f64({0.25}, {1});
  EXPECT_EQ(d.as_f64().data(), d.get_if<double>()->data());

  // A converted view owns its values, also after a move.
  auto owned = f.as_i64();
  EXPECT_NE(static_cast<const void*>(owned.data()), static_cast<const void*>(f.get_if<float>()->data()));
  // Moving the converted view must carry its own buffer along; the values are 1.5 and -2.5
  // truncated toward zero.
  const View<std::int64_t> moved(std::move(owned));
  EXPECT_EQ(moved.to_vector(), (std::vector<std::int64_t>{1, -2}));
  EXPECT_EQ(std::vector<std::int64_t>(moved.span().begin(), moved.span().end()), (std::vector<std::int64_t>{1, -2}));
}

TEST(TensorViews, ConversionTable) {
  // as_bool treats 0 and -0 as false and everything else, NaN included, as true; as_i64 truncates
  // and saturates, so -3.75 gives -3, 1e20 kMax and -inf kMin.
  const HostTensor f = HostTensor::f32({0.0f, -0.0f, kNaN, 0.25f, -3.75f, 1e20f, -kInf}, {7});
  EXPECT_EQ(bools(f.as_bool()), (std::vector<bool>{false, false, true, true, true, true, true}));
  EXPECT_EQ(f.as_i64().to_vector(), (std::vector<std::int64_t>{0, 0, 0, 0, -3, kMax, kMin}));
  EXPECT_EQ(f.as_f64()[3], 0.25);
  // The f32 literal 1e20f is not exactly 1e20, so the expected value widens the float instead of
  // using the double literal.
  EXPECT_EQ(f.as_f64()[5], static_cast<double>(1e20f));

  // Narrowing doubles outside the f32 range gives signed infinity, 0.1 rounds to the nearest float
  // and NaN stays NaN.
  const HostTensor d = HostTensor::f64({1e300, -1e300, 0.1, std::nan("")}, {4});
  const auto df = d.as_f32();
  EXPECT_EQ(df[0], kInf);
  EXPECT_EQ(df[1], -kInf);
  EXPECT_EQ(df[2], 0.1f);
  EXPECT_TRUE(std::isnan(df[3]));
  EXPECT_EQ(d.as_i64().to_vector(), (std::vector<std::int64_t>{kMax, kMin, 0, 0}));
  EXPECT_EQ(bools(d.as_bool()), (std::vector<bool>{true, true, true, true}));

  const HostTensor i = HostTensor::i64({16777217, kMin, 0}, {3});
  // 16777217 is 2^24+1, halfway between the floats 2^24 and 2^24+2; ties to even picks 2^24.
  EXPECT_EQ(i.as_f32()[0], 16777216.0f);  // nearest, ties to even
  EXPECT_EQ(i.as_f64()[1], -9223372036854775808.0);
  EXPECT_EQ(bools(i.as_bool()), (std::vector<bool>{true, true, false}));

  const HostTensor i32 = HostTensor::i32({-7, 2147483647}, {2});
  EXPECT_EQ(i32.as_i64().to_vector(), (std::vector<std::int64_t>{-7, 2147483647}));
  EXPECT_EQ(i32.as_f64()[1], 2147483647.0);
  // 2147483647 is not representable in f32 and rounds up to 2^31.
  EXPECT_EQ(i32.as_f32()[1], 2147483648.0f);

  const HostTensor i8(Data(std::vector<std::int8_t>{-128, 5}), {2});
  EXPECT_EQ(i8.as_i64().to_vector(), (std::vector<std::int64_t>{-128, 5}));
  EXPECT_EQ(i8.as_f32()[0], -128.0f);
  const HostTensor u8(Data(std::vector<std::uint8_t>{255, 0}), {2});
  EXPECT_EQ(u8.as_i64().to_vector(), (std::vector<std::int64_t>{255, 0}));
  EXPECT_EQ(u8.as_f64()[0], 255.0);
  EXPECT_EQ(bools(u8.as_bool()), (std::vector<bool>{true, false}));

  const HostTensor b = HostTensor::boolean({true, false}, {2});
  EXPECT_EQ(b.as_f32().to_vector(), (std::vector<float>{1.0f, 0.0f}));
  EXPECT_EQ(b.as_f64().to_vector(), (std::vector<double>{1.0, 0.0}));
  EXPECT_EQ(b.as_i64().to_vector(), (std::vector<std::int64_t>{1, 0}));
}

TEST(TensorCast, ByTarget) {
  // cast builds a new tensor of the target type with the same shape.
  const HostTensor v = HostTensor::f32({300.7f, -1.5f, kNaN, 1e20f}, {2, 2});
  const HostTensor u8 = v.cast(DType::U8);
  EXPECT_EQ(u8.shape, (Shape{2, 2}));
  // Floats truncate toward zero and saturate to the target's range; NaN is 0.
  EXPECT_EQ(values_of<std::uint8_t>(u8), (std::vector<std::uint8_t>{255, 0, 0, 255}));
  EXPECT_EQ(values_of<std::int64_t>(v.cast(DType::I64)), (std::vector<std::int64_t>{300, -1, 0, kMax}));
  EXPECT_EQ(values_of<std::int32_t>(v.cast(DType::I32)), (std::vector<std::int32_t>{300, -1, 0, 2147483647}));
  EXPECT_EQ(values_of<std::int8_t>(v.cast(DType::I8)), (std::vector<std::int8_t>{127, -1, 0, 127}));
  // 2147483647.9 truncates to 2147483647, which fits int32; -200.5 truncates to -200, then
  // saturates to -128 for I8 and 0 for U8.
  const HostTensor edges = HostTensor::f64({kInf, -kInf, 1e10, -1e10, 2147483647.9, -200.5}, {6});
  EXPECT_EQ(values_of<std::int32_t>(edges.cast(DType::I32)),
            (std::vector<std::int32_t>{2147483647, -2147483647 - 1, 2147483647, -2147483647 - 1, 2147483647, -200}));
  EXPECT_EQ(values_of<std::int8_t>(edges.cast(DType::I8)), (std::vector<std::int8_t>{127, -128, 127, -128, 127, -128}));
  EXPECT_EQ(values_of<std::uint8_t>(edges.cast(DType::U8)), (std::vector<std::uint8_t>{255, 0, 255, 0, 255, 0}));
  EXPECT_EQ(bools(v.cast(DType::Bool).as_bool()), (std::vector<bool>{true, true, true, true}));

  // Integer to narrower integer keeps the low bits instead of saturating: 2^31 in 32 bits is
  // -2^31, -129 has low byte 0x7f so gives 127, 256 and kMin have zero low bits and give 0.
  const HostTensor big = HostTensor::i64({2147483648, -129, 256, kMin}, {4});
  EXPECT_EQ(values_of<std::int32_t>(big.cast(DType::I32)),
            (std::vector<std::int32_t>{-2147483647 - 1, -129, 256, 0}));
  EXPECT_EQ(values_of<std::int8_t>(big.cast(DType::I8)), (std::vector<std::int8_t>{0, 127, 0, 0}));
  EXPECT_EQ(values_of<std::uint8_t>(big.cast(DType::U8)), (std::vector<std::uint8_t>{0, 127, 0, 0}));

  // f16 and f32 both give f32 storage; same type is a copy.
  const HostTensor h = HostTensor::i32({3}, {1}).cast(DType::F16);
  EXPECT_EQ(h.data.index(), F32);
  EXPECT_EQ(values_of<float>(h), std::vector<float>{3.0f});
  // ...but a cast to f16 holds f16 values: rounded to nearest even, overflow
  // to infinity, as a following cast back to f32 would see them.
  const HostTensor r = HostTensor::f32({2049.0f, 2051.0f, 0.1f, 70000.0f}, {4}).cast(DType::F16);
  // 0.1 rounds to the nearest half, 0.0999755859375, and 70000 lies beyond 65520 so it becomes
  // infinity.
  EXPECT_EQ(values_of<float>(r), (std::vector<float>{2048.0f, 2052.0f, 0.0999755859375f, kInf}));
  const HostTensor same = v.cast(DType::F32);
  // A cast to the same type still allocates a fresh buffer.
  EXPECT_NE(same.get_if<float>()->data(), v.get_if<float>()->data());
  EXPECT_EQ(same.shape, v.shape);
  EXPECT_EQ(values_of<double>(HostTensor::boolean({true}, {}).cast(DType::F64)), std::vector<double>{1.0});
}

// ---- scalar readers, reshape, gather ----

TEST(TensorScalar, Readers) {
  // Any shape with exactly one element counts as a scalar, such as {1, 1}; scalar_i64 truncates
  // toward zero and saturates like f64_to_i64.
  EXPECT_EQ(HostTensor::f32({2.9f}, {1, 1}).scalar_i64(), 2);
  EXPECT_EQ(HostTensor::f32({-2.9f}, {}).scalar_i64(), -2);
  EXPECT_EQ(HostTensor::i64({7}, {1}).scalar_f64(), 7.0);
  EXPECT_EQ(HostTensor::boolean({true}, {}).scalar_i64(), 1);
  EXPECT_EQ(HostTensor::f64({1e300}, {}).scalar_i64(), kMax);
  expect_error([] { HostTensor::f32({1, 2}, {2}).scalar_i64(); }, Error::Kind::Shape,
               "shape: expected a scalar, got shape [2]");
  // A zero-element tensor is rejected just like a multi-element one.
  expect_error([] { HostTensor::f32({}, {0}).scalar_f64(); }, Error::Kind::Shape,
               "shape: expected a scalar, got shape [0]");
}

TEST(TensorReshape, SameCountOnly) {
  const HostTensor t = HostTensor::i64({1, 2, 3, 4, 5, 6}, {2, 3});
  // reshaped returns a new tensor and leaves the source shape untouched.
  const HostTensor r = t.reshaped({3, 2});
  EXPECT_EQ(r.shape, (Shape{3, 2}));
  EXPECT_EQ(values_of<std::int64_t>(r), values_of<std::int64_t>(t));
  EXPECT_EQ(t.shape, (Shape{2, 3}));
  EXPECT_EQ(HostTensor::scalar_f32(1).reshaped({1, 1, 1}).shape, (Shape{1, 1, 1}));
  expect_error([&] { t.reshaped({4}); }, Error::Kind::Shape, "shape: cannot reshape [2, 3] into [4]");
  // An element count that overflows is reported as a reshape mismatch, not with the numel overflow
  // message.
  expect_error([&] { t.reshaped({std::size_t(1) << 32, std::size_t(1) << 32}); }, Error::Kind::Shape,
               "shape: cannot reshape [2, 3] into [4294967296, 4294967296]");
}

TEST(TensorGather, Flat) {
  const HostTensor t = HostTensor::i32({10, 11, 12, 13, 14, 15}, {2, 3});
  // Indices address the flattened row-major data and may repeat: 5 is row 1, column 2, value 15.
  const std::vector<std::size_t> idx = {5, 0, 0, 3};
  const HostTensor g = t.gather_flat({2, 2}, idx);
  EXPECT_EQ(g.dtype(), DType::I32);
  EXPECT_EQ(g.shape, (Shape{2, 2}));
  EXPECT_EQ(values_of<std::int32_t>(g), (std::vector<std::int32_t>{15, 10, 10, 13}));
  // An empty index list fills an output shape with zero elements.
  EXPECT_EQ(t.gather_flat({0}, {}).numel(), 0u);

  const HostTensor b = HostTensor::boolean({true, false}, {2});
  const std::vector<std::size_t> bi = {1, 1, 0};
  EXPECT_EQ(bools(b.gather_flat({3}, bi).as_bool()), (std::vector<bool>{false, false, true}));

  const std::vector<std::size_t> bad = {0, 6};
  // Index 6 equals the element count, so it is out of range; this is reported as Internal, not
  // Shape.
  expect_error([&] { t.gather_flat({2}, bad); }, Error::Kind::Internal,
               "internal: gather_flat: index 6 out of range for 6 elements");
  // The same bad indices with shape {3} fail on the count, so the count of indices is checked
  // before their range.
  expect_error([&] { t.gather_flat({3}, bad); }, Error::Kind::Internal,
               "internal: gather_flat: 2 indices for shape [3]");
}

// ---- one-line text ----

TEST(TensorBrief, Forms) {
  struct Case {
    HostTensor t;
    std::string want;
  };
  // brief prints the dtype name, the shape and at most four values, adding ".." when more remain.
  // Floats get four decimals, so 0.00005 prints as 0.0001 and -0.0 keeps its sign. NaN of either
  // sign prints as NaN and infinities as inf or -inf; half data from bytes reports f32.
  const std::vector<Case> cases = {
      {HostTensor::f32({0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}, {2, 3}), "f32[2, 3][0.1000, 0.2000, 0.3000, 0.4000, ..]"},
      {HostTensor::const_i64(5), "i64[][5]"},
      {HostTensor::f32({}, {0}), "f32[0][]"},
      {HostTensor::boolean({true, false, true, true, false}, {5}), "bool[5][true, false, true, true, ..]"},
      {HostTensor(Data(std::vector<std::uint8_t>{0, 1, 200, 255}), {4}), "u8[4][0, 1, 200, 255]"},
      {HostTensor(Data(std::vector<std::int8_t>{-128, 3}), {2, 1}), "i8[2, 1][-128, 3]"},
      {HostTensor::i32({-7}, {1, 1, 1}), "i32[1, 1, 1][-7]"},
      {HostTensor::f32({kNaN, -kNaN, kInf, -kInf, 1.0f}, {5}), "f32[5][NaN, NaN, inf, -inf, ..]"},
      {HostTensor::f64({-2.5, 1e10, 0.00005, -0.0}, {4}), "f64[4][-2.5000, 10000000000.0000, 0.0001, -0.0000]"},
      {HostTensor::from_bytes(DType::F16, {1}, le_bytes({0x00, 0x3c})), "f32[1][1.0000]"},
      {HostTensor::i64({1, 2, 3, 4, 5}, {5, 1}), "i64[5, 1][1, 2, 3, 4, ..]"},
  };
  // Each case is compared as an exact string, so any change in spacing or precision fails here.
  for (const auto& c : cases) EXPECT_EQ(c.t.brief(), c.want);
}

}  // namespace
