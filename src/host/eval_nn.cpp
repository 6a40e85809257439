// Host MatMul, Gemm, LayerNormalization, FusedAttention, Conv and
// ConvTranspose. Everything is computed in f32, or in double when an operand
// is f64, with one rounding per multiply and per add (no fused multiply-add),
// so results are reproducible op by op; MatMul and Gemm of integer operands
// compute exactly in the integers' own type.
#include "host/eval_nn.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "error.h"
#include "host/broadcast.h"
#include "host/eval_shape.h"

namespace quorvel::host::eval_nn {

namespace {

using error::Error;
using tensor::Shape;
using tensor::shape_text;

// Runs `f`, turning a failed allocation into an error that names `what`.
template <typename F>
auto guarded(const std::string& what, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    throw Error::shape(fmt::format("{}: out of memory", what));
  } catch (const std::length_error&) {
    throw Error::shape(fmt::format("{}: out of memory", what));
  }
}

std::uint64_t checked_add(std::uint64_t a, std::uint64_t b, const char* what) {
  std::uint64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) throw Error::shape(fmt::format("{} sizes overflow", what));
  return r;
}

// The tensor's values as f32; refuses storage whose length disagrees with the
// shape, so no kernel can read past the end.
tensor::View<float> values(const HostTensor& t) {
  auto v = t.as_f32();
  const std::size_t want = tensor::numel_of(t.shape);
  if (v.size() != want) {
    throw Error::internal(
        fmt::format("tensor data has {} elements but shape {} wants {}", v.size(), shape_text(t.shape), want));
  }
  return v;
}

// o[j] = o[j] + a * b[j] for j in 0..n, four lanes at a time. Each lane is an
// ordinary f32 multiply followed by an f32 add, exactly as the scalar loop.
typedef float F32x4 __attribute__((vector_size(16)));

inline void axpy(float* __restrict o, float a, const float* __restrict b, std::size_t n) {
  std::size_t j = 0;
  const F32x4 av = {a, a, a, a};
  for (; j + 8 <= n; j += 8) {
    F32x4 o0, o1, b0, b1;
    std::memcpy(&o0, o + j, sizeof o0);
    std::memcpy(&o1, o + j + 4, sizeof o1);
    std::memcpy(&b0, b + j, sizeof b0);
    std::memcpy(&b1, b + j + 4, sizeof b1);
    o0 = o0 + av * b0;
    o1 = o1 + av * b1;
    std::memcpy(o + j, &o0, sizeof o0);
    std::memcpy(o + j + 4, &o1, sizeof o1);
  }
  for (; j < n; ++j) o[j] = o[j] + a * b[j];
}

// out[M, N] (zero on entry) accumulates a[M, K] times b[K, N]. Blocked over
// columns and the inner index so a tile of b stays in cache across all rows;
// every output element still receives its terms in ascending k. Exact zeros
// of a skip their whole row update.
void gemm_f32(const float* a, const float* b, float* out, std::size_t m, std::size_t k, std::size_t n) {
  constexpr std::size_t kColBlock = 256;
  constexpr std::size_t kInnerBlock = 128;
  for (std::size_t j0 = 0; j0 < n; j0 += kColBlock) {
    const std::size_t jn = std::min(kColBlock, n - j0);
    for (std::size_t k0 = 0; k0 < k; k0 += kInnerBlock) {
      const std::size_t k1 = std::min(k, k0 + kInnerBlock);
      for (std::size_t i = 0; i < m; ++i) {
        const float* arow = a + i * k;
        float* orow = out + i * n + j0;
        for (std::size_t kk = k0; kk < k1; ++kk) {
          const float av = arow[kk];
          if (av == 0.0f) continue;
          axpy(orow, av, b + kk * n + j0, jn);
        }
      }
    }
  }
}

// out[M, N] (zero on entry) accumulates a[M, K] times b[K, N] in double.
void gemm_f64(const double* a, const double* b, double* out, std::size_t m, std::size_t k, std::size_t n) {
  for (std::size_t i = 0; i < m; ++i) {
    double* orow = out + i * n;
    for (std::size_t kk = 0; kk < k; ++kk) {
      const double av = a[i * k + kk];
      const double* brow = b + kk * n;
      for (std::size_t j = 0; j < n; ++j) orow[j] = orow[j] + av * brow[j];
    }
  }
}

// f64 values; the same length check as `values`.
tensor::View<double> values_f64(const HostTensor& t) {
  auto v = t.as_f64();
  const std::size_t want = tensor::numel_of(t.shape);
  if (v.size() != want) {
    throw Error::internal(
        fmt::format("tensor data has {} elements but shape {} wants {}", v.size(), shape_text(t.shape), want));
  }
  return v;
}

// The values of `t` in the element type T (float or double).
template <typename T>
tensor::View<T> values_as(const HostTensor& t) {
  if constexpr (std::is_same_v<T, double>) {
    return values_f64(t);
  } else {
    return values(t);
  }
}

bool is_f64(const HostTensor& t) noexcept { return t.data.index() == tensor::F64; }

// The shapes of a MatMul (numpy rules): the product's sizes, the leading
// (batch) dimensions of each operand broadcast together, and the result's
// shape; a rank-1 operand is a vector whose axis the result drops.
struct MatmulShape {
  std::size_t m = 0, k = 0, n = 0;
  Shape lead_a, lead_b, batch, out;
};

