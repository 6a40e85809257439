#include "exec/kernels.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <utility>

#include <ggml.h>
#include <fmt/format.h>

#include "error.h"
#include "exec/emit.h"
#include "exec/ggml.h"

namespace quorvel::exec::kernels {

namespace {

using error::Error;
using host::tensor::HostTensor;
using host::tensor::shape_text;

std::pair<std::int64_t, std::int64_t> share(std::int64_t n, int ith, int nth) {
  const std::int64_t per = (n + nth - 1) / nth;
  const std::int64_t lo = std::min<std::int64_t>(per * ith, n);
  return {lo, std::min<std::int64_t>(lo + per, n)};
}

// The start of row (i1, i2, i3) of a source that broadcasts over `dst`
// (each of its extents is 1 or the destination's).
const char* src_row(const ggml_tensor* t, std::int64_t i1, std::int64_t i2, std::int64_t i3) {
  return static_cast<const char*>(t->data) + (i1 % t->ne[1]) * t->nb[1] + (i2 % t->ne[2]) * t->nb[2] +
         (i3 % t->ne[3]) * t->nb[3];
}

// dst = src[0] != 0 ? src[1] : src[2], element by element, each source
// broadcast over dst.
void select_kernel(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* c = dst->src[0];
  const ggml_tensor* x = dst->src[1];
  const ggml_tensor* y = dst->src[2];
  const std::int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2];
  const auto [r0, r1] = share(ne1 * ne2 * dst->ne[3], ith, nth);
  const std::size_t sc = c->ne[0] == 1 ? 0 : c->nb[0];
  const std::size_t sx = x->ne[0] == 1 ? 0 : x->nb[0];
  const std::size_t sy = y->ne[0] == 1 ? 0 : y->nb[0];
  const bool dense = sc == sizeof(float) && sx == sizeof(float) && sy == sizeof(float);
  for (std::int64_t r = r0; r < r1; ++r) {
    const std::int64_t i1 = r % ne1, i2 = (r / ne1) % ne2, i3 = r / (ne1 * ne2);
    float* o = reinterpret_cast<float*>(static_cast<char*>(dst->data) + i1 * dst->nb[1] + i2 * dst->nb[2] +
                                        i3 * dst->nb[3]);
    const char* pc = src_row(c, i1, i2, i3);
    const char* px = src_row(x, i1, i2, i3);
    const char* py = src_row(y, i1, i2, i3);
    if (dense) {
      const auto* fc = reinterpret_cast<const float*>(pc);
      const auto* fx = reinterpret_cast<const float*>(px);
      const auto* fy = reinterpret_cast<const float*>(py);
      for (std::int64_t i = 0; i < ne0; ++i) o[i] = fc[i] != 0.0f ? fx[i] : fy[i];
    } else {
      for (std::int64_t i = 0; i < ne0; ++i) {
        float cv, xv, yv;
        std::memcpy(&cv, pc + static_cast<std::size_t>(i) * sc, sizeof cv);
        std::memcpy(&xv, px + static_cast<std::size_t>(i) * sx, sizeof xv);
        std::memcpy(&yv, py + static_cast<std::size_t>(i) * sy, sizeof yv);
        o[i] = cv != 0.0f ? xv : yv;
      }
    }
  }
}

// dst = v < b[0] ? b[2] : (v > b[1] ? b[3] : v) over the contiguous src[0],
// with b = src[1]; NaN fails both tests and stays NaN.
void clip_kernel(ggml_tensor* dst, int ith, int nth, void*) {
  const auto* x = static_cast<const float*>(dst->src[0]->data);
  const auto* b = static_cast<const float*>(dst->src[1]->data);
  auto* o = static_cast<float*>(dst->data);
  const float below = b[0], above = b[1], lo = b[2], hi = b[3];
  const auto [i0, i1] = share(ggml_nelements(dst), ith, nth);
  for (std::int64_t i = i0; i < i1; ++i) {
    const float v = x[i];
    o[i] = v < below ? lo : (v > above ? hi : v);
  }
}

// dst = v < 0 ? 0 : v over the contiguous src[0]: NaN stays NaN (ggml's
// own relu turns it into 0).
void relu_kernel(ggml_tensor* dst, int ith, int nth, void*) {
  const auto* x = static_cast<const float*>(dst->src[0]->data);
  auto* o = static_cast<float*>(dst->data);
  const auto [i0, i1] = share(ggml_nelements(dst), ith, nth);
  for (std::int64_t i = i0; i < i1; ++i) o[i] = x[i] > 0.0f || std::isnan(x[i]) ? x[i] : 0.0f;
}

// The slope of a leaky relu travels in the custom operation's user-data
// word itself: its bits, not an address.
void* slope_word(float alpha) noexcept {
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(std::bit_cast<std::uint32_t>(alpha)));
}
float slope_of(const void* word) noexcept {
  return std::bit_cast<float>(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(word)));
}

