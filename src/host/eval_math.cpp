/*
 * Evaluates elementwise arithmetic, comparisons, unary functions, Clip, the Reduce* family and
 * Softmax on host tensors. `eval` looks up the node's op_type in small name tables and routes to
 * `binary`, `compare`, `unary`, `clip`, `reduce` or `softmax`. Two-operand ops broadcast through
 * `bcast_apply`, which takes a flat fast path when it can and otherwise walks rows with an
 * odometer. Integer arithmetic runs in int64 with wrapping, and `int_result` then narrows the
 * result to the target element type. Reductions share `reduce_walk`, which folds each input
 * element into an output slot chosen by per-dimension output strides.
 */
#include "host/eval_math.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "error.h"
#include "host/broadcast.h"

namespace quorvel::host::eval_math {

namespace {

using error::Error;
using ir::DType;
using tensor::Bool8;
using tensor::Shape;

// Default Clip bounds; `clip_bound` widens them to double, so a missing bound never limits any
// value.
constexpr float kInfF = std::numeric_limits<float>::infinity();

// Tests which storage alternative the variant holds, not the declared dtype: only F32 and F64
// storage count as float here.
bool is_float_data(const HostTensor& t) noexcept {
  return t.data.index() == tensor::F32 || t.data.index() == tensor::F64;
}
bool is_f64_data(const HostTensor& t) noexcept { return t.data.index() == tensor::F64; }

// Wrapping signed 64-bit arithmetic: done in unsigned, where overflow is
// defined, and converted back (modular since C++20).
inline std::int64_t wrap_add(std::int64_t a, std::int64_t b) noexcept {
  // Example: wrap_add(INT64_MAX, 1) gives INT64_MIN instead of being undefined behaviour.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
inline std::int64_t wrap_sub(std::int64_t a, std::int64_t b) noexcept {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}
inline std::int64_t wrap_mul(std::int64_t a, std::int64_t b) noexcept {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}
inline std::int64_t wrap_neg(std::int64_t a) noexcept {
  return static_cast<std::int64_t>(std::uint64_t{0} - static_cast<std::uint64_t>(a));
}
// Truncating division; a zero divisor gives 0 and the one overflowing
// quotient (INT64_MIN / -1) wraps to INT64_MIN.
inline std::int64_t safe_div(std::int64_t a, std::int64_t b) noexcept {
  if (b == 0) return 0;
  if (b == -1) return wrap_neg(a);
  return a / b;
}

// Larger / smaller of two floats; a NaN operand is the result (NaN
// propagates); equal operands give `b`.
template <typename T>
inline T max_nan(T a, T b) noexcept {
  // NaN has to be caught before the comparison: `a > b` is false when a is NaN, so the final line
  // alone would return b and lose the NaN.
  if (std::isnan(a)) return a;
  if (std::isnan(b)) return b;
  return a > b ? a : b;
}
template <typename T>
inline T min_nan(T a, T b) noexcept {
  if (std::isnan(a)) return a;
  if (std::isnan(b)) return b;
  return a < b ? a : b;
}

// The element type of the result comes from T, so a vector<float> makes an f32 tensor and a
// vector<double> makes an f64 tensor.
template <typename T>
HostTensor float_tensor(std::vector<T>&& v, Shape shape) {
  return HostTensor(tensor::Data(std::move(v)), std::move(shape));
}

// Converts a 64-bit integer result to an integer element type, keeping the
// low bits (bool: nonzero is true).
template <typename T>
std::vector<T> narrow_to(const std::vector<std::int64_t>& v) {
  // Conversion to a narrower integer keeps the value modulo 2^N: 300 becomes 44 as uint8, and 200
  // becomes -56 as int8.
  std::vector<T> out = tensor::storage<T>(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = static_cast<T>(v[i]);
  return out;
}

// Maps an int64 result onto the requested integer or Bool type; any float or other dtype is an
// internal error.
HostTensor int_result(std::vector<std::int64_t>&& v, DType t, Shape shape) {
  switch (t) {
    case DType::I64:
      return HostTensor::i64(std::move(v), std::move(shape));
    case DType::I32:
      return HostTensor::i32(narrow_to<std::int32_t>(v), std::move(shape));
    case DType::I8:
      return HostTensor(tensor::Data(narrow_to<std::int8_t>(v)), std::move(shape));
    case DType::U8:
      return HostTensor(tensor::Data(narrow_to<std::uint8_t>(v)), std::move(shape));
    case DType::Bool: {
      // Bool checks for zero rather than keeping low bits, so 256 becomes true here, while it
      // would become 0 as uint8.
      std::vector<Bool8> b(v.size());
      for (std::size_t i = 0; i < v.size(); ++i) b[i] = Bool8(v[i] != 0);
      return HostTensor::boolean(std::move(b), std::move(shape));
    }
    default:
      throw Error::internal(fmt::format("integer result of element type {}", t));
  }
}

// ---- broadcasting ----

// Per output dimension, the element step of `src` broadcast into `out`
// (0 where the source dimension is 1 or missing).
Shape bcast_steps(const Shape& src, const Shape& out) {
  // Assumes src has no more dimensions than out, as a broadcast shape guarantees. Example: src
  // [3,1] into out [2,3,4] gives off 1, then steps [0,1,0]. The dimension of 3 has step 1, and the
  // missing and size-1 dimensions have step 0.
  Shape steps(out.size(), 0);
  const std::size_t off = out.size() - src.size();
  std::size_t stride = 1;
  for (std::size_t k = src.size(); k-- > 0;) {
    steps[off + k] = src[k] == 1 ? 0 : stride;
    stride *= src[k];
  }
  return steps;
}

// o[i] = f(A[ia(i)], B[ib(i)]) over the broadcast output `out` of `n`
// elements, in row-major order. An operand holding as many elements as the
// output is read in its own order (its shape differs from `out` at most by
// dimensions of 1); a one-element operand is repeated.
template <typename TA, typename TB, typename TO, typename F>
void bcast_apply(const TA* a, const Shape& as, const TB* b, const Shape& bs, const Shape& out, std::size_t n, TO* o,
                 F f) {
  // The early return also protects `n / inner` below. A rank-0 output has n == 1, so one of the
  // flat paths takes it, and the general case always sees rank >= 1 and inner >= 1.
  if (n == 0) return;
  const std::size_t na = tensor::numel_of(as);
  const std::size_t nb = tensor::numel_of(bs);
  // An operand with n elements has the output's shape apart from size-1 dimensions, so its flat
  // index matches the output's index.
  if (na == n && nb == n) {
    for (std::size_t i = 0; i < n; ++i) o[i] = f(a[i], b[i]);
    return;
  }
  if (na == 1 && nb == n) {
    const TA av = a[0];
    for (std::size_t i = 0; i < n; ++i) o[i] = f(av, b[i]);
    return;
  }
  if (na == n && nb == 1) {
    const TB bv = b[0];
    for (std::size_t i = 0; i < n; ++i) o[i] = f(a[i], bv);
    return;
  }
  // General case: rows along the last output dimension, an odometer over
  // the dimensions before it.
  const std::size_t rank = out.size();
  const Shape sa = bcast_steps(as, out);
  const Shape sb = bcast_steps(bs, out);
  const std::size_t inner = out[rank - 1];
  // A last-dimension step can only be 1 (the operand spans that dimension) or 0 (broadcast along
  // it). The final else branch therefore handles the case where both steps are 0, with inner == 1.
  const std::size_t ia = sa[rank - 1];
  const std::size_t ib = sb[rank - 1];
  const std::size_t rows = n / inner;
  Shape coord(rank, 0);
  std::size_t offa = 0, offb = 0;
  for (std::size_t row = 0; row < rows; ++row) {
    const TA* pa = a + offa;
    const TB* pb = b + offb;
    if (ia == 1 && ib == 1) {
      for (std::size_t k = 0; k < inner; ++k) o[k] = f(pa[k], pb[k]);
    } else if (ia == 0 && ib == 1) {
      const TA av = pa[0];
      for (std::size_t k = 0; k < inner; ++k) o[k] = f(av, pb[k]);
    } else if (ia == 1 && ib == 0) {
      const TB bv = pb[0];
      for (std::size_t k = 0; k < inner; ++k) o[k] = f(pa[k], bv);
    } else {
      for (std::size_t k = 0; k < inner; ++k) o[k] = f(pa[k * ia], pb[k * ib]);
    }
    o += inner;
    // Odometer over all dimensions except the last. Each row adds the step of the innermost
    // unfinished dimension, and when a dimension wraps it takes back step * extent. Example: out
    // [2,3,4], a steps [0,1,0]. offa goes 0,1,2, then wraps back to 0 as dimension 0 advances, so
    // a's three rows are reused for both outer indices.
    for (std::size_t d = rank - 1; d-- > 0;) {
      offa += sa[d];
      offb += sb[d];
      if (++coord[d] < out[d]) break;
      offa -= sa[d] * out[d];
      offb -= sb[d] * out[d];
      coord[d] = 0;
    }
  }
}

enum class BinOp { Add, Sub, Mul, Div, Pow, Max, Min };
enum class CmpOp { Greater, GreaterOrEqual, Less, LessOrEqual, Equal, And, Or };
enum class UnOp {
  Neg, Abs, Sqrt, Exp, Log, Sin, Cos, Tanh, Sigmoid, Elu, Relu, Erf, Reciprocal, Floor, Ceil, GeluErf
};
enum class RedOp { Sum, Mean, Prod, Max, Min };

// Linear search over a small table. nullopt for an unknown name also lets `eval` use these lookups
// as membership tests.
std::optional<BinOp> bin_op(std::string_view op) {
  static constexpr std::array<std::pair<std::string_view, BinOp>, 7> kOps{{
      {"Add", BinOp::Add}, {"Sub", BinOp::Sub}, {"Mul", BinOp::Mul}, {"Div", BinOp::Div},
      {"Pow", BinOp::Pow}, {"Max", BinOp::Max}, {"Min", BinOp::Min},
  }};
  for (const auto& [name, v] : kOps)
    if (name == op) return v;
  return std::nullopt;
}

std::optional<CmpOp> cmp_op(std::string_view op) {
  static constexpr std::array<std::pair<std::string_view, CmpOp>, 7> kOps{{
      {"Greater", CmpOp::Greater}, {"GreaterOrEqual", CmpOp::GreaterOrEqual}, {"Less", CmpOp::Less},
      {"LessOrEqual", CmpOp::LessOrEqual}, {"Equal", CmpOp::Equal}, {"And", CmpOp::And}, {"Or", CmpOp::Or},
  }};
  for (const auto& [name, v] : kOps)
    if (name == op) return v;
  return std::nullopt;
}

std::optional<UnOp> un_op(std::string_view op) {
  static constexpr std::array<std::pair<std::string_view, UnOp>, 16> kOps{{
      {"Neg", UnOp::Neg}, {"Abs", UnOp::Abs}, {"Sqrt", UnOp::Sqrt}, {"Exp", UnOp::Exp},
      {"Log", UnOp::Log}, {"Sin", UnOp::Sin}, {"Cos", UnOp::Cos}, {"Tanh", UnOp::Tanh},
      {"Sigmoid", UnOp::Sigmoid}, {"Elu", UnOp::Elu}, {"Relu", UnOp::Relu}, {"Erf", UnOp::Erf},
      {"Reciprocal", UnOp::Reciprocal}, {"Floor", UnOp::Floor}, {"Ceil", UnOp::Ceil}, {"GeluErf", UnOp::GeluErf},
  }};
  for (const auto& [name, v] : kOps)
    if (name == op) return v;
  return std::nullopt;
}

// Maps the ONNX Reduce* names to the shared reduction kinds.
std::optional<RedOp> red_op(std::string_view op) {
  static constexpr std::array<std::pair<std::string_view, RedOp>, 5> kOps{{
      {"ReduceSum", RedOp::Sum}, {"ReduceMean", RedOp::Mean}, {"ReduceProd", RedOp::Prod},
      {"ReduceMax", RedOp::Max}, {"ReduceMin", RedOp::Min},
  }};
  for (const auto& [name, v] : kOps)
    if (name == op) return v;
  return std::nullopt;
}

// Abramowitz and Stegun 7.1.26, evaluated in double on the widened input.
float erf_approx(float xf) noexcept {
  // The polynomial is computed for |x| and the sign is applied at the end, since erf is odd.
  // Working in double keeps the float result from picking up rounding from the intermediate steps.
  const double x = xf;
  const double t = 1.0 / (1.0 + 0.3275911 * std::fabs(x));
  const double p = ((((1.061405429 * t - 1.453152027) * t + 1.421413741) * t - 0.284496736) * t + 0.254829592) * t;
  const double y = 1.0 - p * std::exp(-x * x);
  return static_cast<float>(x >= 0.0 ? y : -y);
}

template <typename T, typename F>
void map_values(const T* x, std::size_t n, T* o, F f) {
  for (std::size_t i = 0; i < n; ++i) o[i] = f(x[i]);
}

// erf in the element type: the f32 path keeps its one-pass approximation,
// f64 uses the library's.
template <typename T>
T erf_of(T v) noexcept {
  // The branch is chosen at compile time, so each instantiation holds only one of the two calls.
  if constexpr (std::is_same_v<T, double>) {
    return std::erf(v);
  } else {
    return erf_approx(v);
  }
}

template <typename T>
void unary_values(UnOp op, const T* x, std::size_t n, T* o, T alpha) {
  // Constants are of type T so each lambda computes entirely in the element type. alpha is used
  // only by Elu.
  const T one = 1, zero = 0, half = 0.5;
  switch (op) {
    case UnOp::Neg: return map_values(x, n, o, [](T v) { return -v; });
    case UnOp::Abs: return map_values(x, n, o, [](T v) { return std::fabs(v); });
    case UnOp::Sqrt: return map_values(x, n, o, [](T v) { return std::sqrt(v); });
    case UnOp::Exp: return map_values(x, n, o, [](T v) { return std::exp(v); });
    case UnOp::Log: return map_values(x, n, o, [](T v) { return std::log(v); });
    case UnOp::Sin: return map_values(x, n, o, [](T v) { return std::sin(v); });
    case UnOp::Cos: return map_values(x, n, o, [](T v) { return std::cos(v); });
    case UnOp::Tanh: return map_values(x, n, o, [](T v) { return std::tanh(v); });
    case UnOp::Sigmoid: return map_values(x, n, o, [one](T v) { return one / (one + std::exp(-v)); });
    case UnOp::Elu:
      // Example with alpha 1: v = -1 gives e^-1 - 1 = about -0.632. A NaN input fails `v >= zero`
      // and comes out as NaN through exp.
      return map_values(x, n, o, [alpha, one, zero](T v) { return v >= zero ? v : (std::exp(v) - one) * alpha; });
    // The isnan test keeps NaN: `v > zero` is false for NaN, so without it NaN would turn into 0.
    case UnOp::Relu: return map_values(x, n, o, [zero](T v) { return v > zero || std::isnan(v) ? v : zero; });
    case UnOp::Erf: return map_values(x, n, o, [](T v) { return erf_of(v); });
    case UnOp::Reciprocal: return map_values(x, n, o, [one](T v) { return one / v; });
    case UnOp::Floor: return map_values(x, n, o, [](T v) { return std::floor(v); });
    case UnOp::Ceil: return map_values(x, n, o, [](T v) { return std::ceil(v); });
    case UnOp::GeluErf: {
      // The constant is the square root of two, so the lambda computes 0.5 * v * (1 + erf(v / sqrt
      // 2)) under the name rsqrt2.
      const T rsqrt2 = static_cast<T>(1.4142135623730951);
      return map_values(x, n, o, [=](T v) { return (half * v) * (one + erf_of(v / rsqrt2)); });
    }
  }
}

template <typename T>
HostTensor binary_values(BinOp op, const HostTensor& a, const HostTensor& b, const Shape& out) {
  // Both operands are read as T whatever their storage, so the operation and the result are in the
  // precision the caller chose.
  const auto av = a.as_float<T>();
  const auto bv = b.as_float<T>();
  const std::size_t n = tensor::numel_of(out);
  std::vector<T> o = tensor::storage<T>(n);
  auto run = [&](auto f) { bcast_apply(av.data(), a.shape, bv.data(), b.shape, out, n, o.data(), f); };
  switch (op) {
    case BinOp::Add: run([](T x, T y) { return x + y; }); break;
    case BinOp::Sub: run([](T x, T y) { return x - y; }); break;
    case BinOp::Mul: run([](T x, T y) { return x * y; }); break;
    case BinOp::Div: run([](T x, T y) { return x / y; }); break;
    case BinOp::Pow: run([](T x, T y) { return std::pow(x, y); }); break;
    case BinOp::Max: run([](T x, T y) { return max_nan(x, y); }); break;
    case BinOp::Min: run([](T x, T y) { return min_nan(x, y); }); break;
  }
  return float_tensor(std::move(o), out);
}

// The range of an integer element type, for results that saturate.
std::pair<std::int64_t, std::int64_t> int_range(DType t) {
  // Limits that `power` clamps to. Bool is {0,1}, and I64 and any other type fall to the full
  // int64 range.
  switch (t) {
    case DType::I32: return {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()};
    case DType::I8: return {std::numeric_limits<std::int8_t>::min(), std::numeric_limits<std::int8_t>::max()};
    case DType::U8: return {0, std::numeric_limits<std::uint8_t>::max()};
    case DType::Bool: return {0, 1};
    default: return {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()};
  }
}

// x to the power y, exactly, by squaring; a result beyond [lo, hi] saturates.
// A negative power truncates toward zero: 1 for base 1, +-1 for base -1,
// else 0 (also for base 0).
std::int64_t int_pow(std::int64_t x, std::int64_t y, std::int64_t lo, std::int64_t hi) noexcept {
  // The order of the checks matters: base 1 or exponent 0 is tested before the negative-exponent
  // case, so 1^-3 is 1 and 0^0 is 1. `odd` is read before the loop shifts y away. Trace 3^5: r 3,
  // b 9, b 81, r 243.
  const bool odd = (y & 1) != 0;
  if (x == 1 || y == 0) return std::clamp<std::int64_t>(1, lo, hi);
  if (x == -1) return std::clamp<std::int64_t>(odd ? -1 : 1, lo, hi);
  if (y < 0 || x == 0) return std::clamp<std::int64_t>(0, lo, hi);
  const bool negative = x < 0 && odd;
  std::int64_t r = 1;
  std::int64_t b = x;
  for (;;) {
    // The builtin returns true on overflow. The sign of the true result (negative base, odd power)
    // decides which end it saturates to.
    if ((y & 1) != 0 && __builtin_mul_overflow(r, b, &r)) return negative ? lo : hi;
    y >>= 1;
    if (y == 0) break;
    // |b| >= 2 and bits of y remain, so an overflowing square means the
    // result's magnitude is beyond the 64-bit range too.
    if (__builtin_mul_overflow(b, b, &b)) return negative ? lo : hi;
  }
  // Clamps to the narrower type: with an I8 base, 2^7 = 128 becomes 127.
  return std::clamp(r, lo, hi);
}

// Pow: the result takes the base's element type; float bases compute in
// their own precision. Integer bases with integer powers are exact; with
// float powers they compute in double and truncate toward zero. Both
// saturate to the base type's range (NaN gives 0), as float-to-integer
// casts do.
HostTensor power(const HostTensor& a, const HostTensor& b, const Shape& out) {
  // The result keeps the base's dtype. An F32 base with an F64 exponent computes in double and is
  // cast back to the base type.
  const DType ta = a.dtype();
  if (ta == DType::F64) return binary_values<double>(BinOp::Pow, a, b, out);
  if (ta.is_float()) {
    if (b.dtype() == DType::F64) return binary_values<double>(BinOp::Pow, a, b, out).cast(ta);
    return binary_values<float>(BinOp::Pow, a, b, out);
  }
  const auto [lo, hi] = int_range(ta);
  const std::size_t n = tensor::numel_of(out);
  std::vector<std::int64_t> o(n);
  const auto av = a.as_i64();
  if (b.dtype().is_float()) {
    const auto bv = b.as_f64();
    bcast_apply(av.data(), a.shape, bv.data(), b.shape, out, n, o.data(), [lo, hi](std::int64_t x, double y) {
      // Example: base 2 with exponent 0.5 gives 1.414..., which truncates to 1. With an I8 base, 2
      // ** 10.0 = 1024 clamps to 127.
      return std::clamp(tensor::f64_to_i64(std::pow(static_cast<double>(x), y)), lo, hi);
    });
  } else {
    const auto bv = b.as_i64();
    bcast_apply(av.data(), a.shape, bv.data(), b.shape, out, n, o.data(),
                [lo, hi](std::int64_t x, std::int64_t y) { return int_pow(x, y, lo, hi); });
  }
  return int_result(std::move(o), ta, out);
}

// Computes in int64 and narrows to r afterwards, so arithmetic wraps rather than saturates: I8 100
// + 100 gives 200, then -56. r can be I64 even when neither operand is, since mixed integer types
// widen.
HostTensor binary_int(BinOp op, const HostTensor& a, const HostTensor& b, const Shape& out, DType r) {
  const auto av = a.as_i64();
  const auto bv = b.as_i64();
  const std::size_t n = tensor::numel_of(out);
  std::vector<std::int64_t> o = tensor::storage<std::int64_t>(n);
  auto run = [&](auto f) { bcast_apply(av.data(), a.shape, bv.data(), b.shape, out, n, o.data(), f); };
  using I = std::int64_t;
  switch (op) {
    case BinOp::Add: run([](I x, I y) { return wrap_add(x, y); }); break;
    case BinOp::Sub: run([](I x, I y) { return wrap_sub(x, y); }); break;
    case BinOp::Mul: run([](I x, I y) { return wrap_mul(x, y); }); break;
    case BinOp::Div: run([](I x, I y) { return safe_div(x, y); }); break;
    case BinOp::Max: run([](I x, I y) { return std::max(x, y); }); break;
    case BinOp::Min: run([](I x, I y) { return std::min(x, y); }); break;
    case BinOp::Pow: throw Error::internal("integer Pow");  // Pow always takes the float path
  }
  return int_result(std::move(o), r, out);
}

template <typename T>
void compare_values(CmpOp op, const T* a, const Shape& as, const T* b, const Shape& bs, const Shape& out,
                    std::size_t n, Bool8* o) {
  // The output is Bool8. And and Or write nothing here because `compare` runs them on bool-read
  // operands before it gets this far.
  auto run = [&](auto f) { bcast_apply(a, as, b, bs, out, n, o, f); };
  switch (op) {
    case CmpOp::Greater: run([](T x, T y) { return Bool8(x > y); }); break;
    case CmpOp::GreaterOrEqual: run([](T x, T y) { return Bool8(x >= y); }); break;
    case CmpOp::Less: run([](T x, T y) { return Bool8(x < y); }); break;
    case CmpOp::LessOrEqual: run([](T x, T y) { return Bool8(x <= y); }); break;
    case CmpOp::Equal: run([](T x, T y) { return Bool8(x == y); }); break;
    case CmpOp::And:
    case CmpOp::Or: break;  // handled by the caller
  }
}

// Walks X in row-major order and combines every element into its output:
// `ostep[d]` is the output stride of input dimension d (0 when reduced).
template <typename T, typename A, typename F>
void reduce_walk(const T* x, const Shape& s, const Shape& ostep, std::size_t n, A* out, F f) {
  // The n == 0 return protects `n / inner`. A rank-0 input has exactly one element, which goes
  // straight into out[0].
  if (n == 0) return;
  const std::size_t rank = s.size();
  if (rank == 0) {
    f(out[0], x[0]);
    return;
  }
  const std::size_t inner = s[rank - 1];
  const std::size_t istep = ostep[rank - 1];
  const std::size_t rows = n / inner;
  Shape coord(rank, 0);
  std::size_t off = 0;
  for (std::size_t row = 0; row < rows; ++row) {
    A* po = out + off;
    // A last-dimension output step of 0 means that dimension is reduced, so the whole row folds
    // into one accumulator that stays fixed.
    if (istep == 0) {
      A& acc = po[0];
      for (std::size_t k = 0; k < inner; ++k) f(acc, x[k]);
    } else {
      for (std::size_t k = 0; k < inner; ++k) f(po[k * istep], x[k]);
    }
    x += inner;
    // Same odometer as in `bcast_apply`, but it moves only the output offset; x simply advances a
    // row at a time.
    for (std::size_t d = rank - 1; d-- > 0;) {
      off += ostep[d];
      if (++coord[d] < s[d]) break;
      off -= ostep[d] * s[d];
      coord[d] = 0;
    }
  }
}

// w is the number of outputs and c the number of inputs folded into each one. When c is 0, the
// outputs keep their initial value: ReduceMax over an empty axis gives -inf, and Mean stays 0
// because the division is skipped.
template <typename T>
HostTensor reduce_values(RedOp code, const HostTensor& x, const Shape& ostep, std::size_t w, std::size_t c,
                         Shape out_shape) {
  const auto xv = x.as_float<T>();
  const T inf = std::numeric_limits<T>::infinity();
  T init = 0;
  if (code == RedOp::Prod) init = 1;
  if (code == RedOp::Max) init = -inf;
  if (code == RedOp::Min) init = inf;
  std::vector<T> o(w, init);
  auto run = [&](auto f) { reduce_walk(xv.data(), x.shape, ostep, x.numel(), o.data(), f); };
  switch (code) {
    case RedOp::Sum:
    case RedOp::Mean: run([](T& acc, T v) { acc = v + acc; }); break;
    case RedOp::Prod: run([](T& acc, T v) { acc = v * acc; }); break;
    // NaN propagates: once acc is NaN, `v > acc` is false, so only another NaN replaces it.
    case RedOp::Max: run([](T& acc, T v) { if (v > acc || std::isnan(v)) acc = v; }); break;
    case RedOp::Min: run([](T& acc, T v) { if (v < acc || std::isnan(v)) acc = v; }); break;
  }
  if (code == RedOp::Mean && c != 0) {
    const T cf = static_cast<T>(c);
    for (T& v : o) v /= cf;
  }
  return float_tensor(std::move(o), std::move(out_shape));
}

// Reads a Clip bound: the one-element input when present, else the
// attribute of the older opsets, else `def`.
double clip_bound(const ir::Node& node, Inputs inputs, std::size_t pos, std::string_view attr, float def) {
  if (const HostTensor* t = eval::opt(inputs, pos)) return t->scalar_f64();
  return static_cast<double>(node.attr_f(attr, def));
}

template <typename T>
HostTensor clip_values(const HostTensor& x, double lo, double hi) {
  const auto xv = x.as_float<T>();
  const std::size_t n = xv.size();
  const T lov = static_cast<T>(lo), hiv = static_cast<T>(hi);
  std::vector<T> o = tensor::storage<T>(n);
  for (std::size_t i = 0; i < n; ++i) {
    const T v = xv[i];
    const double w = v;
    o[i] = w < lo ? lov : (w > hi ? hiv : v);
  }
  return float_tensor(std::move(o), x.shape);
}

HostTensor clip(const ir::Node& node, Inputs inputs) {
  const HostTensor& x = eval::need(node, inputs, 0);
  const double min = clip_bound(node, inputs, 1, "min", -kInfF);
  const double hi = clip_bound(node, inputs, 2, "max", kInfF);
  // A min above the max gives the max everywhere (min(max(x, lo), hi)).
  const double lo = std::min(min, hi);
  // Checked only when there are elements, so an empty tensor is returned even with a NaN bound.
  if (x.numel() > 0 && (std::isnan(lo) || std::isnan(hi))) throw Error::model("Clip bound is NaN");
  if (is_f64_data(x)) return clip_values<double>(x, lo, hi);
  if (is_float_data(x)) return clip_values<float>(x, lo, hi);
  // Integer inputs: bounds of the integer type read exactly from their input.
  const auto xv = x.as_i64();
  // Missing inputs leave that side unbounded. The min/max attributes are not read on this path.
  const std::int64_t min_i = eval::opt(inputs, 1) ? eval::opt(inputs, 1)->scalar_i64() : std::numeric_limits<std::int64_t>::min();
  const std::int64_t hi_i = eval::opt(inputs, 2) ? eval::opt(inputs, 2)->scalar_i64() : std::numeric_limits<std::int64_t>::max();
  const std::int64_t lo_i = std::min(min_i, hi_i);
  std::vector<std::int64_t> o(xv.size());
  for (std::size_t i = 0; i < o.size(); ++i) o[i] = std::min(std::max(xv[i], lo_i), hi_i);
  return int_result(std::move(o), x.dtype(), x.shape);
}

HostTensor logical_not(const HostTensor& x) {
  // Reads the input as bools, so numeric inputs are treated as nonzero or zero.
  const auto xv = x.as_bool();
  std::vector<Bool8> o(xv.size());
  for (std::size_t i = 0; i < xv.size(); ++i) o[i] = Bool8(!xv[i]);
  return HostTensor::boolean(std::move(o), x.shape);
}

// Axes come from input 1 when it is given, else from the "axes" attribute. With neither, `reduce`
// receives nullopt. keepdims defaults to on and noop_with_empty_axes to off.
HostTensor reduce_node(std::string_view op, const ir::Node& node, Inputs inputs) {
  const HostTensor& x = eval::need(node, inputs, 0);
  std::vector<std::int64_t> list;
  bool has_list = false;
  if (const HostTensor* a = eval::opt(inputs, 1)) {
    list = a->as_i64().to_vector();
    has_list = true;
  } else if (auto attr = node.attr_ints("axes")) {
    list = std::move(*attr);
    has_list = true;
  }
  const bool keepdims = node.attr_i("keepdims", 1) != 0;
  const bool noop = node.attr_i("noop_with_empty_axes", 0) != 0;
  std::optional<std::span<const std::int64_t>> axes;
  if (has_list) axes = std::span<const std::int64_t>(list);
  return reduce(op, x, axes, keepdims, noop);
}

}  // namespace

// Equal types are kept. Otherwise, any float operand gives F32 and all-integer pairs give I64, so
// I32 with U8 gives I64.
ir::DType result_dtype(const HostTensor& a, const HostTensor& b) {
  const DType ta = a.dtype();
  const DType tb = b.dtype();
  if (ta == tb) return ta;
  if (ta.is_float() || tb.is_float()) return DType::F32;
  return DType::I64;
}

// Pow is sent to `power` before r is used, so its result follows the base's type rather than
// `result_dtype`.
HostTensor binary(std::string_view op, const HostTensor& a, const HostTensor& b) {
  const auto code = bin_op(op);
  if (!code) throw Error::internal(fmt::format("host binary op {}", op));
  const Shape out = broadcast::broadcast_shapes(a.shape, b.shape);
  const DType r = result_dtype(a, b);
  if (*code == BinOp::Pow) return power(a, b, out);
  if (r == DType::F64) return binary_values<double>(*code, a, b, out);
  if (r.is_float()) return binary_values<float>(*code, a, b, out);
  return binary_int(*code, a, b, out, r);
}

// And and Or read bools. All-integer pairs compare in int64, two F32 operands compare in float,
// and any other pair (any f64 or a float mixed with an integer) compares in double.
HostTensor compare(std::string_view op, const HostTensor& a, const HostTensor& b) {
  const auto code = cmp_op(op);
  if (!code) throw Error::internal(fmt::format("host compare op {}", op));
  const Shape out = broadcast::broadcast_shapes(a.shape, b.shape);
  const std::size_t n = tensor::numel_of(out);
  std::vector<Bool8> o = tensor::storage<Bool8>(n);
  if (*code == CmpOp::And || *code == CmpOp::Or) {
    const auto av = a.as_bool();
    const auto bv = b.as_bool();
    if (*code == CmpOp::And)
      bcast_apply(av.data(), a.shape, bv.data(), b.shape, out, n, o.data(),
                  [](Bool8 x, Bool8 y) { return Bool8(x && y); });
    else
      bcast_apply(av.data(), a.shape, bv.data(), b.shape, out, n, o.data(),
                  [](Bool8 x, Bool8 y) { return Bool8(x || y); });
  } else if (!is_float_data(a) && !is_float_data(b)) {
    // Integers compare exactly; through doubles, 64-bit values above 2^53
    // would meet their neighbours.
    const auto av = a.as_i64();
    const auto bv = b.as_i64();
    compare_values(*code, av.data(), a.shape, bv.data(), b.shape, out, n, o.data());
  } else if (a.data.index() == tensor::F32 && b.data.index() == tensor::F32) {
    // Widening f32 to f64 is exact and order-preserving, so comparing the
    // floats directly gives the same answers without the conversion.
    const auto av = a.as_f32();
    const auto bv = b.as_f32();
    compare_values(*code, av.data(), a.shape, bv.data(), b.shape, out, n, o.data());
  } else {
    const auto av = a.as_f64();
    const auto bv = b.as_f64();
    compare_values(*code, av.data(), a.shape, bv.data(), b.shape, out, n, o.data());
  }
  return HostTensor::boolean(std::move(o), out);
}

// Unknown names are reported as unsupported here, unlike the other dispatchers, which treat them
// as internal errors.
HostTensor unary(std::string_view op, const HostTensor& x, float alpha) {
  const auto code = un_op(op);
  if (!code) throw Error::unsupported(fmt::format("host unary {}", op));
  // The functions defined for integer types compute in the integer type.
  if ((*code == UnOp::Neg || *code == UnOp::Abs || *code == UnOp::Relu) && !is_float_data(x)) {
    // Results are narrowed back to x's type: I8 -128 negates to 128 in int64, which narrows back
    // to -128. wrap_neg(INT64_MIN) stays INT64_MIN.
    const auto xv = x.as_i64();
    std::vector<std::int64_t> o(xv.size());
    if (*code == UnOp::Neg) {
      for (std::size_t i = 0; i < o.size(); ++i) o[i] = wrap_neg(xv[i]);
    } else if (*code == UnOp::Abs) {
      for (std::size_t i = 0; i < o.size(); ++i) o[i] = xv[i] < 0 ? wrap_neg(xv[i]) : xv[i];
    } else {
      for (std::size_t i = 0; i < o.size(); ++i) o[i] = std::max<std::int64_t>(xv[i], 0);
    }
    return int_result(std::move(o), x.dtype(), x.shape);
  }
  if (is_f64_data(x)) {
    const auto xv = x.as_f64();
    std::vector<double> o(xv.size());
    unary_values<double>(*code, xv.data(), xv.size(), o.data(), alpha);
    return float_tensor(std::move(o), x.shape);
  }
  // Any op other than Neg, Abs or Relu on integer or f32 input reads the input as f32 and returns
  // f32.
  const auto xv = x.as_f32();
  std::vector<float> o(xv.size());
  unary_values<float>(*code, xv.data(), xv.size(), o.data(), alpha);
  return float_tensor(std::move(o), x.shape);
}

// Reduces over the selected axes. keepdims decides whether reduced dimensions stay as 1 or are
// dropped, and noop_with_empty_axes turns an absent or empty axis list into returning x unchanged.
HostTensor reduce(std::string_view op, const HostTensor& x, std::optional<std::span<const std::int64_t>> axes,
                  bool keepdims, bool noop_with_empty_axes) {
  const auto code = red_op(op);
  if (!code) throw Error::internal(fmt::format("host reduce op {}", op));
  const Shape& s = x.shape;
  const std::size_t rank = s.size();

  // Never empty, so a rank-0 input still has an entry to mark or fill.
  std::vector<bool> reduced(std::max<std::size_t>(rank, 1), false);
  if (axes && !axes->empty()) {
    // Axes are normalized before marking. A repeated axis just marks the same entry again.
    for (const std::int64_t a : *axes) reduced[eval::norm_axis(a, rank)] = true;
  } else if (noop_with_empty_axes) {
    // No axes, or an empty list, with noop_with_empty_axes: nothing is
    // reduced.
    return x;
  } else {
    // No axes (or an empty list) without noop reduces every dimension, so the output has one
    // element.
    std::fill(reduced.begin(), reduced.end(), true);
  }

  // Example: s [2,3,4] reduced on axis 1 gives kept [2,1,4]. out_shape is [2,4] without keepdims
  // and [2,1,4] with it.
  Shape kept(rank);
  Shape out_shape;
  for (std::size_t i = 0; i < rank; ++i) {
    kept[i] = reduced[i] ? 1 : s[i];
    if (!keepdims && !reduced[i]) out_shape.push_back(s[i]);
  }
  if (keepdims) out_shape = kept;

  // Output stride of every input dimension (0 for reduced ones).
  Shape ostep = tensor::strides_of(kept);
  for (std::size_t i = 0; i < rank; ++i)
    if (reduced[i]) ostep[i] = 0;

  const std::size_t n = x.numel();
  const std::size_t w = tensor::numel_of(kept);
  // c is the number of inputs per output: 24 / 8 = 3 in the example above. A zero-size kept shape
  // gives c = 0 and avoids dividing by zero.
  const std::size_t c = w == 0 ? 0 : n / w;

  if (!is_float_data(x) && *code == RedOp::Mean) {
    // The exact sum (128 bits hold any count of 64-bit values a tensor can
    // have), divided with truncation toward zero; the mean lies within the
    // type's range.
    using I = std::int64_t;
    using Wide = __int128;
    const auto xv = x.as_i64();
    std::vector<Wide> acc(w, 0);
    reduce_walk(xv.data(), s, ostep, n, acc.data(), [](Wide& a, I v) { a += v; });
    std::vector<I> o(w, 0);
    if (c != 0)
      for (std::size_t i = 0; i < w; ++i) o[i] = static_cast<I>(acc[i] / static_cast<Wide>(c));
    return int_result(std::move(o), x.dtype(), std::move(out_shape));
  }

  if (!is_float_data(x)) {
    using I = std::int64_t;
    const auto xv = x.as_i64();
    // The starting values are the identity of each operation over int64: the extreme values for
    // Max and Min, 1 for Prod and 0 for Sum.
    I init = 0;
    if (*code == RedOp::Prod) init = 1;
    if (*code == RedOp::Max) init = std::numeric_limits<I>::min();
    if (*code == RedOp::Min) init = std::numeric_limits<I>::max();
    std::vector<I> o(w, init);
    auto run = [&](auto f) { reduce_walk(xv.data(), s, ostep, n, o.data(), f); };
    switch (*code) {
      // Sum and Prod wrap in int64 before `int_result` narrows to x's type.
      case RedOp::Sum: run([](I& acc, I v) { acc = wrap_add(acc, v); }); break;
      case RedOp::Prod: run([](I& acc, I v) { acc = wrap_mul(acc, v); }); break;
      case RedOp::Max: run([](I& acc, I v) { acc = std::max(acc, v); }); break;
      case RedOp::Min: run([](I& acc, I v) { acc = std::min(acc, v); }); break;
      case RedOp::Mean: break;
    }
    return int_result(std::move(o), x.dtype(), std::move(out_shape));
  }

  if (is_f64_data(x)) return reduce_values<double>(*code, x, ostep, w, c, std::move(out_shape));
  return reduce_values<float>(*code, x, ostep, w, c, std::move(out_shape));
}

template <typename T>
HostTensor softmax_values(const HostTensor& x, std::size_t axis) {
  const Shape& s = x.shape;
  if (axis >= s.size())
    throw Error::shape(fmt::format("softmax axis {} needs a tensor of higher rank than {}", axis, s.size()));
  const std::size_t d = s[axis];
  std::size_t outer = 1, inner = 1;
  for (std::size_t i = 0; i < axis; ++i) outer *= s[i];
  for (std::size_t i = axis + 1; i < s.size(); ++i) inner *= s[i];

  const auto xv = x.as_float<T>();
  std::vector<T> o(xv.size(), T(0));
  // Any zero extent means an empty tensor, which is returned as zeros with x's shape.
  if (outer == 0 || d == 0 || inner == 0) return float_tensor(std::move(o), s);
  // With inner == 1 each slice is d contiguous elements, so it is handled in a single pass per
  // row.
  if (inner == 1) {
    for (std::size_t ob = 0; ob < outer; ++ob) {
      const T* px = xv.data() + ob * d;
      T* po = o.data() + ob * d;
      T m = -std::numeric_limits<T>::infinity();
      // A NaN in the slice makes m NaN, and every output of that slice becomes NaN.
      for (std::size_t k = 0; k < d; ++k) m = max_nan(m, px[k]);
      T total = 0;
      for (std::size_t k = 0; k < d; ++k) {
        const T e = std::exp(px[k] - m);
        po[k] = e;
        total += e;
      }
      for (std::size_t k = 0; k < d; ++k) po[k] /= total;
    }
  } else {
    // Slices interleave with stride `inner`: run all `inner` slices of a
    // block together, row by row, so memory is read in order. Each slice
    // still sees its elements in k order.
    std::vector<T> m(inner), total(inner);
    for (std::size_t ob = 0; ob < outer; ++ob) {
      const T* px = xv.data() + ob * d * inner;
      T* po = o.data() + ob * d * inner;
      std::fill(m.begin(), m.end(), -std::numeric_limits<T>::infinity());
      std::fill(total.begin(), total.end(), T(0));
      for (std::size_t k = 0; k < d; ++k)
        for (std::size_t j = 0; j < inner; ++j) m[j] = max_nan(m[j], px[k * inner + j]);
      for (std::size_t k = 0; k < d; ++k) {
        for (std::size_t j = 0; j < inner; ++j) {
          const T e = std::exp(px[k * inner + j] - m[j]);
          po[k * inner + j] = e;
          total[j] += e;
        }
      }
      for (std::size_t k = 0; k < d; ++k)
        for (std::size_t j = 0; j < inner; ++j) po[k * inner + j] /= total[j];
    }
  }
  return float_tensor(std::move(o), s);
}

// Only f64 storage runs in double. Every other input, including integers, is read as float and
// returns f32.
HostTensor softmax(const HostTensor& x, std::size_t axis) {
  if (is_f64_data(x)) return softmax_values<double>(x, axis);
  return softmax_values<float>(x, axis);
}

// The order of the tests matters. Max and Min are also in the bin_op table but are variadic, so
// they are handled first.
Outputs eval(const ir::Node& node, Inputs inputs) {
  const std::string_view op = node.op_type;
  Outputs out;
  if (op == "Max" || op == "Min") {
    // One or more inputs, folded left to right.
    HostTensor acc = eval::need(node, inputs, 0);
    // With a single input the loop does not run, and a copy of that input is returned.
    for (std::size_t k = 1; k < std::max<std::size_t>(inputs.size(), 1); ++k)
      acc = binary(op, acc, eval::need(node, inputs, k));
    out.push_back(std::move(acc));
  } else if (bin_op(op)) {
    const HostTensor& a = eval::need(node, inputs, 0);
    const HostTensor& b = eval::need(node, inputs, 1);
    out.push_back(binary(op, a, b));
  } else if (cmp_op(op)) {
    const HostTensor& a = eval::need(node, inputs, 0);
    const HostTensor& b = eval::need(node, inputs, 1);
    out.push_back(compare(op, a, b));
  } else if (op == "Not") {
    out.push_back(logical_not(eval::need(node, inputs, 0)));
  } else if (un_op(op)) {
    const HostTensor& x = eval::need(node, inputs, 0);
    // alpha defaults to 1.0 and goes to every unary function, but only Elu reads it.
    out.push_back(unary(op, x, node.attr_f("alpha", 1.0f)));
  } else if (op == "Clip") {
    out.push_back(clip(node, inputs));
  } else if (red_op(op)) {
    out.push_back(reduce_node(op, node, inputs));
  } else if (op == "Softmax") {
    const HostTensor& x = eval::need(node, inputs, 0);
    // The default axis -1 is normalized against x's rank, so the last dimension is used.
    const std::size_t axis = eval::norm_axis(node.attr_i("axis", -1), x.rank());
    out.push_back(softmax(x, axis));
  } else {
    throw Error::unsupported(fmt::format("host math op {}", op));
  }
  return out;
}

}  // namespace quorvel::host::eval_math