MatmulShape matmul_shape(const Shape& sa, const Shape& sb) {
  auto mismatch = [&] { return Error::shape(fmt::format("matmul {} x {}", shape_text(sa), shape_text(sb))); };
  if (sa.empty() || sb.empty()) throw mismatch();
  const bool a_vec = sa.size() == 1;
  const bool b_vec = sb.size() == 1;
  MatmulShape s;
  s.m = a_vec ? 1 : sa[sa.size() - 2];
  s.k = sa.back();
  const std::size_t kb = b_vec ? sb[0] : sb[sb.size() - 2];
  s.n = b_vec ? 1 : sb.back();
  if (s.k != kb) throw mismatch();
  s.lead_a.assign(sa.begin(), sa.end() - (a_vec ? 1 : 2));
  s.lead_b.assign(sb.begin(), sb.end() - (b_vec ? 1 : 2));
  s.batch = broadcast::broadcast_shapes(s.lead_a, s.lead_b);
  s.out = s.batch;
  if (!a_vec) s.out.push_back(s.m);
  if (!b_vec) s.out.push_back(s.n);
  return s;
}

HostTensor matmul_impl(const HostTensor& a, const HostTensor& b) {
  auto [m, k, n, lead_a, lead_b, batch, out_shape] = matmul_shape(a.shape, b.shape);
  const std::size_t total = tensor::numel_of(out_shape);
  const bool wide = is_f64(a) || is_f64(b);
  if (total == 0) return wide ? HostTensor::f64({}, std::move(out_shape)) : HostTensor::f32({}, std::move(out_shape));

  if (wide) {
    // f64 products are computed in double.
    const auto av = values_f64(a);
    const auto bv = values_f64(b);
    const auto ia = broadcast::broadcast_index(lead_a, batch);
    const auto ib = broadcast::broadcast_index(lead_b, batch);
    std::vector<double> out(total, 0.0);
    for (std::size_t t = 0; t < ia.size(); ++t)
      gemm_f64(av.data() + ia[t] * m * k, bv.data() + ib[t] * k * n, out.data() + t * m * n, m, k, n);
    return HostTensor::f64(std::move(out), std::move(out_shape));
  }

  const auto av = values(a);
  const auto bv = values(b);
  const auto ia = broadcast::broadcast_index(lead_a, batch);
  const auto ib = broadcast::broadcast_index(lead_b, batch);
  std::vector<float> out(total);
  const std::size_t mk = m * k;
  const std::size_t kn = k * n;
  const std::size_t mn = m * n;
  for (std::size_t t = 0; t < ia.size(); ++t) {
    gemm_f32(av.data() + ia[t] * mk, bv.data() + ib[t] * kn, out.data() + t * mn, m, k, n);
  }
  return HostTensor::f32(std::move(out), std::move(out_shape));
}

// The element type of an integer product: the operands' own, i64 when they
// differ.
ir::DType int_result_type(const HostTensor& a, const HostTensor& b) {
  return a.dtype() == b.dtype() ? a.dtype() : ir::DType(ir::DType::I64);
}

// The product of two integer operands as i64: 64-bit products and sums that
// wrap.
HostTensor matmul_i64(const HostTensor& a, const HostTensor& b) {
  auto [m, k, n, lead_a, lead_b, batch, out_shape] = matmul_shape(a.shape, b.shape);
  std::vector<std::int64_t> out(tensor::numel_of(out_shape), 0);
  if (!out.empty()) {
    const auto av = a.as_i64();
    const auto bv = b.as_i64();
    const auto ia = broadcast::broadcast_index(lead_a, batch);
    const auto ib = broadcast::broadcast_index(lead_b, batch);
    for (std::size_t t = 0; t < ia.size(); ++t) {
      const std::int64_t* pa = av.data() + ia[t] * m * k;
      const std::int64_t* pb = bv.data() + ib[t] * k * n;
      std::int64_t* po = out.data() + t * m * n;
      for (std::size_t i = 0; i < m; ++i)
        for (std::size_t kk = 0; kk < k; ++kk) {
          const std::uint64_t x = static_cast<std::uint64_t>(pa[i * k + kk]);
          for (std::size_t j = 0; j < n; ++j)
            po[i * n + j] = static_cast<std::int64_t>(static_cast<std::uint64_t>(po[i * n + j]) +
                                                      x * static_cast<std::uint64_t>(pb[kk * n + j]));
        }
    }
  }
  return HostTensor::i64(std::move(out), std::move(out_shape));
}

// MatMul of two integer operands, exactly, in their element type, so
// narrower types wrap at their own width.
HostTensor matmul_int(const HostTensor& a, const HostTensor& b) {
  return matmul_i64(a, b).cast(int_result_type(a, b));
}

bool is_integer(const HostTensor& t) noexcept { return !t.dtype().is_float(); }

// MatMul in the operands' arithmetic: integers exactly, floats as
// `matmul_impl`.
HostTensor matmul_any(const HostTensor& a, const HostTensor& b) {
  if (is_integer(a) && is_integer(b)) return matmul_int(a, b);
  return matmul_impl(a, b);
}

// The matrix transpose of a 2-D tensor, as f32, or as f64 for f64 data.
template <typename T>
HostTensor transpose2d_as(const HostTensor& t);

HostTensor transpose2d(const HostTensor& t) {
  return is_f64(t) ? transpose2d_as<double>(t) : transpose2d_as<float>(t);
}