// dst = v >= 0 ? v : alpha * v over the contiguous src[0]: NaN stays NaN and
// -0 stays -0 (ggml's leaky relu turns both into 0).
void leaky_relu_kernel(ggml_tensor* dst, int ith, int nth, void* word) {
  const auto* x = static_cast<const float*>(dst->src[0]->data);
  auto* o = static_cast<float*>(dst->data);
  const float alpha = slope_of(word);
  const auto [i0, i1] = share(ggml_nelements(dst), ith, nth);
  for (std::int64_t i = i0; i < i1; ++i) o[i] = x[i] >= 0.0f ? x[i] : alpha * x[i];
}

// erf(x) for a contiguous f32 src[0], by Abramowitz and Stegun 7.1.26 (the
// host's formula, absolute error below 1.5e-7) with a polynomial exp, four
// lanes at a time: one pass where the ggml formulation takes eleven.
// erf(+-0) = +-0, erf(+-inf) = +-1, erf(NaN) = NaN.
typedef float F4 __attribute__((vector_size(16)));
typedef std::int32_t I4 __attribute__((vector_size(16)));

F4 splat(float v) { return F4{v, v, v, v}; }

// exp(a) for a <= 0 (Cephes expf: range reduction by ln 2, degree-5
// polynomial, scaling by 2^n); arguments below -87.3, and NaN, give about
// 1e-38, so that every lane converts to a small integer.
F4 exp_nonpositive(F4 a) {
  a = a >= splat(-87.3f) ? a : splat(-87.3f);
  const F4 z = a * splat(1.44269504f) + splat(0.5f);
  F4 n = __builtin_convertvector(__builtin_convertvector(z, I4), F4);
  n = n > z ? n - splat(1.0f) : n;
  const F4 r = a - n * splat(0.693359375f) - n * splat(-2.12194440e-4f);
  F4 p = splat(1.9875691500e-4f);
  p = p * r + splat(1.3981999507e-3f);
  p = p * r + splat(8.3334519073e-3f);
  p = p * r + splat(4.1665795894e-2f);
  p = p * r + splat(1.6666665459e-1f);
  p = p * r + splat(5.0000001201e-1f);
  p = p * r * r + r + splat(1.0f);
  const I4 bits = (__builtin_convertvector(n, I4) + 127) << 23;
  F4 scale;
  std::memcpy(&scale, &bits, sizeof scale);
  return p * scale;
}

F4 erf4(F4 x) {
  const F4 ax = x < splat(0.0f) ? -x : x;
  const F4 t = splat(1.0f) / (splat(1.0f) + splat(0.3275911f) * ax);
  F4 p = splat(1.061405429f);
  p = p * t + splat(-1.453152027f);
  p = p * t + splat(1.421413741f);
  p = p * t + splat(-0.284496736f);
  p = p * t + splat(0.254829592f);
  p = p * t;
  const F4 y = splat(1.0f) - p * exp_nonpositive(-(x * x));
  const F4 r = x < splat(0.0f) ? -y : y;
  return x == splat(0.0f) ? x : r;
}

