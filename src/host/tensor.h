// The CPU-side tensor: typed storage plus a row-major shape, with the byte
// encodings ONNX Runtime uses, element-type conversions, reshaping, flat
// gathering and a one-line text form for log lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "error.h"
#include "ir.h"

namespace quorvel::host::tensor {

using Shape = std::vector<std::size_t>;

// One boolean per byte (std::vector<bool> packs bits, which would give us no
// contiguous storage to view or copy).
struct Bool8 {
  std::uint8_t v = 0;
  constexpr Bool8() noexcept = default;
  constexpr Bool8(bool b) noexcept : v(b ? 1 : 0) {}  // NOLINT: implicit by design
  constexpr operator bool() const noexcept { return v != 0; }
};
static_assert(sizeof(Bool8) == 1);

// Element storage; alternatives in this order: F32, F64, I64, I32, I8, U8, Bool.
using Data = std::variant<std::vector<float>, std::vector<double>, std::vector<std::int64_t>,
                          std::vector<std::int32_t>, std::vector<std::int8_t>, std::vector<std::uint8_t>,
                          std::vector<Bool8>>;
enum DataIndex : std::size_t { F32 = 0, F64, I64, I32, I8, U8, Bool };

// A read-only sequence of values: borrows the tensor's storage when the
// element type already matches, otherwise owns a converted copy. Must not
// outlive the tensor it came from.
template <typename T>
class View {
 public:
  View(const T* p, std::size_t n) : p_(p), n_(n) {}
  explicit View(std::vector<T>&& owned) : owned_(std::move(owned)), p_(owned_.data()), n_(owned_.size()) {}
  View(View&& o) noexcept : owned_(std::move(o.owned_)), p_(o.p_), n_(o.n_) {
    if (!owned_.empty()) p_ = owned_.data();
  }
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  const T* data() const noexcept { return p_; }
  std::size_t size() const noexcept { return n_; }
  bool empty() const noexcept { return n_ == 0; }
  const T& operator[](std::size_t i) const noexcept { return p_[i]; }
  const T* begin() const noexcept { return p_; }
  const T* end() const noexcept { return p_ + n_; }
  std::span<const T> span() const noexcept { return {p_, n_}; }
  std::vector<T> to_vector() const { return std::vector<T>(p_, p_ + n_); }

 private:
  std::vector<T> owned_;
  const T* p_;
  std::size_t n_;
};

// Asks the system to back the whole 2 MiB pages inside [p, p + bytes) with
// huge pages, for a large allocation not touched yet: fewer page faults when
// it is first written. Only a hint; regions under 4 MiB are left alone.
void advise_huge_pages(void* p, std::size_t bytes) noexcept;
// Product of a shape (1 for the empty shape); a product that does not fit in
// 64 bits is a shape error.
std::size_t numel_of(const Shape& shape);
// Storage for `n` elements set to `fill`; an allocation that cannot be
// satisfied is error::out_of_memory with the bytes asked for.
template <typename T>
std::vector<T> storage(std::size_t n, const T& fill = T{}) {
  std::size_t bytes = 0;
  if (__builtin_mul_overflow(n, sizeof(T), &bytes)) bytes = static_cast<std::size_t>(-1);
  return error::allocating(bytes, [&] { return std::vector<T>(n, fill); });
}
// Row-major strides in elements ([2, 3, 4] gives [12, 4, 1]).
Shape strides_of(const Shape& shape);
// "[2, 3]" (and "[]" for a scalar).
std::string shape_text(std::span<const std::size_t> shape);
std::string shape_text(std::span<const std::int64_t> shape);

// IEEE 754 binary16 conversions (round to nearest, ties to even).
float f16_to_f32(std::uint16_t h) noexcept;
std::uint16_t f32_to_f16(float f) noexcept;

// Element conversions shared by the views, casts and encodings.
// Float to integer truncates toward zero, saturates to the 64-bit range and
// turns NaN into 0.
std::int64_t f64_to_i64(double x) noexcept;

class HostTensor {
 public:
  Data data;
  Shape shape;

  HostTensor() : data(std::vector<float>{0.0f}) {}
  HostTensor(Data d, Shape s) : data(std::move(d)), shape(std::move(s)) {}  // unchecked

  // Checked constructor: "tensor data has {} elements but shape {} wants {}".
  static HostTensor make(Data data, Shape shape);
  static HostTensor f32(std::vector<float> v, Shape shape) { return {Data(std::move(v)), std::move(shape)}; }
  static HostTensor f64(std::vector<double> v, Shape shape) { return {Data(std::move(v)), std::move(shape)}; }
  static HostTensor i64(std::vector<std::int64_t> v, Shape shape) { return {Data(std::move(v)), std::move(shape)}; }
  static HostTensor i32(std::vector<std::int32_t> v, Shape shape) { return {Data(std::move(v)), std::move(shape)}; }
  static HostTensor boolean(std::vector<Bool8> v, Shape shape) { return {Data(std::move(v)), std::move(shape)}; }
  static HostTensor scalar_f32(float v) { return f32({v}, {}); }
  static HostTensor const_i64(std::int64_t v) { return i64({v}, {}); }
  static HostTensor zeros(ir::DType dtype, Shape shape);
  // Decodes little-endian element bytes; f16 widens to f32 storage.
  static HostTensor from_bytes(ir::DType dtype, Shape shape, std::span<const std::uint8_t> bytes);

  ir::DType dtype() const noexcept;
  std::size_t numel() const;
  std::size_t rank() const noexcept { return shape.size(); }
  std::size_t nbytes() const;
  Shape strides() const { return strides_of(shape); }

  View<float> as_f32() const;
  View<double> as_f64() const;
  // as_f32() or as_f64(), by the element type asked for (float or double).
  template <typename T>
  View<T> as_float() const {
    static_assert(std::is_same_v<T, float> || std::is_same_v<T, double>);
    if constexpr (std::is_same_v<T, double>) {
      return as_f64();
    } else {
      return as_f32();
    }
  }
  View<std::int64_t> as_i64() const;
  View<Bool8> as_bool() const;

  // The storage vector when the variant is T, else nullptr.
  template <typename T>
  const std::vector<T>* get_if() const noexcept {
    return std::get_if<std::vector<T>>(&data);
  }

  HostTensor cast(ir::DType dtype) const;
  std::vector<std::uint8_t> to_bytes(ir::DType dtype) const;
  double scalar_f64() const;
  std::int64_t scalar_i64() const;
  HostTensor reshaped(Shape new_shape) const;
  // Element i of the result is element idx[i] of this tensor's storage.
  HostTensor gather_flat(Shape new_shape, std::span<const std::size_t> idx) const;
  std::string brief() const;
};

using TensorPtr = std::shared_ptr<const HostTensor>;

}  // namespace quorvel::host::tensor
