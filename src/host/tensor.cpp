/*
 * Implements the host tensor: element counts checked for 64-bit overflow, row-major strides,
 * binary16 conversion, and HostTensor's construction, conversion, encoding and inspection methods.
 * Storage is a variant of typed vectors. A read in another element type goes through view_as,
 * which borrows the vector when the type matches and otherwise builds a converted copy using
 * convert. Narrowing to i32, i8 or u8 goes through narrow_all in both cast and to_bytes, so the
 * two agree. f16 has no storage alternative: from_bytes widens it to f32, cast rounds f32 values
 * through f16, and to_bytes encodes the f32 values back to two bytes each.
 */
#include "host/tensor.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <type_traits>

#include <sys/mman.h>

#include "error.h"

namespace quorvel::host::tensor {

using error::Error;

// put_raw and get_raw copy native element bytes as they are, so those byte encodings are
// little-endian only on such a host; the f16 and bool paths assemble their bytes one at a time.
static_assert(std::endian::native == std::endian::little, "the byte encodings assume a little-endian host");

namespace {

// Product of `shape` into `out`; false when it does not fit in 64 bits.
bool checked_numel(const Shape& shape, std::size_t& out) noexcept {
  // Zero is checked before any multiplication, so a shape like [2^40, 2^40, 0] counts 0 elements
  // instead of reporting an overflow from the first two dimensions.
  for (std::size_t d : shape)
    if (d == 0) {
      out = 0;
      return true;
    }
  // The empty shape (a scalar) never enters the loop and counts 1.
  std::size_t n = 1;
  for (std::size_t d : shape)
    if (__builtin_mul_overflow(n, d, &n)) return false;
  out = n;
  return true;
}

template <typename Vec>
using elem_t = typename std::decay_t<Vec>::value_type;

// The number of stored elements, whatever the shape says; make compares it with numel_of.
std::size_t storage_count(const Data& data) noexcept {
  return std::visit([](const auto& v) { return v.size(); }, data);
}

// One element converted to T by the conversion rules of the views.
template <typename T, typename E>
T convert(E e) noexcept {
  // Bool8 targets are tested before the float-to-i64 case, so a conversion to Bool8 yields 0 or 1
  // rather than a truncated value.
  if constexpr (std::is_same_v<T, E>) {
    return e;
  } else if constexpr (std::is_same_v<T, Bool8>) {
    return Bool8(e != 0);  // NaN is nonzero; -0.0 compares equal to 0
  } else if constexpr (std::is_same_v<E, Bool8>) {
    return static_cast<T>(e.v != 0 ? 1 : 0);
  } else if constexpr (std::is_same_v<T, std::int64_t> && std::is_floating_point_v<E>) {
    // Going through f64_to_i64 saturates and maps NaN to 0, where a plain static_cast of an
    // out-of-range float is undefined.
    return f64_to_i64(static_cast<double>(e));
  } else {
    // Every remaining pair is a plain static_cast, so i64 to float rounds to the nearest
    // representable value.
    return static_cast<T>(e);
  }
}

template <typename T>
View<T> view_as(const Data& data) {
  return std::visit(
      [](const auto& vec) -> View<T> {
        using E = elem_t<decltype(vec)>;
        // A borrowed view points into the vector itself, which is why a View must not outlive its
        // tensor.
        if constexpr (std::is_same_v<E, T>) {
          return View<T>(vec.data(), vec.size());
        } else {
          std::vector<T> out;
          out.reserve(vec.size());
          for (const E& e : vec) out.push_back(convert<T>(e));
          return View<T>(std::move(out));
        }
      },
      data);
}

// The low bits of a 64-bit value, two's complement, as the narrower type.
template <typename T>
T wrap_to(std::int64_t v) noexcept {
  using U = std::make_unsigned_t<T>;
  // Narrowing through the unsigned type keeps the low bits, so 300 becomes 44 as i8, and -1 stays
  // -1.
  return static_cast<T>(static_cast<U>(static_cast<std::uint64_t>(v)));
}

template <typename T>
std::vector<T> wrap_all(const View<std::int64_t>& v) {
  std::vector<T> out = storage<T>(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = wrap_to<T>(v[i]);
  return out;
}

// A float as a narrower integer: truncated toward zero and saturated to the
// type's range; NaN is 0.
template <typename T>
T saturate_to(double x) noexcept {
  // Truncation toward zero: -3.7 gives -3, and 1e10 as i32 gives 2147483647 through the max test.
  if (std::isnan(x)) return 0;
  if (x <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (x >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(x);
}

// The elements of `data` as the narrower integer type T: floats saturate,
// integers keep their low bits.
template <typename T>
std::vector<T> narrow_all(const Data& data) {
  // Floats take their own path so they saturate rather than wrap: 300.0 as u8 gives 255, while the
  // integer 300 gives 44.
  if (data.index() == F32 || data.index() == F64) {
    return std::visit(
        [](const auto& vec) -> std::vector<T> {
          using E = elem_t<decltype(vec)>;
          std::vector<T> out = storage<T>(vec.size());
          // At run time only the float alternatives reach this lambda; the branch keeps the lambda
          // valid for the other element types.
          if constexpr (std::is_floating_point_v<E>)
            for (std::size_t i = 0; i < vec.size(); ++i) out[i] = saturate_to<T>(static_cast<double>(vec[i]));
          return out;
        },
        data);
  }
  // Integers and bools are widened to i64 first and then keep their low bits.
  return wrap_all<T>(view_as<std::int64_t>(data));
}


template <typename T>
void put_raw(std::vector<std::uint8_t>& out, const T* p, std::size_t n) {
  out.resize(n * sizeof(T));
  // With n of 0 the memcpy is skipped, since the vector's data pointer may then be null.
  if (n > 0) std::memcpy(out.data(), p, n * sizeof(T));
}

template <typename T>
std::vector<T> get_raw(std::span<const std::uint8_t> bytes, std::size_t n) {
  // Aligned bytes (ONNX Runtime's tensors) are copied in one pass, without
  // first filling the new storage.
  if (n > 0 && reinterpret_cast<std::uintptr_t>(bytes.data()) % alignof(T) == 0) {
    const T* p = reinterpret_cast<const T*>(bytes.data());
    return error::allocating(n * sizeof(T), [&] {
      std::vector<T> out;
      out.reserve(n);
      // The hint is given after reserve and before insert, while the new pages are still
      // untouched.
      advise_huge_pages(out.data(), n * sizeof(T));
      out.insert(out.end(), p, p + n);
      return out;
    });
  }
  // The unaligned fallback: the vector is first filled with zeros, then overwritten.
  std::vector<T> out = storage<T>(n);
  if (n > 0) std::memcpy(out.data(), bytes.data(), n * sizeof(T));
  return out;
}

template <typename T>
std::string value_text(T v) {
  if constexpr (std::is_same_v<T, Bool8>) {
    // value_text spells the values that brief prints; floats get four decimals, NaN and infinities
    // are written out.
    return v ? "true" : "false";
  } else if constexpr (std::is_floating_point_v<T>) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    return fmt::format("{:.4f}", v);
  } else if constexpr (std::is_signed_v<T>) {
    return fmt::format("{}", static_cast<std::int64_t>(v));
  } else {
    return fmt::format("{}", static_cast<std::uint64_t>(v));
  }
}

Error too_many_elements(const Shape& shape) {
  return Error::shape(fmt::format("shape {} has too many elements", shape_text(shape)));
}

}  // namespace

void advise_huge_pages(void* p, std::size_t bytes) noexcept {
  constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t{1} << 21;
  // Under two huge pages there can be no whole aligned huge page to advise, so the hint is
  // skipped.
  if (p == nullptr || bytes < 2 * HUGE_PAGE) return;
  // begin rounds up and end rounds down to 2 MiB: p = 0x1000 with 6 MiB gives begin 0x200000 and
  // end 0x600000, so 4 MiB are advised.
  const auto begin = (reinterpret_cast<std::uintptr_t>(p) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(HUGE_PAGE - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

std::size_t numel_of(const Shape& shape) {
  std::size_t n = 0;
  if (!checked_numel(shape, n)) throw too_many_elements(shape);
  return n;
}

Shape strides_of(const Shape& shape) {
  Shape strides(shape.size());
  std::size_t s = 1;
  // Counting down with i-- > 0 lets the unsigned index stop after position 0.
  for (std::size_t i = shape.size(); i-- > 0;) {
    strides[i] = s;
    s *= shape[i];  // unsigned, so a shape whose product does not fit wraps instead of overflowing
  }
  return strides;
}

namespace {
template <typename T>
std::string shape_text_of(std::span<const T> shape) {
  std::string out = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("{}", shape[i]);
  }
  out += "]";
  return out;
}
}  // namespace

std::string shape_text(std::span<const std::size_t> shape) { return shape_text_of(shape); }
std::string shape_text(std::span<const std::int64_t> shape) { return shape_text_of(shape); }

float f16_to_f32(std::uint16_t h) noexcept {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  const std::uint32_t exp = (h >> 10) & 0x1fu;
  const std::uint32_t mant = h & 0x3ffu;
  // Exponent field 0 means zero or a subnormal.
  if (exp == 0) {
    // Zero or subnormal: mant * 2^-24, exact in single precision.
    const float mag = static_cast<float>(mant) * 0x1p-24f;
    return sign ? -mag : mag;
  }
  if (exp == 31) {
    if (mant == 0) return std::bit_cast<float>(sign | 0x7f800000u);
    return std::bit_cast<float>(sign | 0x7fc00000u | (mant << 13));  // NaN, quiet, payload kept
  }
  // The exponent is rebiased from 15 to 127 and the 10 mantissa bits move up by 13: 0x3C00 has
  // exponent 15 and mantissa 0, giving 0x3F800000, which is 1.0.
  return std::bit_cast<float>(sign | ((exp + 127 - 15) << 23) | (mant << 13));
}

std::uint16_t f32_to_f16(float f) noexcept {
  const std::uint32_t x = std::bit_cast<std::uint32_t>(f);
  const std::uint16_t sign = static_cast<std::uint16_t>((x >> 16) & 0x8000u);
  const std::uint32_t abs = x & 0x7fffffffu;
  // Any absolute bit pattern above infinity's is a NaN.
  if (abs > 0x7f800000u) {
    // NaN: keep the top payload bits and force a quiet NaN so it never
    // turns into infinity.
    return static_cast<std::uint16_t>(sign | 0x7e00u | ((abs >> 13) & 0x3ffu));
  }
  if (abs == 0x7f800000u) return static_cast<std::uint16_t>(sign | 0x7c00u);

  // Exponent field 0 (zero and f32 subnormals) gives e = -112, so those take the early zero
  // return.
  const int e = static_cast<int>(abs >> 23) - 127 + 15;  // biased half exponent
  const std::uint32_t mant = abs & 0x7fffffu;
  // Too large for a half even before rounding; the result is infinity.
  if (e >= 31) return static_cast<std::uint16_t>(sign | 0x7c00u);

  std::uint32_t q;
  std::uint32_t rem;
  std::uint32_t half;
  if (e <= 0) {
    // Subnormal half (or zero): the value in units of 2^-24.
    if (e < -10) return sign;  // below 2^-25: rounds to zero
    // The implicit leading 1 is restored before shifting down into units of 2^-24. Example: 2^-24
    // has e = -9, shift 23, sig 0x800000, so q = 1, rem = 0, the smallest half subnormal.
    const std::uint32_t sig = mant | 0x800000u;
    const unsigned shift = static_cast<unsigned>(14 - e);  // 14..24
    q = sig >> shift;
    rem = sig & ((1u << shift) - 1u);
    half = 1u << (shift - 1);
  } else {
    // Normal case: the exponent sits above the top 10 mantissa bits and the dropped 13 bits decide
    // rounding; 1.0 has e = 15 and q = 0x3C00.
    q = (static_cast<std::uint32_t>(e) << 10) | (mant >> 13);
    rem = mant & 0x1fffu;
    half = 0x1000u;
  }
  // Round to nearest, ties to even; a carry moves into the exponent, and out
  // of the largest finite value into infinity, as it should.
  if (rem > half || (rem == half && (q & 1u))) ++q;
  return static_cast<std::uint16_t>(sign | q);
}

std::int64_t f64_to_i64(double x) noexcept {
  if (std::isnan(x)) return 0;
  // 2^63 is exact in a double, so anything at or above it saturates before the cast could
  // overflow.
  if (x >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (x <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

HostTensor HostTensor::make(Data data, Shape shape) {
  // make rejects a shape whose element count differs from the stored count, and a shape whose
  // count overflows.
  const std::size_t want = numel_of(shape);
  const std::size_t have = storage_count(data);
  if (have != want)
    throw Error::shape(
        fmt::format("tensor data has {} elements but shape {} wants {}", have, shape_text(shape), want));
  return HostTensor(std::move(data), std::move(shape));
}

HostTensor HostTensor::zeros(ir::DType dtype, Shape shape) {
  const std::size_t n = numel_of(shape);
  Data data;
  try {
    switch (dtype) {
      case ir::DType::F32:
      // F16 tensors are stored as f32, so zeros uses float storage for both.
      case ir::DType::F16: data = std::vector<float>(n, 0.0f); break;
      case ir::DType::F64: data = std::vector<double>(n, 0.0); break;
      case ir::DType::I64: data = std::vector<std::int64_t>(n, 0); break;
      case ir::DType::I32: data = std::vector<std::int32_t>(n, 0); break;
      case ir::DType::I8: data = std::vector<std::int8_t>(n, 0); break;
      case ir::DType::U8: data = std::vector<std::uint8_t>(n, 0); break;
      case ir::DType::Bool: data = std::vector<Bool8>(n, Bool8(false)); break;
    }
  } catch (const std::bad_alloc&) {
    // Allocation failures become shape errors naming the shape.
    throw Error::shape(fmt::format("shape {} is too large to allocate", shape_text(shape)));
  } catch (const std::length_error&) {
    throw Error::shape(fmt::format("shape {} is too large to allocate", shape_text(shape)));
  }
  return HostTensor(std::move(data), std::move(shape));
}

HostTensor HostTensor::from_bytes(ir::DType dtype, Shape shape, std::span<const std::uint8_t> bytes) {
  const std::size_t n = numel_of(shape);
  std::size_t need = 0;
  // The byte count is n times the element size, checked for overflow; extra trailing bytes are
  // accepted and ignored.
  if (__builtin_mul_overflow(n, dtype.size(), &need)) throw too_many_elements(shape);
  if (bytes.size() < need)
    throw Error::shape(fmt::format("{} bytes for {} {}, need {}", bytes.size(), dtype.name(), shape_text(shape), need));
  switch (dtype) {
    case ir::DType::F32: return HostTensor(Data(get_raw<float>(bytes, n)), std::move(shape));
    case ir::DType::F64: return HostTensor(Data(get_raw<double>(bytes, n)), std::move(shape));
    case ir::DType::I64: return HostTensor(Data(get_raw<std::int64_t>(bytes, n)), std::move(shape));
    case ir::DType::I32: return HostTensor(Data(get_raw<std::int32_t>(bytes, n)), std::move(shape));
    case ir::DType::I8: return HostTensor(Data(get_raw<std::int8_t>(bytes, n)), std::move(shape));
    case ir::DType::U8: return HostTensor(Data(get_raw<std::uint8_t>(bytes, n)), std::move(shape));
    case ir::DType::F16: {
      std::vector<float> out = storage<float>(n);
      for (std::size_t i = 0; i < n; ++i) {
        // Each half is assembled from two bytes, low byte first, then widened.
        const auto h = static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        out[i] = f16_to_f32(h);
      }
      return HostTensor(Data(std::move(out)), std::move(shape));
    }
    case ir::DType::Bool: {
      std::vector<Bool8> out = storage<Bool8>(n);
      // Any nonzero byte is true.
      for (std::size_t i = 0; i < n; ++i) out[i] = Bool8(bytes[i] != 0);
      return HostTensor(Data(std::move(out)), std::move(shape));
    }
  }
  throw Error::internal(fmt::format("from_bytes: element type {}", static_cast<int>(dtype)));
}

ir::DType HostTensor::dtype() const noexcept {
  // No alternative maps to F16, so a tensor cast to F16 reports F32 here.
  switch (data.index()) {
    case DataIndex::F32: return ir::DType::F32;
    case DataIndex::F64: return ir::DType::F64;
    case DataIndex::I64: return ir::DType::I64;
    case DataIndex::I32: return ir::DType::I32;
    case DataIndex::I8: return ir::DType::I8;
    case DataIndex::U8: return ir::DType::U8;
    case DataIndex::Bool: return ir::DType::Bool;
    default: return ir::DType::F32;
  }
}

std::size_t HostTensor::numel() const { return numel_of(shape); }

std::size_t HostTensor::nbytes() const {
  // Counts storage bytes, so an f16 tensor counts four bytes per element.
  return std::visit([](const auto& v) { return v.size() * sizeof(elem_t<decltype(v)>); }, data);
}

View<float> HostTensor::as_f32() const { return view_as<float>(data); }
View<double> HostTensor::as_f64() const { return view_as<double>(data); }
View<std::int64_t> HostTensor::as_i64() const { return view_as<std::int64_t>(data); }
View<Bool8> HostTensor::as_bool() const { return view_as<Bool8>(data); }

HostTensor HostTensor::cast(ir::DType t) const {
  // A matching type returns a copy; since dtype() never reports F16, a cast to F16 always rounds.
  if (t == dtype()) return *this;
  switch (t) {
    case ir::DType::F32: return HostTensor(Data(as_f32().to_vector()), shape);
    case ir::DType::F16: {
      // Stored as f32, but holding exactly the values an f16 tensor holds.
      std::vector<float> v = as_f32().to_vector();
      // Each value is rounded to the nearest half and widened back: 0.1f becomes 0.0999755859375.
      for (float& x : v) x = f16_to_f32(f32_to_f16(x));
      return HostTensor(Data(std::move(v)), shape);
    }
    case ir::DType::F64: return HostTensor(Data(as_f64().to_vector()), shape);
    case ir::DType::I64: return HostTensor(Data(as_i64().to_vector()), shape);
    case ir::DType::Bool: return HostTensor(Data(as_bool().to_vector()), shape);
    // The narrow integer types use narrow_all, so floats saturate and integers wrap.
    case ir::DType::I32: return HostTensor(Data(narrow_all<std::int32_t>(data)), shape);
    case ir::DType::I8: return HostTensor(Data(narrow_all<std::int8_t>(data)), shape);
    case ir::DType::U8: return HostTensor(Data(narrow_all<std::uint8_t>(data)), shape);
  }
  throw Error::internal(fmt::format("cast: element type {}", static_cast<int>(t)));
}

std::vector<std::uint8_t> HostTensor::to_bytes(ir::DType t) const {
  std::vector<std::uint8_t> out;
  // The stored type does not have to match t; values are converted to t first, with the same rules
  // as cast.
  switch (t) {
    case ir::DType::F32: {
      const auto v = as_f32();
      put_raw(out, v.data(), v.size());
      break;
    }
    case ir::DType::F64: {
      const auto v = as_f64();
      put_raw(out, v.data(), v.size());
      break;
    }
    case ir::DType::I64: {
      const auto v = as_i64();
      put_raw(out, v.data(), v.size());
      break;
    }
    case ir::DType::F16: {
      const auto v = as_f32();
      out.resize(v.size() * 2);
      for (std::size_t i = 0; i < v.size(); ++i) {
        const std::uint16_t h = f32_to_f16(v[i]);
        out[2 * i] = static_cast<std::uint8_t>(h & 0xffu);
        out[2 * i + 1] = static_cast<std::uint8_t>(h >> 8);
      }
      break;
    }
    case ir::DType::I32: {
      const auto w = narrow_all<std::int32_t>(data);
      put_raw(out, w.data(), w.size());
      break;
    }
    case ir::DType::I8: {
      const auto w = narrow_all<std::int8_t>(data);
      put_raw(out, w.data(), w.size());
      break;
    }
    case ir::DType::U8: {
      const auto w = narrow_all<std::uint8_t>(data);
      put_raw(out, w.data(), w.size());
      break;
    }
    case ir::DType::Bool: {
      const auto v = as_bool();
      out.resize(v.size());
      // Bools go out as one byte of 0 or 1; for numeric storage, nonzero is true.
      for (std::size_t i = 0; i < v.size(); ++i) out[i] = v[i] ? 1 : 0;
      break;
    }
  }
  return out;
}

namespace {
void require_scalar(const HostTensor& t) {
  std::size_t n = 0;
  // Any shape with one element counts as a scalar, so [1, 1] passes and [] does too.
  if (!checked_numel(t.shape, n) || n != 1)
    throw Error::shape(fmt::format("expected a scalar, got shape {}", shape_text(t.shape)));
  // This guards the [0] read when the unchecked constructor left the storage shorter than the
  // shape.
  if (storage_count(t.data) < 1)
    throw Error::internal(fmt::format("tensor data has 0 elements but shape {} wants 1", shape_text(t.shape)));
}
}  // namespace

double HostTensor::scalar_f64() const {
  require_scalar(*this);
  // Read through the f64 view, so an i64 above 2^53 can lose precision.
  return as_f64()[0];
}

std::int64_t HostTensor::scalar_i64() const {
  require_scalar(*this);
  // A float scalar is truncated and saturated by f64_to_i64.
  return as_i64()[0];
}

HostTensor HostTensor::reshaped(Shape new_shape) const {
  std::size_t old_n = 0;
  std::size_t new_n = 0;
  // Only the element counts must match; there is no 0 or -1 handling here, unlike resolve_reshape.
  if (!checked_numel(shape, old_n) || !checked_numel(new_shape, new_n) || old_n != new_n)
    throw Error::shape(fmt::format("cannot reshape {} into {}", shape_text(shape), shape_text(new_shape)));
  return HostTensor(data, std::move(new_shape));
}

// Example: storage [a, b, c, d], idx [3, 2, 1, 0] and new_shape [4] give [d, c, b, a]; an index
// past the storage is an internal error.
HostTensor HostTensor::gather_flat(Shape new_shape, std::span<const std::size_t> idx) const {
  std::size_t n = 0;
  if (!checked_numel(new_shape, n) || n != idx.size())
    throw Error::internal(
        fmt::format("gather_flat: {} indices for shape {}", idx.size(), shape_text(new_shape)));
  Data out = std::visit(
      [&](const auto& vec) -> Data {
        using E = elem_t<decltype(vec)>;
        std::vector<E> res(idx.size());
        for (std::size_t i = 0; i < idx.size(); ++i) {
          if (idx[i] >= vec.size())
            throw Error::internal(
                fmt::format("gather_flat: index {} out of range for {} elements", idx[i], vec.size()));
          res[i] = vec[idx[i]];
        }
        return Data(std::move(res));
      },
      data);
  return HostTensor(std::move(out), std::move(new_shape));
}

std::string HostTensor::brief() const {
  std::string values;
  std::visit(
      [&](const auto& vec) {
        // At most the first four stored values are printed.
        const std::size_t k = std::min<std::size_t>(4, vec.size());
        for (std::size_t i = 0; i < k; ++i) {
          if (i > 0) values += ", ";
          values += value_text(vec[i]);
        }
      },
      data);
  std::size_t n = 0;
  // A scalar never gets ", ..", and a shape whose count overflows always does. For f32 [2, 3]
  // holding 1 to 6, the text after the type name is "[2, 3][1.0000, 2.0000, 3.0000, 4.0000, ..]".
  const bool more = !shape.empty() && (!checked_numel(shape, n) || n > 4);
  return fmt::format("{}{}[{}{}]", dtype().name(), shape_text(shape), values, more ? ", .." : "");
}

}  // namespace quorvel::host::tensor