// f applied to every element of src[0], four lanes at a time; each thread
// takes a range of the lanes.
template <typename F>
void map4(ggml_tensor* dst, int ith, int nth, F f) {
  const auto* x = static_cast<const float*>(dst->src[0]->data);
  auto* o = static_cast<float*>(dst->data);
  const std::int64_t n = ggml_nelements(dst);
  const std::int64_t lanes = (n + 3) / 4;
  const auto [l0, l1] = share(lanes, ith, nth);
  for (std::int64_t l = l0; l < l1; ++l) {
    const std::int64_t i = l * 4;
    const std::int64_t k = std::min<std::int64_t>(4, n - i);
    F4 v = splat(0.0f);
    std::memcpy(&v, x + i, static_cast<std::size_t>(k) * sizeof(float));
    const F4 r = f(v);
    std::memcpy(o + i, &r, static_cast<std::size_t>(k) * sizeof(float));
  }
}

void erf_kernel(ggml_tensor* dst, int ith, int nth, void*) { map4(dst, ith, nth, [](F4 v) { return erf4(v); }); }

// GELU, (x / 2) (1 + erf(x / sqrt 2)), with the erf above; the host's order
// of operations.
void gelu_erf_kernel(ggml_tensor* dst, int ith, int nth, void*) {
  map4(dst, ith, nth,
       [](F4 v) { return (splat(0.5f) * v) * (splat(1.0f) + erf4(v / splat(1.41421356f))); });
}

// im2col: ggml's im2col hands each thread every nth channel, so threads write
// neighbouring values of one cache line and slow each other down as they are
// added. Programs on the CPU backend use this kernel instead: the same layout
// ([C*K, L_out, N], channel-major, tap-minor, zeros outside the padded
// input), each thread writing whole rows of its own range. Other backends
// keep ggml's operation.

// One column row of im2col: for each channel, k_len taps from `first` on
// (dilation 1), all inside the input row. K > 0 is the tap count known at
// compile time; 0 reads it from k_len.
template <int K>
void im2col_row_dense(float* o, const char* x0, std::int64_t row_stride, std::int64_t c_in, std::int64_t first,
                      std::int64_t k_len) {
  const std::int64_t kk = K > 0 ? K : k_len;
  for (std::int64_t c = 0; c < c_in; ++c) {
    const float* src = reinterpret_cast<const float*>(x0 + c * row_stride) + first;
    for (std::int64_t k = 0; k < kk; ++k) o[k] = src[k];
    o += kk;
  }
}