template <typename T>
HostTensor transpose2d_as(const HostTensor& t) {
  if (t.rank() != 2) throw Error::shape(fmt::format("perm [1, 0] for rank {}", t.rank()));
  const std::size_t rows = t.shape[0];
  const std::size_t cols = t.shape[1];
  const auto v = values_as<T>(t);
  std::vector<T> out(rows * cols);
  constexpr std::size_t kTile = 32;
  for (std::size_t r0 = 0; r0 < rows; r0 += kTile) {
    const std::size_t r1 = std::min(rows, r0 + kTile);
    for (std::size_t c0 = 0; c0 < cols; c0 += kTile) {
      const std::size_t c1 = std::min(cols, c0 + kTile);
      for (std::size_t r = r0; r < r1; ++r) {
        for (std::size_t c = c0; c < c1; ++c) out[c * rows + r] = v[r * cols + c];
      }
    }
  }
  return HostTensor(tensor::Data(std::move(out)), {cols, rows});
}

// Gemm over f64 operands, in double: Y = alpha * A' B' + beta * C.
HostTensor gemm_wide(const ir::Node& node, const HostTensor& a, const HostTensor& b, const HostTensor* c) {
  const bool trans_a = node.attr_i("transA", 0) != 0;
  const bool trans_b = node.attr_i("transB", 0) != 0;
  const double alpha = node.attr_f("alpha", 1.0f);
  const double beta = node.attr_f("beta", 1.0f);
  if (a.rank() != 2 || b.rank() != 2)
    throw Error::shape(fmt::format("matmul {} x {}", shape_text(a.shape), shape_text(b.shape)));
  const std::size_t m = trans_a ? a.shape[1] : a.shape[0], k = trans_a ? a.shape[0] : a.shape[1];
  const std::size_t kb = trans_b ? b.shape[1] : b.shape[0], n = trans_b ? b.shape[0] : b.shape[1];
  if (k != kb) throw Error::shape(fmt::format("matmul {} x {}", shape_text(a.shape), shape_text(b.shape)));
  const auto av = values_f64(a);
  const auto bv = values_f64(b);
  std::vector<double> y(m * n, 0.0);
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t kk = 0; kk < k; ++kk) {
      const double x = av[trans_a ? kk * m + i : i * k + kk];
      for (std::size_t j = 0; j < n; ++j) y[i * n + j] += x * bv[trans_b ? j * k + kk : kk * n + j];
    }
  for (double& v : y) v *= alpha;
  const Shape y_shape{m, n};
  if (c == nullptr) return HostTensor::f64(std::move(y), y_shape);
  Shape out_shape = broadcast::broadcast_shapes(y_shape, c->shape);
  const std::size_t total = tensor::numel_of(out_shape);
  const auto cv = values_f64(*c);
  const auto ic = broadcast::broadcast_index(c->shape, out_shape);
  const auto iy = broadcast::broadcast_index(y_shape, out_shape);
  std::vector<double> out(total);
  for (std::size_t i = 0; i < total; ++i) out[i] = y[iy[i]] + beta * cv[ic[i]];
  return HostTensor::f64(std::move(out), std::move(out_shape));
}

// The matrix transpose of a 2-D tensor of any element type.
HostTensor transpose2d_any(const HostTensor& t) {
  static constexpr std::int64_t SWAP[] = {1, 0};
  return eval_shape::transpose(t, SWAP);
}

// A factor that integer arithmetic can apply exactly.
bool whole(double v) noexcept { return std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 0x1p63; }

// Gemm of integer operands in their element type (i64 when A and B
// differ): the product and the sum wrap as integer MatMul does. Whole alpha
// and beta scale in the same wrapping arithmetic; any other factor scales
// the exact product and C in double, converted back as a cast would be.
HostTensor gemm_int(const ir::Node& node, const HostTensor& a, const HostTensor& b, const HostTensor* c) {
  const bool trans_a = node.attr_i("transA", 0) != 0;
  const bool trans_b = node.attr_i("transB", 0) != 0;
  const double alpha = node.attr_f("alpha", 1.0f);
  const double beta = node.attr_f("beta", 1.0f);
  const ir::DType dtype = int_result_type(a, b);
  HostTensor at;
  HostTensor bt;
  const HostTensor* pa = &a;
  const HostTensor* pb = &b;
  if (trans_a) pa = &(at = transpose2d_any(a));
  if (trans_b) pb = &(bt = transpose2d_any(b));
  HostTensor y = matmul_i64(*pa, *pb);
  const Shape out_shape = c != nullptr ? broadcast::broadcast_shapes(y.shape, c->shape) : y.shape;
  const std::size_t total = tensor::numel_of(out_shape);
  const auto yv = y.as_i64();
  const auto iy = broadcast::broadcast_index(y.shape, out_shape);
  std::vector<std::int64_t> cv;
  std::vector<std::size_t> ic;
  if (c != nullptr) {
    cv = c->as_i64().to_vector();
    ic = broadcast::broadcast_index(c->shape, out_shape);
  }
  if (whole(alpha) && whole(beta)) {
    const auto al = static_cast<std::uint64_t>(static_cast<std::int64_t>(alpha));
    const auto be = static_cast<std::uint64_t>(static_cast<std::int64_t>(beta));
    std::vector<std::int64_t> out(total);
    for (std::size_t i = 0; i < total; ++i) {
      std::uint64_t v = al * static_cast<std::uint64_t>(yv[iy[i]]);
      if (c != nullptr) v += be * static_cast<std::uint64_t>(cv[ic[i]]);
      out[i] = static_cast<std::int64_t>(v);
    }
    return HostTensor::i64(std::move(out), out_shape).cast(dtype);
  }
  std::vector<double> out(total);
  for (std::size_t i = 0; i < total; ++i) {
    out[i] = alpha * static_cast<double>(yv[iy[i]]);
    if (c != nullptr) out[i] += beta * static_cast<double>(cv[ic[i]]);
  }
  return HostTensor::f64(std::move(out), out_shape).cast(dtype);
}

HostTensor gemm(const ir::Node& node, const HostTensor& a, const HostTensor& b, const HostTensor* c) {
  if (is_integer(a) && is_integer(b) && (c == nullptr || is_integer(*c))) return gemm_int(node, a, b, c);
  if (is_f64(a) || is_f64(b)) return gemm_wide(node, a, b, c);
  const bool trans_a = node.attr_i("transA", 0) != 0;
  const bool trans_b = node.attr_i("transB", 0) != 0;
  const float alpha = node.attr_f("alpha", 1.0f);
  const float beta = node.attr_f("beta", 1.0f);

  HostTensor at;
  HostTensor bt;
  const HostTensor* pa = &a;
  const HostTensor* pb = &b;
  if (trans_a) pa = &(at = transpose2d(a));
  if (trans_b) pb = &(bt = transpose2d(b));
  HostTensor y = matmul_impl(*pa, *pb);

  auto& yd = std::get<std::vector<float>>(y.data);
  if (!(alpha == 1.0f)) {
    for (float& v : yd) v = v * alpha;
  }
  if (c == nullptr) return y;

  Shape out_shape = broadcast::broadcast_shapes(y.shape, c->shape);
  const std::size_t total = tensor::numel_of(out_shape);
  const auto cv = values(*c);
  const bool scale_c = !(beta == 1.0f);
  const auto ic = broadcast::broadcast_index(c->shape, out_shape);
  std::vector<float> out(total);
  if (y.shape == out_shape) {
    for (std::size_t i = 0; i < total; ++i) out[i] = yd[i] + (scale_c ? cv[ic[i]] * beta : cv[ic[i]]);
  } else {
    const auto iy = broadcast::broadcast_index(y.shape, out_shape);
    for (std::size_t i = 0; i < total; ++i) out[i] = yd[iy[i]] + (scale_c ? cv[ic[i]] * beta : cv[ic[i]]);
  }
  return HostTensor::f32(std::move(out), std::move(out_shape));
}

}  // namespace

std::optional<Shape> broadcast_over(const Shape& p, const Shape& ns) {
  Shape q = p;
  while (q.size() > ns.size() && q.front() == 1) q.erase(q.begin());
  if (q.size() > ns.size()) return std::nullopt;
  q.insert(q.begin(), ns.size() - q.size(), 1);
  for (std::size_t i = 0; i < q.size(); ++i)
    if (q[i] != 1 && q[i] != ns[i]) return std::nullopt;
  return q;
}