// src[0]: X, ggml [L, C, N] f32 with dense rows; src[1]: i32 [stride,
// dilation, pad_begin]. Each thread writes whole rows of the result, one row
// (one output position) at a time: the writes stream through memory and the
// input values a row reads stay in cache for its neighbours.
void im2col_kernel(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* x = dst->src[0];
  const auto* prm = static_cast<const std::int32_t*>(dst->src[1]->data);
  const std::int64_t stride = prm[0], dilation = prm[1], pad = prm[2];
  const std::int64_t len = x->ne[0], c_in = x->ne[1];
  const std::int64_t ck = dst->ne[0], k_len = ck / c_in, out_len = dst->ne[1];
  const std::int64_t rows = out_len * dst->ne[2];
  const std::int64_t per = (rows + nth - 1) / nth;
  const std::int64_t r_begin = std::min<std::int64_t>(per * ith, rows);
  const std::int64_t r_end = std::min<std::int64_t>(r_begin + per, rows);
  const auto row_stride = static_cast<std::int64_t>(x->nb[1]);
  for (std::int64_t r = r_begin; r < r_end; ++r) {
    const std::int64_t n = r / out_len, l = r % out_len;
    const char* x0 = static_cast<const char*>(x->data) + n * x->nb[2];
    float* o = reinterpret_cast<float*>(static_cast<char*>(dst->data) + r * dst->nb[1]);
    const std::int64_t first = l * stride - pad;
    if (dilation == 1 && first >= 0 && first + k_len <= len) {
      switch (k_len) {
        case 1: im2col_row_dense<1>(o, x0, row_stride, c_in, first, k_len); break;
        case 3: im2col_row_dense<3>(o, x0, row_stride, c_in, first, k_len); break;
        case 5: im2col_row_dense<5>(o, x0, row_stride, c_in, first, k_len); break;
        case 7: im2col_row_dense<7>(o, x0, row_stride, c_in, first, k_len); break;
        default: im2col_row_dense<0>(o, x0, row_stride, c_in, first, k_len); break;
      }
      continue;
    }
    for (std::int64_t c = 0; c < c_in; ++c) {
      const auto* row = reinterpret_cast<const float*>(x0 + c * row_stride);
      for (std::int64_t k = 0; k < k_len; ++k) {
        const std::int64_t pos = first + k * dilation;
        o[k] = pos >= 0 && pos < len ? row[pos] : 0.0f;
      }
      o += k_len;
    }
  }
}

}  // namespace

DeviceTensor select(ggml_context* ctx, const DeviceTensor& c, const DeviceTensor& x, const DeviceTensor& y,
                    const Shape& out) {
  const ggml::Ne ne = ggml::ne_of(out);
  std::array<ggml_tensor*, 3> args = {c.tensor, x.tensor, y.tensor};
  for (ggml_tensor* a : args) {
    for (int k = 0; k < 4; ++k) {
      if (a->type != GGML_TYPE_F32 || (a->ne[k] != 1 && a->ne[k] != ne[k]))
        throw Error::unsupported(fmt::format("Where operand {} does not broadcast to {} on device",
                                             shape_text(std::span<const std::int64_t>(a->ne, 4)), shape_text(out)));
    }
  }
  ggml::ensure_room(ctx);
  ggml_tensor* t = ggml_custom_4d(ctx, GGML_TYPE_F32, ne[0], ne[1], ne[2], ne[3], args.data(),
                                  static_cast<int>(args.size()), select_kernel, GGML_N_TASKS_MAX, nullptr);
  return ggml::dev(t, out);
}

DeviceTensor clip(emit::Context& cx, const DeviceTensor& x, double lo, double hi) {
  // The host compares in double: v < lo for an f32 v holds exactly when v is
  // below the smallest float not under lo, and v > hi when v is above the
  // largest float not over hi. The results are the bounds rounded to f32.
  float below = static_cast<float>(lo);
  if (static_cast<double>(below) < lo) below = std::nextafter(below, std::numeric_limits<float>::infinity());
  float above = static_cast<float>(hi);
  if (static_cast<double>(above) > hi) above = std::nextafter(above, -std::numeric_limits<float>::infinity());
  const DeviceTensor b =
      cx.upload(HostTensor::f32({below, above, static_cast<float>(lo), static_cast<float>(hi)}, {4}), "clip_bounds");
  ggml_context* ctx = cx.ctx();
  const DeviceTensor c = ggml::contig(ctx, x);
  if (c.tensor->type != GGML_TYPE_F32) throw Error::unsupported("Clip of a non-f32 tensor on device");
  const ggml::Ne ne = ggml::ne(c.tensor);
  std::array<ggml_tensor*, 2> args = {c.tensor, b.tensor};
  ggml::ensure_room(ctx);
  ggml_tensor* t = ggml_custom_4d(ctx, GGML_TYPE_F32, ne[0], ne[1], ne[2], ne[3], args.data(),
                                  static_cast<int>(args.size()), clip_kernel, GGML_N_TASKS_MAX, nullptr);
  return ggml::dev(t, x.shape());
}