namespace {

// A layer normalisation's Scale or B as one value per position of a
// normalised row of shape `ns`: read flat when it holds as many values as
// the row, else broadcast over the row; a longer bias (`longer_ok`) has its
// first values read.
template <typename T>
std::vector<T> per_row(const HostTensor& p, const Shape& ns, bool longer_ok, const char* what) {
  const std::size_t norm = tensor::numel_of(ns);
  const auto v = values_as<T>(p);
  if (v.size() == norm || (longer_ok && v.size() > norm)) return std::vector<T>(v.begin(), v.begin() + norm);
  const auto q = broadcast_over(p.shape, ns);
  if (!q) throw Error::shape(fmt::format("layernorm {} {} vs normalized size {}", what, shape_text(p.shape), norm));
  const auto idx = broadcast::broadcast_index(*q, ns);
  std::vector<T> out(norm);
  for (std::size_t i = 0; i < norm; ++i) out[i] = v[idx[i]];
  return out;
}

// Layer normalisation in T (double for f64 input, else float). `stats`,
// when given, receives the mean and the inverse standard deviation of every
// normalised row, shaped as X with the normalised dimensions set to 1.
template <typename T>
HostTensor layer_norm_as(const HostTensor& x, const HostTensor& scale, const HostTensor* bias, std::size_t axis,
                         float epsilon, Outputs* stats) {
  if (axis > x.rank()) throw Error::shape(fmt::format("axis {} out of range for rank {}", axis, x.rank()));
  const Shape ns(x.shape.begin() + static_cast<std::ptrdiff_t>(axis), x.shape.end());
  const std::size_t norm = tensor::numel_of(ns);
  const std::vector<T> sv = per_row<T>(scale, ns, false, "scale");
  const std::vector<T> bv = bias ? per_row<T>(*bias, ns, true, "bias") : std::vector<T>();
  const auto xv = values_as<T>(x);
  const std::size_t rows = norm == 0 ? 0 : xv.size() / norm;
  const T count = static_cast<T>(norm);
  const T eps = epsilon;
  std::vector<T> out(xv.size());
  Shape stat_shape = x.shape;
  for (std::size_t d = axis; d < stat_shape.size(); ++d) stat_shape[d] = 1;
  std::vector<T> means(stats != nullptr ? tensor::numel_of(stat_shape) : 0, T(0));
  std::vector<T> invs(means.size(), T(0));
  for (std::size_t r = 0; r < rows; ++r) {
    const T* row = xv.data() + r * norm;
    T* y = out.data() + r * norm;
    T sum = 0;
    for (std::size_t l = 0; l < norm; ++l) sum = sum + row[l];
    const T mean = sum / count;
    T sq = 0;
    for (std::size_t l = 0; l < norm; ++l) {
      const T d = row[l] - mean;
      sq = sq + d * d;
    }
    const T var = sq / count;
    const T inv = T(1) / std::sqrt(var + eps);
    if (stats != nullptr) {
      means[r] = mean;
      invs[r] = inv;
    }
    for (std::size_t l = 0; l < norm; ++l) {
      T v = (row[l] - mean) * inv * sv[l];
      if (bias != nullptr) v = v + bv[l];
      y[l] = v;
    }
  }
  if (stats != nullptr) {
    stats->push_back(HostTensor(tensor::Data(std::move(means)), stat_shape));
    stats->push_back(HostTensor(tensor::Data(std::move(invs)), std::move(stat_shape)));
  }
  return HostTensor(tensor::Data(std::move(out)), x.shape);
}

HostTensor layer_norm_impl(const HostTensor& x, const HostTensor& scale, const HostTensor* bias, std::size_t axis,
                           float epsilon, Outputs* stats = nullptr) {
  if (is_f64(x)) return layer_norm_as<double>(x, scale, bias, axis, epsilon, stats);
  return layer_norm_as<float>(x, scale, bias, axis, epsilon, stats);
}

// Soft-max over consecutive runs of `d` values, in place: maximum (NaN
// ignored) subtracted, exp, divided by the sum taken in index order.
template <typename T>
void softmax_rows(std::vector<T>& data, std::size_t d) {
  if (d == 0) return;
  const std::size_t rows = data.size() / d;
  for (std::size_t r = 0; r < rows; ++r) {
    T* x = data.data() + r * d;
    T m = -std::numeric_limits<T>::infinity();
    for (std::size_t k = 0; k < d; ++k) {
      if (x[k] > m) m = x[k];
    }
    T total = 0;
    for (std::size_t k = 0; k < d; ++k) {
      x[k] = std::exp(x[k] - m);
      total = total + x[k];
    }
    for (std::size_t k = 0; k < d; ++k) x[k] = x[k] / total;
  }
}

// Scale, mask and soft-max of the scores `s` (T data) in T, then the product
// with v.
template <typename T>
HostTensor attend(const ir::Node& node, HostTensor s, const HostTensor& v, const HostTensor* mask) {
  auto* sd = &std::get<std::vector<T>>(s.data);

  const float scale = node.attr_f("scale", 1.0f);
  if (std::fabs(scale - 1.0f) > 1e-9f) {
    for (T& x : *sd) x = x * static_cast<T>(scale);
  }

  if (mask != nullptr) {
    // Masked scores take the fill the unfused graph used; without one they
    // are excluded with negative infinity.
    const T fill = node.attr_f("mask_fill", -std::numeric_limits<float>::infinity());
    Shape shape = broadcast::broadcast_shapes(mask->shape, s.shape);
    const std::size_t total = tensor::numel_of(shape);
    const auto cond = mask->as_bool();
    if (cond.size() != mask->numel()) throw Error::internal("attention mask data does not match its shape");
    const auto im = broadcast::broadcast_index(mask->shape, shape);
    std::vector<T> masked(total);
    if (shape == s.shape) {
      for (std::size_t i = 0; i < total; ++i) masked[i] = cond[im[i]] ? (*sd)[i] : fill;
    } else {
      const auto is = broadcast::broadcast_index(s.shape, shape);
      for (std::size_t i = 0; i < total; ++i) masked[i] = cond[im[i]] ? (*sd)[is[i]] : fill;
    }
    s = HostTensor(tensor::Data(std::move(masked)), std::move(shape));
    sd = &std::get<std::vector<T>>(s.data);
  }

  softmax_rows(*sd, s.shape.back());
  return matmul_impl(s, v);
}

// Attention in the scores' element type: f64 when any of Q and Kt is f64
// (the product is then computed in double), f32 otherwise.
HostTensor fused_attention(const ir::Node& node, const HostTensor& q, const HostTensor& kt, const HostTensor& v,
                           const HostTensor* mask) {
  HostTensor s = matmul_impl(q, kt);
  if (s.rank() == 0) {
    throw Error::shape(
        fmt::format("attention scores of {} x {} have no last axis", shape_text(q.shape), shape_text(kt.shape)));
  }
  if (is_f64(s)) return attend<double>(node, std::move(s), v, mask);
  return attend<float>(node, std::move(s), v, mask);
}

// Conv kernel taps per output channel: for tap offset `off` (k × dilation),
// the output positions t whose input position t × stride + off - pad_begin
// lies in [0, len), clipped to [0, out_len).
std::pair<std::uint64_t, std::uint64_t> tap_range(std::uint64_t off, std::uint64_t pad_begin, std::uint64_t stride,
                                                  std::uint64_t len, std::uint64_t out_len) {
  std::uint64_t lo = 0;
  if (off < pad_begin) lo = (pad_begin - off - 1) / stride + 1;
  // len + pad_begin fits: conv_length checked the whole padded length.
  const std::uint64_t reach = len + pad_begin;
  if (reach <= off) return {0, 0};
  std::uint64_t hi = (reach - off - 1) / stride + 1;
  hi = std::min(hi, out_len);
  if (lo > hi) lo = hi;
  return {lo, hi};
}

// A 1-D convolution in T (double for f64 data, else float).
template <typename T>
HostTensor conv1d_as(const HostTensor& x, const HostTensor& w, const HostTensor* bias, const ConvAttrs& at) {
  if (x.rank() != 3 || w.rank() != 3) {
    throw Error::shape(
        fmt::format("conv1d wants 3-D tensors, got {} and {}", shape_text(x.shape), shape_text(w.shape)));
  }
  const std::uint64_t n = x.shape[0], c = x.shape[1], len = x.shape[2];
  const std::uint64_t m = w.shape[0], cg = w.shape[1], k = w.shape[2];
  const std::uint64_t group = at.group;
  std::uint64_t gc = 0;
  if (group == 0 || __builtin_mul_overflow(group, cg, &gc) || gc != c || m % group != 0) {
    throw Error::shape(fmt::format("conv1d channels {} vs weight {} group {}", c, shape_text(w.shape), group));
  }
  const std::uint64_t mg = m / group;
  if (bias != nullptr && bias->numel() < m) {
    throw Error::shape(fmt::format("conv1d bias {} for {} output channels", shape_text(bias->shape), m));
  }
  const std::uint64_t out_len = at.conv_length(len, k);
  Shape out_shape{n, m, out_len};
  const std::size_t total = tensor::numel_of(out_shape);

  const auto xv = values_as<T>(x);
  const auto wv = values_as<T>(w);
  const tensor::View<T> bv = bias ? values_as<T>(*bias) : tensor::View<T>(nullptr, 0);
  std::vector<T> out(total);
  if (total == 0) return HostTensor(tensor::Data(std::move(out)), std::move(out_shape));

  for (std::uint64_t b = 0; b < n; ++b) {
    for (std::uint64_t oc = 0; oc < m; ++oc) {
      const std::uint64_t g = oc / mg;
      T* o = out.data() + (b * m + oc) * out_len;
      if (bias != nullptr) std::fill(o, o + out_len, bv[oc]);
      // Each output element receives its terms in (channel, tap) order, the
      // bias first, whatever the loop nesting below.
      for (std::uint64_t ci = 0; ci < cg; ++ci) {
        const T* xr = xv.data() + (b * c + g * cg + ci) * len;
        const T* wr = wv.data() + (oc * cg + ci) * k;
        for (std::uint64_t kk = 0; kk < k; ++kk) {
          const std::uint64_t off = kk * at.dilation;
          const auto [lo, hi] = tap_range(off, at.pad_begin, at.stride, len, out_len);
          if (lo >= hi) continue;
          const T wk = wr[kk];
          const std::uint64_t p0 = lo * at.stride + off - at.pad_begin;
          if (std::is_same_v<T, float> && at.stride == 1) {
            if constexpr (std::is_same_v<T, float>) axpy(o + lo, wk, xr + p0, hi - lo);
          } else {
            std::uint64_t p = p0;
            for (std::uint64_t t = lo; t < hi; ++t, p += at.stride) o[t] = o[t] + xr[p] * wk;
          }
        }
      }
    }
  }
  return HostTensor(tensor::Data(std::move(out)), std::move(out_shape));
}

HostTensor conv1d_impl(const HostTensor& x, const HostTensor& w, const HostTensor* bias, const ConvAttrs& at) {
  if (is_f64(x) || is_f64(w)) return conv1d_as<double>(x, w, bias, at);
  return conv1d_as<float>(x, w, bias, at);
}

// A 1-D transposed convolution in T (double for f64 data, else float).
template <typename T>
HostTensor conv_transpose1d_as(const HostTensor& x, const HostTensor& w, const HostTensor* bias,
                               const ConvAttrs& at) {
  if (x.rank() != 3 || w.rank() != 3) {
    throw Error::shape(
        fmt::format("conv_transpose1d wants 3-D tensors, got {} and {}", shape_text(x.shape), shape_text(w.shape)));
  }
  const std::uint64_t n = x.shape[0], c = x.shape[1], len = x.shape[2];
  const std::uint64_t cw = w.shape[0], mg = w.shape[1], k = w.shape[2];
  const std::uint64_t group = at.group;
  std::uint64_t m = 0;
  if (group == 0 || cw != c || c % group != 0 || __builtin_mul_overflow(group, mg, &m)) {
    throw Error::shape(
        fmt::format("conv_transpose1d channels {} vs weight {} group {}", c, shape_text(w.shape), group));
  }
  const std::uint64_t cg = c / group;
  if (bias != nullptr && bias->numel() < m) {
    throw Error::shape(fmt::format("conv_transpose1d bias {} for {} output channels", shape_text(bias->shape), m));
  }
  const std::uint64_t out_len = at.conv_transpose_length(len, k);
  Shape out_shape{n, m, out_len};
  const std::size_t total = tensor::numel_of(out_shape);

  const auto xv = values_as<T>(x);
  const auto wv = values_as<T>(w);
  const tensor::View<T> bv = bias ? values_as<T>(*bias) : tensor::View<T>(nullptr, 0);
  std::vector<T> out(total);
  if (total == 0) return HostTensor(tensor::Data(std::move(out)), std::move(out_shape));

  // conv_transpose_length guarantees (len - 1) × stride + (k - 1) × dilation
  // fits in 64 bits, so the scatter positions below cannot wrap.
  for (std::uint64_t b = 0; b < n; ++b) {
    for (std::uint64_t g = 0; g < group; ++g) {
      for (std::uint64_t ci = 0; ci < cg; ++ci) {
        const std::uint64_t ic = g * cg + ci;
        const T* xr = xv.data() + (b * c + ic) * len;
        for (std::uint64_t oc = 0; oc < mg; ++oc) {
          const T* wr = wv.data() + (ic * mg + oc) * k;
          T* o = out.data() + (b * m + g * mg + oc) * out_len;
          for (std::uint64_t t = 0; t < len; ++t) {
            const T v = xr[t];
            if (v == T(0)) continue;
            const std::uint64_t base = t * at.stride;
            for (std::uint64_t kk = 0; kk < k; ++kk) {
              const std::uint64_t q = base + kk * at.dilation;
              if (q < at.pad_begin) continue;
              const std::uint64_t p = q - at.pad_begin;
              if (p >= out_len) continue;
              o[p] = o[p] + v * wr[kk];
            }
          }
        }
      }
    }
  }
  if (bias != nullptr) {
    for (std::uint64_t b = 0; b < n; ++b) {
      for (std::uint64_t oc = 0; oc < m; ++oc) {
        T* o = out.data() + (b * m + oc) * out_len;
        const T bo = bv[oc];
        for (std::uint64_t p = 0; p < out_len; ++p) o[p] = o[p] + bo;
      }
    }
  }
  return HostTensor(tensor::Data(std::move(out)), std::move(out_shape));
}

HostTensor conv_transpose1d_impl(const HostTensor& x, const HostTensor& w, const HostTensor* bias,
                                 const ConvAttrs& at) {
  if (is_f64(x) || is_f64(w)) return conv_transpose1d_as<double>(x, w, bias, at);
  return conv_transpose1d_as<float>(x, w, bias, at);
}

}  // namespace