namespace {

// One element-wise custom operation over a dense f32 copy of x.
DeviceTensor unary_kernel(ggml_context* ctx, const DeviceTensor& x, ggml_custom_op_t kernel, const char* what,
                          void* userdata = nullptr) {
  const DeviceTensor c = ggml::contig(ctx, x);
  if (c.tensor->type != GGML_TYPE_F32)
    throw Error::unsupported(fmt::format("{} of a non-f32 tensor on device", what));
  const ggml::Ne ne = ggml::ne(c.tensor);
  std::array<ggml_tensor*, 1> args = {c.tensor};
  ggml::ensure_room(ctx);
  return ggml::dev(ggml_custom_4d(ctx, GGML_TYPE_F32, ne[0], ne[1], ne[2], ne[3], args.data(), 1, kernel,
                                  GGML_N_TASKS_MAX, userdata),
                   x.shape());
}

}  // namespace

DeviceTensor relu(ggml_context* ctx, const DeviceTensor& x) { return unary_kernel(ctx, x, relu_kernel, "Relu"); }

DeviceTensor leaky_relu(ggml_context* ctx, const DeviceTensor& x, float alpha) {
  return unary_kernel(ctx, x, leaky_relu_kernel, "LeakyRelu", slope_word(alpha));
}

DeviceTensor gelu_erf(ggml_context* ctx, const DeviceTensor& x) {
  return unary_kernel(ctx, x, gelu_erf_kernel, "GeluErf");
}

DeviceTensor erf(ggml_context* ctx, const DeviceTensor& x) { return unary_kernel(ctx, x, erf_kernel, "Erf"); }

namespace {

// Each thread takes a range of the inner columns through every slice.
void cumsum_middle_kernel(ggml_tensor* dst, int ith, int nth, void*) {
  const std::int64_t inner = dst->ne[0], n = dst->ne[1], outer = dst->ne[2];
  const std::int64_t per = (inner + nth - 1) / nth;
  const std::int64_t lo = std::min(inner, per * ith), hi = std::min(inner, lo + per);
  if (lo >= hi) return;
  const auto* in = static_cast<const float*>(dst->src[0]->data);
  auto* out = static_cast<float*>(dst->data);
  for (std::int64_t o = 0; o < outer; ++o) {
    const float* src = in + o * n * inner;
    float* acc = out + o * n * inner;
    for (std::int64_t i = lo; i < hi; ++i) acc[i] = src[i];
    for (std::int64_t t = 1; t < n; ++t) {
      const float* prev = acc + (t - 1) * inner;
      float* cur = acc + t * inner;
      const float* x = src + t * inner;
      for (std::int64_t i = lo; i < hi; ++i) cur[i] = prev[i] + x[i];
    }
  }
}

}  // namespace

ggml_tensor* cumsum_middle(ggml_context* ctx, ggml_tensor* x, std::int64_t inner, std::int64_t n, std::int64_t outer) {
  std::array<ggml_tensor*, 1> args = {ggml_reshape_3d(ctx, x, inner, n, outer)};
  ggml::ensure_room(ctx);
  return ggml_custom_4d(ctx, GGML_TYPE_F32, inner, n, outer, 1, args.data(), static_cast<int>(args.size()),
                        cumsum_middle_kernel, GGML_N_TASKS_MAX, nullptr);
}

ggml_tensor* im2col(ggml_context* ctx, ggml_tensor* x, ggml_tensor* params, std::int64_t ck, std::int64_t out_len,
                    std::int64_t n) {
  std::array<ggml_tensor*, 2> args = {x, params};
  ggml::ensure_room(ctx);
  return ggml_custom_4d(ctx, GGML_TYPE_F32, ck, out_len, n, 1, args.data(), static_cast<int>(args.size()),
                        im2col_kernel, GGML_N_TASKS_MAX, nullptr);
}

}  // namespace quorvel::exec::kernels