HostTensor matmul(const HostTensor& a, const HostTensor& b) {
  return guarded("matmul", [&] { return matmul_any(a, b); });
}

HostTensor layer_norm(const HostTensor& x, const HostTensor& scale, const HostTensor* bias, std::size_t axis,
                      float epsilon) {
  return guarded("layernorm", [&] { return layer_norm_impl(x, scale, bias, axis, epsilon); });
}

namespace {

// The attribute refusals of `ConvAttrs::from_node`, one predicate each.
bool one_dimensional(const ir::Node& node) {
  const auto strides = node.attr_ints("strides");
  const auto pads = node.attr_ints("pads");
  const auto dilations = node.attr_ints("dilations");
  return (!strides || strides->size() == 1) && (!dilations || dilations->size() == 1) && (!pads || pads->size() == 2);
}

bool explicit_pads(const ir::Node& node) {
  const auto auto_pad = node.attr_str("auto_pad");
  return !auto_pad || *auto_pad == "NOTSET";
}

bool without_output_shape(const ir::Node& node) { return node.attr("output_shape") == nullptr; }

}  // namespace

bool attrs_supported(const ir::Node& node) {
  if (node.op_type != "Conv" && node.op_type != "ConvTranspose") return true;
  return one_dimensional(node) && explicit_pads(node) && without_output_shape(node);
}

ConvAttrs ConvAttrs::from_node(const ir::Node& node) {
  const std::vector<std::int64_t> strides = node.attr_ints("strides").value_or(std::vector<std::int64_t>{1});
  const std::vector<std::int64_t> pads = node.attr_ints("pads").value_or(std::vector<std::int64_t>{0, 0});
  const std::vector<std::int64_t> dilations = node.attr_ints("dilations").value_or(std::vector<std::int64_t>{1});
  if (!one_dimensional(node)) {
    throw Error::unsupported(fmt::format("{}: only 1-D convolutions (strides {}, pads {})", node.text(),
                                         shape_text(strides), shape_text(pads)));
  }
  if (!explicit_pads(node)) throw Error::unsupported(fmt::format("{}: auto_pad", node.text()));
  const std::vector<std::int64_t> output_padding =
      node.attr_ints("output_padding").value_or(std::vector<std::int64_t>{0});
  const std::int64_t stride = strides[0];
  const std::int64_t dilation = dilations[0];
  if (!(stride > 0 && dilation > 0 && output_padding.size() == 1 && output_padding[0] >= 0 &&
        output_padding[0] < std::max(stride, dilation))) {
    throw Error::shape("convolution stride/dilation/output_padding");
  }
  if (pads[0] < 0 || pads[1] < 0) {
    throw Error::shape(fmt::format("convolution pads {} must not be negative", shape_text(pads)));
  }
  if (!without_output_shape(node)) throw Error::unsupported("ConvTranspose output_shape");
  const std::int64_t group = node.attr_i("group", 1);
  if (group < 1) throw Error::shape(fmt::format("convolution group {} must be at least 1", group));

  ConvAttrs a;
  a.output_padding = static_cast<std::uint64_t>(output_padding[0]);
  a.stride = static_cast<std::uint64_t>(stride);
  a.pad_begin = static_cast<std::uint64_t>(pads[0]);
  a.pad_end = static_cast<std::uint64_t>(pads[1]);
  a.dilation = static_cast<std::uint64_t>(dilation);
  a.group = static_cast<std::uint64_t>(group);
  return a;
}

std::uint64_t ConvAttrs::conv_length(std::uint64_t len, std::uint64_t k) const {
  if (k == 0) throw Error::shape("conv1d kernel length 0");
  if (stride == 0 || dilation == 0) throw Error::shape("convolution stride/dilation/output_padding");
  const std::uint64_t padded = checked_add(checked_add(len, pad_begin, "conv1d"), pad_end, "conv1d");
  std::uint64_t span = 0;
  if (__builtin_mul_overflow(k - 1, dilation, &span) || span >= padded) {
    throw Error::shape(fmt::format("conv1d kernel of {} taps with dilation {} is longer than the padded input {}", k,
                                   dilation, padded));
  }
  return (padded - span - 1) / stride + 1;
}

std::uint64_t ConvAttrs::conv_transpose_length(std::uint64_t len, std::uint64_t k) const {
  if (stride == 0 || dilation == 0) throw Error::shape("convolution stride/dilation/output_padding");
  // (len - 1) × stride + (k - 1) × dilation + 1 + output_padding, the full
  // length before cropping; the last placed tap must stay addressable.
  using I128 = __int128;
  I128 reach = 0;
  I128 taps = 0;
  I128 full = 0;
  bool bad = __builtin_mul_overflow(static_cast<I128>(len) - 1, static_cast<I128>(stride), &reach);
  bad = bad || __builtin_mul_overflow(static_cast<I128>(k) - 1, static_cast<I128>(dilation), &taps);
  bad = bad || __builtin_add_overflow(reach, taps, &reach);
  const I128 max64 = static_cast<I128>(std::numeric_limits<std::uint64_t>::max());
  bad = bad || reach >= max64;
  bad = bad || __builtin_add_overflow(reach, static_cast<I128>(1) + static_cast<I128>(output_padding), &full);
  if (bad) throw Error::shape("conv_transpose1d sizes overflow");
  const I128 cropped = full - static_cast<I128>(pad_begin) - static_cast<I128>(pad_end);
  // Pads that crop the whole placed length leave no output: refused. An
  // empty input with a one-tap kernel places nothing and gives length 0.
  if (cropped <= 0 && full > 0) {
    const auto shortfall = static_cast<std::uint64_t>(-cropped);
    throw Error::shape(fmt::format("conv_transpose1d output length {}{} after pads {} and {}",
                                   shortfall == 0 ? "" : "-", shortfall, pad_begin, pad_end));
  }
  if (cropped <= 0) return 0;
  if (cropped > max64) throw Error::shape("conv_transpose1d sizes overflow");
  return static_cast<std::uint64_t>(cropped);
}

HostTensor conv1d(const HostTensor& x, const HostTensor& w, const HostTensor* bias, const ConvAttrs& attrs) {
  return guarded("conv1d", [&] { return conv1d_impl(x, w, bias, attrs); });
}

HostTensor conv_transpose1d(const HostTensor& x, const HostTensor& w, const HostTensor* bias,
                            const ConvAttrs& attrs) {
  return guarded("conv_transpose1d", [&] { return conv_transpose1d_impl(x, w, bias, attrs); });
}

Outputs eval(const ir::Node& node, Inputs inputs) {
  const std::string& op = node.op_type;
  auto one = [](HostTensor t) {
    Outputs out;
    out.push_back(std::move(t));
    return out;
  };
  return guarded(node.text(), [&]() -> Outputs {
    if (op == "MatMul") {
      const HostTensor& a = eval::need(node, inputs, 0);
      const HostTensor& b = eval::need(node, inputs, 1);
      if (node.attr_i("__b_transposed", 0) != 0) return one(matmul_impl(a, transpose2d(b)));
      return one(matmul_any(a, b));
    }
    if (op == "Gemm") {
      const HostTensor& a = eval::need(node, inputs, 0);
      const HostTensor& b = eval::need(node, inputs, 1);
      return one(gemm(node, a, b, eval::opt(inputs, 2)));
    }
    if (op == "LayerNormalization") {
      const HostTensor& x = eval::need(node, inputs, 0);
      const HostTensor& scale = eval::need(node, inputs, 1);
      const HostTensor* bias = eval::opt(inputs, 2);
      const std::size_t axis = eval::norm_axis(node.attr_i("axis", -1), x.rank());
      const float epsilon = node.attr_f("epsilon", 1e-5f);
      // Outputs 1 and 2 (Mean, InvStdDev), when asked for.
      const bool wants_stats = (node.outputs.size() > 1 && !node.outputs[1].empty()) ||
                               (node.outputs.size() > 2 && !node.outputs[2].empty());
      if (!wants_stats) return one(layer_norm_impl(x, scale, bias, axis, epsilon));
      Outputs stats;
      Outputs out = one(layer_norm_impl(x, scale, bias, axis, epsilon, &stats));
      for (HostTensor& t : stats) out.push_back(std::move(t));
      return out;
    }
    if (op == "FusedAttention") {
      const HostTensor& q = eval::need(node, inputs, 0);
      const HostTensor& kt = eval::need(node, inputs, 1);
      const HostTensor& v = eval::need(node, inputs, 2);
      return one(fused_attention(node, q, kt, v, eval::opt(inputs, 3)));
    }
    if (op == "Conv" || op == "ConvTranspose") {
      // Input 3 of a ConvTranspose marked "__w_prepacked" is a device-side
      // copy of W; the host reads W itself.
      const HostTensor& x = eval::need(node, inputs, 0);
      const HostTensor& w = eval::need(node, inputs, 1);
      const HostTensor* bias = eval::opt(inputs, 2);
      const ConvAttrs attrs = ConvAttrs::from_node(node);
      if (op == "Conv") return one(conv1d_impl(x, w, bias, attrs));
      return one(conv_transpose1d_impl(x, w, bias, attrs));
    }
    throw Error::unsupported(fmt::format("host nn op {}", op));
  });
}

}  // namespace quorvel::host::eval_nn
