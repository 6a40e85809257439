#include "exec/ops_lstm.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <limits>
#include <optional>

#include <immintrin.h>

#include <ggml.h>
#include <fmt/format.h>

#include "error.h"
#include "exec/ggml.h"
#include "host/eval_lstm.h"
#include "logging.h"

// The vector helpers of the recurrence kernel are file-local and inlined
// into its clones, so GCC's note on the vector ABI does not concern them.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace quorvel::exec::ops_lstm {

namespace {

constexpr std::string_view TARGET = "quorvel::exec::ops_lstm";

using emit::Context;
using error::Error;
using host::tensor::HostTensor;
using host::tensor::Shape;
using runtime::In;
using runtime::Ins;
using value::DeviceTensor;
using value::Value;

// Tensors one lowering adds outside its steps: operands and their reshapes,
// the uploads, the per-direction weights, biases and peepholes, the output
// assembly.
constexpr std::size_t NODE_FIXED = 64;
constexpr std::size_t DIRECTION_FIXED = 24;
// Tensors of one step, at most: the recurrent product and the gates; the
// peephole form computes the three sigmoid gates one by one.
constexpr std::size_t STEP_PLAIN = 18;
constexpr std::size_t STEP_PEEPHOLE = 32;
// The extra tensors of a step at which some batch element has ended.
constexpr std::size_t STEP_ENDS = 16;

// The tensors the unrolled node adds to the call's graph, at most.
std::size_t node_budget(std::size_t seq_len, std::size_t directions, bool peepholes,
                        const std::vector<std::size_t>& lengths) {
  std::size_t ending_steps = 0;
  for (std::size_t t = 0; t < seq_len; ++t) {
    for (std::size_t len : lengths) {
      if (len <= t) {
        ++ending_steps;
        break;
      }
    }
  }
  const std::size_t step = peepholes ? STEP_PEEPHOLE : STEP_PLAIN;
  return NODE_FIXED + directions * (DIRECTION_FIXED + seq_len * step + ending_steps * STEP_ENDS);
}

DeviceTensor operand(Context& cx, const In& in) {
  ggml::check_extent(in.value.shape());
  const DeviceTensor t = ggml::conform(cx.ctx(), cx.dev_f32(in));
  if (t.tensor->type != GGML_TYPE_F32)
    throw Error::unsupported(fmt::format("{} operand '{}' on device", ggml_type_name(t.tensor->type), in.name));
  return ggml::contig(cx.ctx(), t);
}

// Row `index` of the outermost axis of a contiguous tensor as a contiguous
// view of the given ggml extents.
ggml_tensor* row_view(ggml_context* ctx, ggml_tensor* t, std::int64_t ne0, std::int64_t ne1, std::size_t index) {
  const std::size_t bytes = static_cast<std::size_t>(ne0 * ne1) * sizeof(float);
  return ggml_view_2d(ctx, t, ne0, ne1, static_cast<std::size_t>(ne0) * sizeof(float), index * bytes);
}

// Columns [start, start + width) of a contiguous ggml [ne0, ne1] tensor.
ggml_tensor* cols(ggml_context* ctx, ggml_tensor* t, std::int64_t start, std::int64_t width) {
  return ggml_view_2d(ctx, t, width, t->ne[1], t->nb[1], static_cast<std::size_t>(start) * sizeof(float));
}


// The recurrence of every direction on the CPU backend, one custom
// operation: each thread takes whole (direction, batch element) chains.
// Sources: the input projections with both biases, ggml [4H * D, T * N];
// the recurrent weights as ONNX gives them, ggml [H, 4H, D] (each thread
// transposes a direction's weights for itself); the starting h and c,
// ggml [H, N, D]; the parameters (i32: T, N, H, D, flags, clip bits, one
// reverse flag per direction, one length per batch element); the peepholes,
// ggml [3H, D], when present. dst is ggml [H, N, D, T + 2]: Y in time
// order, then Y_h and Y_c.
enum : std::int32_t { PEEPHOLES = 1, INPUT_FORGET = 2, CLIPPED = 4 };
constexpr std::size_t PARAM_HEAD = 8;

// Eight f32 lanes (two SSE registers on the baseline build, one AVX
// register in the AVX2 variant).
using V8 = float __attribute__((vector_size(32)));
using I8 = std::int32_t __attribute__((vector_size(32)));

[[gnu::always_inline]] inline V8 splat(float v) { return V8{v, v, v, v, v, v, v, v}; }

// exp(x), relative error about 2e-7: 2^n times a degree-6 polynomial of the
// remainder; inputs clamped to where f32 neither overflows nor underflows to
// zero abruptly (-87.3 .. 88.7).
[[gnu::always_inline]] inline V8 exp8(V8 x) {
  x = x < splat(-87.3f) ? splat(-87.3f) : x;
  x = x > splat(88.7f) ? splat(88.7f) : x;
  const V8 fx = x * splat(1.44269504088896341f);
  const I8 n = __builtin_convertvector(fx + (fx < splat(0.0f) ? splat(-0.5f) : splat(0.5f)), I8);
  const V8 nf = __builtin_convertvector(n, V8);
  V8 r = x - nf * splat(0.693359375f);
  r = r - nf * splat(-2.12194440e-4f);
  V8 p = splat(1.9875691500e-4f);
  p = p * r + splat(1.3981999507e-3f);
  p = p * r + splat(8.3334519073e-3f);
  p = p * r + splat(4.1665795894e-2f);
  p = p * r + splat(1.6666665459e-1f);
  p = p * r + splat(5.0000001201e-1f);
  p = p * r * r + r + splat(1.0f);
  const I8 bits = (n + 127) << 23;
  V8 scale;
  std::memcpy(&scale, &bits, sizeof scale);
  return p * scale;
}

// v limited to [lo, hi] (NaN kept).
[[gnu::always_inline]] inline V8 clamp8(V8 lo, V8 hi, V8 v) {
  v = v < lo ? lo : v;
  return v > hi ? hi : v;
}

[[gnu::always_inline]] inline V8 sigmoid8(V8 x) { return splat(1.0f) / (splat(1.0f) + exp8(-x)); }

// tanh through exp(-2|x|), odd by construction.
[[gnu::always_inline]] inline V8 tanh8(V8 x) {
  const V8 ax = x < splat(0.0f) ? -x : x;
  const V8 e = exp8(splat(-2.0f) * ax);
  const V8 t = (splat(1.0f) - e) / (splat(1.0f) + e);
  return x < splat(0.0f) ? -t : t;
}

// `count` (at most 8) values from p, the rest zero; a whole vector in one
// load when count is 8.
[[gnu::always_inline]] inline V8 load(const float* p, std::size_t count) {
  V8 v = splat(0.0f);
  if (count == 8)
    std::memcpy(&v, p, sizeof v);
  else
    std::memcpy(&v, p, count * sizeof(float));
  return v;
}

// The first `count` (at most 8) lanes of v to p.
[[gnu::always_inline]] inline void store(float* p, const V8& v, std::size_t count) {
  if (count == 8)
    std::memcpy(p, &v, sizeof v);
  else
    std::memcpy(p, &v, count * sizeof(float));
}

// One chain of one direction and batch element. xw holds the step's input
// projections (stride `xw_step` floats between steps), rt the transposed
// recurrent weights [H][4H], y the output rows (stride `y_step`).
struct Chain {
  const float* xw;
  std::size_t xw_step;
  const float* rt;
  const float* pi;  // peepholes i, o, f, or null
  const float* po;
  const float* pf;
  float* y;
  std::size_t y_step;
  float* h;  // H values (in: start, out: last)
  float* c;
  std::size_t seq_len, len, hidden;
  bool backwards, input_forget, clipped;
  float clip;
};

// z[0, G) = xw + R h with R given transposed as rt [H][G]: 32 gate values at a
// time kept in registers over the hidden units, one row of rt per unit.
void recur_base(const float* xw, const float* rt, const float* h, float* z, std::size_t H, std::size_t G) {
  std::size_t g = 0;
  for (; g + 32 <= G; g += 32) {
    V8 a0, a1, a2, a3;
    std::memcpy(&a0, xw + g, sizeof a0);
    std::memcpy(&a1, xw + g + 8, sizeof a1);
    std::memcpy(&a2, xw + g + 16, sizeof a2);
    std::memcpy(&a3, xw + g + 24, sizeof a3);
    for (std::size_t k = 0; k < H; ++k) {
      const V8 hk = splat(h[k]);
      const float* row = rt + k * G + g;
      V8 w0, w1, w2, w3;
      std::memcpy(&w0, row, sizeof w0);
      std::memcpy(&w1, row + 8, sizeof w1);
      std::memcpy(&w2, row + 16, sizeof w2);
      std::memcpy(&w3, row + 24, sizeof w3);
      a0 += w0 * hk;
      a1 += w1 * hk;
      a2 += w2 * hk;
      a3 += w3 * hk;
    }
    std::memcpy(z + g, &a0, sizeof a0);
    std::memcpy(z + g + 8, &a1, sizeof a1);
    std::memcpy(z + g + 16, &a2, sizeof a2);
    std::memcpy(z + g + 24, &a3, sizeof a3);
  }
  for (; g < G; ++g) {
    float a = xw[g];
    for (std::size_t k = 0; k < H; ++k) a += rt[k * G + g] * h[k];
    z[g] = a;
  }
}

// The same product with fused multiply-adds on AVX2: 64 gate values (eight
// independent accumulators, enough to hide the multiply-add latency) per
// pass over rt, then eight at a time over two accumulators, then singly.
[[gnu::target("avx2,fma")]] void recur_fma(const float* xw, const float* rt, const float* h, float* z,
                                           std::size_t H, std::size_t G) {
  std::size_t g = 0;
  for (; g + 64 <= G; g += 64) {
    __m256 a[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) a[i] = _mm256_loadu_ps(xw + g + 8 * i);
    for (std::size_t k = 0; k < H; ++k) {
      const __m256 hk = _mm256_broadcast_ss(h + k);
      const float* row = rt + k * G + g;
#pragma GCC unroll 8
      for (int i = 0; i < 8; ++i) a[i] = _mm256_fmadd_ps(_mm256_loadu_ps(row + 8 * i), hk, a[i]);
    }
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) _mm256_storeu_ps(z + g + 8 * i, a[i]);
  }
  for (; g + 8 <= G; g += 8) {
    __m256 a = _mm256_loadu_ps(xw + g), b = _mm256_setzero_ps();
    std::size_t k = 0;
    for (; k + 2 <= H; k += 2) {
      a = _mm256_fmadd_ps(_mm256_loadu_ps(rt + k * G + g), _mm256_broadcast_ss(h + k), a);
      b = _mm256_fmadd_ps(_mm256_loadu_ps(rt + (k + 1) * G + g), _mm256_broadcast_ss(h + k + 1), b);
    }
    if (k < H) a = _mm256_fmadd_ps(_mm256_loadu_ps(rt + k * G + g), _mm256_broadcast_ss(h + k), a);
    _mm256_storeu_ps(z + g, _mm256_add_ps(a, b));
  }
  for (; g < G; ++g) {
    float a = xw[g];
    for (std::size_t k = 0; k < H; ++k) a = std::fma(rt[k * G + g], h[k], a);
    z[g] = a;
  }
}

using Recur = void (*)(const float*, const float*, const float*, float*, std::size_t, std::size_t);

// The chain's steps around the recurrent product `recur`; inlined into one
// function per instruction set so the gate arithmetic is compiled for it.
template <Recur recur>
[[gnu::always_inline]] inline void chain_steps(const Chain& ch, float* z) {
  const std::size_t H = ch.hidden, G = 4 * H;
  for (std::size_t t = ch.len; t < ch.seq_len; ++t) std::fill(ch.y + t * ch.y_step, ch.y + t * ch.y_step + H, 0.0f);
  const V8 lo = splat(ch.clipped ? -ch.clip : -INFINITY), hi = splat(ch.clipped ? ch.clip : INFINITY);
  for (std::size_t s = 0; s < ch.len; ++s) {
    const std::size_t t = ch.backwards ? ch.len - 1 - s : s;
    recur(ch.xw + t * ch.xw_step, ch.rt, ch.h, z, H, G);
    for (std::size_t j = 0; j < H; j += 8) {
      const std::size_t n = std::min<std::size_t>(8, H - j);
      const V8 c = load(ch.c + j, n);
      const V8 pi = ch.pi != nullptr ? load(ch.pi + j, n) : splat(0.0f);
      const V8 po = ch.po != nullptr ? load(ch.po + j, n) : splat(0.0f);
      const V8 pf = ch.pf != nullptr ? load(ch.pf + j, n) : splat(0.0f);
      const V8 ig = sigmoid8(clamp8(lo, hi, load(z + j, n) + pi * c));
      const V8 fg = ch.input_forget ? splat(1.0f) - ig : sigmoid8(clamp8(lo, hi, load(z + 2 * H + j, n) + pf * c));
      const V8 c_new = fg * c + ig * tanh8(clamp8(lo, hi, load(z + 3 * H + j, n)));
      const V8 og = sigmoid8(clamp8(lo, hi, load(z + H + j, n) + po * c_new));
      const V8 h_new = og * tanh8(c_new);
      store(ch.c + j, c_new, n);
      store(ch.h + j, h_new, n);
      store(ch.y + t * ch.y_step + j, h_new, n);
    }
  }
}

void run_chain_base(const Chain& ch, float* z) { chain_steps<recur_base>(ch, z); }

[[gnu::target("avx2,fma")]] void run_chain_avx2(const Chain& ch, float* z) { chain_steps<recur_fma>(ch, z); }

// The variant for this processor, chosen once (an explicit check rather than
// an ifunc, which a -Bsymbolic library may resolve to the generic clone).
void run_chain(const Chain& ch, float* z) {
  static const bool avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }();
  if (avx2)
    run_chain_avx2(ch, z);
  else
    run_chain_base(ch, z);
}

void recurrence_kernel(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* xw = dst->src[0];
  const ggml_tensor* r = dst->src[1];
  const ggml_tensor* h0 = dst->src[2];
  const ggml_tensor* c0 = dst->src[3];
  const auto* prm = static_cast<const std::int32_t*>(dst->src[4]->data);
  const std::size_t T = static_cast<std::size_t>(prm[0]), N = static_cast<std::size_t>(prm[1]);
  const std::size_t H = static_cast<std::size_t>(prm[2]), D = static_cast<std::size_t>(prm[3]);
  const std::int32_t flags = prm[4];
  float clip = 0;
  std::memcpy(&clip, &prm[5], sizeof clip);
  const float* peep = (flags & PEEPHOLES) != 0 ? static_cast<const float*>(dst->src[5]->data) : nullptr;
  const std::size_t G = 4 * H;
  auto* out = static_cast<float*>(dst->data);

  std::vector<float> h(H), c(H), z(G), rt(H * G);
  std::size_t rt_direction = D;
  for (std::size_t item = static_cast<std::size_t>(ith); item < D * N; item += static_cast<std::size_t>(nth)) {
    const std::size_t d = item / N, n = item % N;
    if (rt_direction != d) {
      // rt [H][4H]: row k holds every gate's weight for hidden unit k.
      const float* rd = static_cast<const float*>(r->data) + d * G * H;
      for (std::size_t k = 0; k < H; ++k)
        for (std::size_t g = 0; g < G; ++g) rt[k * G + g] = rd[g * H + k];
      rt_direction = d;
    }
    const float* start_h = static_cast<const float*>(h0->data) + (d * N + n) * H;
    const float* start_c = static_cast<const float*>(c0->data) + (d * N + n) * H;
    std::copy(start_h, start_h + H, h.begin());
    std::copy(start_c, start_c + H, c.begin());
    Chain ch{};
    ch.xw = static_cast<const float*>(xw->data) + n * G * D + d * G;
    ch.xw_step = N * G * D;
    ch.rt = rt.data();
    ch.pi = peep != nullptr ? peep + d * 3 * H : nullptr;
    ch.po = ch.pi != nullptr ? ch.pi + H : nullptr;
    ch.pf = ch.pi != nullptr ? ch.pi + 2 * H : nullptr;
    ch.y = out + (d * N + n) * H;
    ch.y_step = D * N * H;
    ch.h = h.data();
    ch.c = c.data();
    ch.seq_len = T;
    ch.len = static_cast<std::size_t>(prm[PARAM_HEAD + 2 + n]);
    ch.hidden = H;
    ch.backwards = prm[PARAM_HEAD + d] != 0;
    ch.input_forget = (flags & INPUT_FORGET) != 0;
    ch.clipped = (flags & CLIPPED) != 0;
    ch.clip = clip;
    run_chain(ch, z.data());
    std::copy(h.begin(), h.end(), out + ((T * D + d) * N + n) * H);
    std::copy(c.begin(), c.end(), out + (((T + 1) * D + d) * N + n) * H);
  }
}

}  // namespace

namespace {

std::vector<Value> lower(Context& cx, const ir::Node& node, const Ins& inputs, bool fused) {
  const In& xi = emit::need(node, inputs, 0);
  const In& wi = emit::need(node, inputs, 1);
  const In& ri = emit::need(node, inputs, 2);
  const host::eval_lstm::Config cfg =
      host::eval_lstm::Config::make(node, xi.value.shape(), wi.value.shape(), ri.value.shape());
  std::optional<HostTensor> seq_lens;
  if (emit::present(inputs, 4)) seq_lens = *cx.host_param(*inputs[4], "sequence_lens");
  const std::vector<std::size_t> lengths = cfg.lengths(seq_lens ? &*seq_lens : nullptr);

  const std::size_t T = cfg.seq_len, N = cfg.batch, I = cfg.input_size, H = cfg.hidden_size;
  const std::size_t D = cfg.num_directions;
  if (T == 0 || N == 0 || I == 0 || H == 0) throw Error::unsupported("empty LSTM device input");
  ggml::check_extent(Shape{T * N, 4 * H * D});
  ggml::check_extent(Shape{T + 2, D, N, H});
  ggml::check_extent(Shape{T, D, N, H});
  ggml::check_extent(Shape{D, 4 * H, I});
  ggml::check_extent(Shape{D, 4 * H, H});

  const bool peep = emit::present(inputs, 7);
  const std::size_t budget = fused ? NODE_FIXED : node_budget(T, D, peep, lengths);
  // A fresh graph holds this many, with room left for the operands.
  if (budget > runtime::GRAPH_NODES - runtime::EMIT_RESERVE)
    throw Error::unsupported("LSTM sequence exceeds device graph capacity");
  cx.reserve(budget);
  const std::size_t room_before = cx.room();

  QV_DEBUG(TARGET, "lowering LSTM to ggml", {"node", node.text()}, {"sequence", T}, {"batch", N}, {"hidden", H},
           {"directions", D});

  ggml_context* ctx = cx.ctx();
  DeviceTensor x = operand(cx, xi);
  const DeviceTensor w = operand(cx, wi);
  const DeviceTensor r = operand(cx, ri);
  std::optional<DeviceTensor> b, h0, c0, p;
  if (emit::present(inputs, 3)) b = operand(cx, *inputs[3]);
  if (emit::present(inputs, 5)) h0 = operand(cx, *inputs[5]);
  if (emit::present(inputs, 6)) c0 = operand(cx, *inputs[6]);
  if (peep) p = operand(cx, *inputs[7]);

  const Shape state = cfg.layout == 0 ? Shape{D, N, H} : Shape{N, D, H};
  if ((h0 && h0->shape() != state) || (c0 && c0->shape() != state)) throw Error::shape("LSTM state shape");
  if ((b && b->shape() != Shape{D, 8 * H}) || (p && p->shape() != Shape{D, 3 * H}))
    throw Error::shape("LSTM bias/peepholes");

  const float clip = node.attr_f("clip", std::numeric_limits<float>::infinity());
  const bool clipped = std::isfinite(clip);
  const bool input_forget = node.attr_i("input_forget", 0) != 0;

  const auto h_ = static_cast<std::int64_t>(H);
  if (fused) {
    const auto d_ = static_cast<std::int64_t>(D);
    const auto t_ = static_cast<std::int64_t>(T);
    const auto gg = static_cast<std::int64_t>(4 * H);
    if (cfg.layout == 1) x = ggml::contig(ctx, ggml::permute(ctx, x, Shape{1, 0, 2}));
    ggml_tensor* xf = ggml_reshape_2d(ctx, x.tensor, static_cast<std::int64_t>(I), static_cast<std::int64_t>(T * N));
    // Every direction's input projections in one product: ggml [4H * D, T * N].
    ggml_tensor* xw = ggml::mul_mat(ctx, ggml_reshape_2d(ctx, w.tensor, static_cast<std::int64_t>(I), gg * d_), xf);
    if (b) {
      const std::size_t row = 8 * H * sizeof(float);
      ggml_tensor* sum = ggml_add(ctx, ggml_view_2d(ctx, b->tensor, gg, d_, row, 0),
                                  ggml_view_2d(ctx, b->tensor, gg, d_, row, 4 * H * sizeof(float)));
      xw = ggml_add(ctx, xw, ggml_reshape_1d(ctx, sum, gg * d_));
    }
    const auto state_of = [&](const std::optional<DeviceTensor>& st) -> ggml_tensor* {
      if (!st) return cx.upload(HostTensor::f32(std::vector<float>(D * N * H, 0.0f), {D, N, H}), "lstm_zero").tensor;
      if (cfg.layout == 0) return st->tensor;
      return ggml_cont(ctx, ggml_permute(ctx, st->tensor, 0, 2, 1, 3));  // [N, D, H] -> ggml [H, N, D]
    };
    std::vector<std::int32_t> prm(PARAM_HEAD + 2 + N, 0);
    prm[0] = static_cast<std::int32_t>(T);
    prm[1] = static_cast<std::int32_t>(N);
    prm[2] = static_cast<std::int32_t>(H);
    prm[3] = static_cast<std::int32_t>(D);
    prm[4] = (peep ? PEEPHOLES : 0) | (input_forget ? INPUT_FORGET : 0) | (clipped ? CLIPPED : 0);
    std::memcpy(&prm[5], &clip, sizeof clip);
    for (std::size_t d = 0; d < D; ++d) prm[PARAM_HEAD + d] = cfg.reverse(node, d) ? 1 : 0;
    for (std::size_t n = 0; n < N; ++n) prm[PARAM_HEAD + 2 + n] = static_cast<std::int32_t>(lengths[n]);
    const Shape prm_shape{prm.size()};
    std::vector<ggml_tensor*> args = {xw, r.tensor, state_of(h0), state_of(c0),
                                      cx.upload(HostTensor::i32(std::move(prm), prm_shape), "lstm_params").tensor};
    if (p) args.push_back(p->tensor);
    ggml_tensor* all = ggml_custom_4d(ctx, GGML_TYPE_F32, h_, static_cast<std::int64_t>(N), d_, t_ + 2, args.data(),
                                      static_cast<int>(args.size()), recurrence_kernel, GGML_N_TASKS_MAX, nullptr);
    const std::size_t slab = D * N * H * sizeof(float);
    DeviceTensor y_out = ggml::dev(ggml_view_4d(ctx, all, h_, static_cast<std::int64_t>(N), d_, t_, all->nb[1],
                                                all->nb[2], all->nb[3], 0),
                                   Shape{T, D, N, H});
    const auto last = [&](std::size_t slot) {
      return ggml::dev(ggml_view_3d(ctx, all, h_, static_cast<std::int64_t>(N), d_, all->nb[1], all->nb[2],
                                    slot * slab),
                       Shape{D, N, H});
    };
    DeviceTensor yh = last(T), yc = last(T + 1);
    if (cfg.layout == 1) {
      y_out = ggml::permute(ctx, y_out, Shape{2, 0, 1, 3});
      yh = ggml::permute(ctx, yh, Shape{1, 0, 2});
      yc = ggml::permute(ctx, yc, Shape{1, 0, 2});
    }
    return {Value::device_of(y_out), Value::device_of(yh), Value::device_of(yc)};
  }
  const auto n_ = static_cast<std::int64_t>(N);
  const auto g_ = static_cast<std::int64_t>(4 * H);

  // X as [T * N, I], time-major.
  if (cfg.layout == 1) x = ggml::contig(ctx, ggml::permute(ctx, x, Shape{1, 0, 2}));
  ggml_tensor* xf = ggml_reshape_2d(ctx, x.tensor, static_cast<std::int64_t>(I), static_cast<std::int64_t>(T * N));

  // Starting states as [D] tensors of ggml [H, N].
  const auto start = [&](const std::optional<DeviceTensor>& s, std::size_t d, ggml_tensor* zero) -> ggml_tensor* {
    if (!s) return zero;
    if (cfg.layout == 0) return row_view(ctx, s->tensor, h_, n_, d);
    // [N, D, H]: rows d, d + D, ...
    ggml_tensor* v = ggml_view_2d(ctx, s->tensor, h_, n_, D * H * sizeof(float), d * H * sizeof(float));
    return ggml_cont(ctx, v);
  };
  ggml_tensor* zero_state = nullptr;
  if (!h0 || !c0) zero_state = cx.upload(HostTensor::f32(std::vector<float>(N * H, 0.0f), {N, H}), "lstm_zero").tensor;

  // The rows each step keeps: rows[t][n] is n (the step's own result) while
  // t < lengths[n], else N + n (the previous state, or a zero output row).
  // The rows are picked, not blended, so nothing computed from the padding
  // of an ended element reaches a result, whatever its values.
  bool any_ends = false;
  for (std::size_t len : lengths) any_ends = any_ends || len < T;
  ggml_tensor* rows = nullptr;
  ggml_tensor* padding = nullptr;
  if (any_ends) {
    std::vector<std::int32_t> pick(T * N);
    for (std::size_t t = 0; t < T; ++t)
      for (std::size_t n = 0; n < N; ++n)
        pick[t * N + n] = static_cast<std::int32_t>(t < lengths[n] ? n : N + n);
    rows = cx.upload(HostTensor::i32(std::move(pick), {T, N}), "lstm_rows").tensor;
    padding = zero_state != nullptr
                  ? zero_state
                  : cx.upload(HostTensor::f32(std::vector<float>(N * H, 0.0f), {N, H}), "lstm_padding").tensor;
  }
  const auto ended_at = [&](std::size_t t) {
    for (std::size_t len : lengths)
      if (len <= t) return true;
    return false;
  };

  // Y as ggml [H, N, D, T], filled step by step.
  ggml_tensor* y_all = ggml_repeat_4d(ctx, cx.scalar(0.0f).tensor, h_, n_, static_cast<std::int64_t>(D),
                                      static_cast<std::int64_t>(T));
  std::vector<ggml_tensor*> h_last(D), c_last(D);

  for (std::size_t d = 0; d < D; ++d) {
    ggml_tensor* wd = row_view(ctx, w.tensor, static_cast<std::int64_t>(I), g_, d);
    ggml_tensor* rd = row_view(ctx, r.tensor, h_, g_, d);
    // Input projections of every step at once: ggml [4H, T * N].
    ggml_tensor* xw = ggml::mul_mat(ctx, wd, xf);
    if (b) {
      ggml_tensor* bd = row_view(ctx, b->tensor, 8 * h_, 1, d);
      ggml_tensor* bias = ggml_add(ctx, ggml_view_1d(ctx, bd, g_, 0), ggml_view_1d(ctx, bd, g_, 4 * H * sizeof(float)));
      xw = ggml_add(ctx, xw, bias);
    }
    ggml_tensor *pi = nullptr, *po = nullptr, *pf = nullptr;
    if (p) {
      ggml_tensor* pd = row_view(ctx, p->tensor, 3 * h_, 1, d);
      pi = ggml_view_1d(ctx, pd, h_, 0);
      po = ggml_view_1d(ctx, pd, h_, H * sizeof(float));
      pf = ggml_view_1d(ctx, pd, h_, 2 * H * sizeof(float));
    }
    ggml_tensor* h = start(h0, d, zero_state);
    ggml_tensor* c = start(c0, d, zero_state);
    const bool backwards = cfg.reverse(node, d);

    for (std::size_t m = 0; m < T; ++m) {
      const std::size_t t = backwards ? T - 1 - m : m;
      ggml_tensor* xt = ggml_view_2d(ctx, xw, g_, n_, xw->nb[1], t * N * xw->nb[1]);
      ggml_tensor* gates = ggml_add(ctx, ggml::mul_mat(ctx, rd, h), xt);  // ggml [4H, N]: i, o, f, c
      const auto limit = [&](ggml_tensor* z) { return clipped ? ggml_clamp(ctx, z, -clip, clip) : z; };
      ggml_tensor *ig = nullptr, *fg = nullptr, *gg = nullptr, *c_new = nullptr, *og = nullptr;
      if (!p) {
        ggml_tensor* z = limit(gates);
        ggml_tensor* sg = ggml_sigmoid(ctx, z);
        ggml_tensor* tg = ggml_tanh(ctx, z);
        ig = cols(ctx, sg, 0, h_);
        og = cols(ctx, sg, h_, h_);
        fg = input_forget ? cols(ctx, ggml_scale_bias(ctx, sg, -1.0f, 1.0f), 0, h_) : cols(ctx, sg, 2 * h_, h_);
        gg = cols(ctx, tg, 3 * h_, h_);
        c_new = ggml_add(ctx, ggml_mul(ctx, fg, c), ggml_mul(ctx, ig, gg));
      } else {
        // The peepholes of i and f read the previous cell state, that of o
        // the new one.
        const auto peep_gate = [&](std::int64_t block, ggml_tensor* pk, ggml_tensor* s) {
          return ggml_sigmoid(ctx, limit(ggml_add(ctx, ggml_mul(ctx, s, pk), cols(ctx, gates, block * h_, h_))));
        };
        ig = peep_gate(0, pi, c);
        fg = input_forget ? ggml_scale_bias(ctx, ig, -1.0f, 1.0f) : peep_gate(2, pf, c);
        gg = ggml_tanh(ctx, limit(ggml_cont(ctx, cols(ctx, gates, 3 * h_, h_))));
        c_new = ggml_add(ctx, ggml_mul(ctx, c, fg), ggml_mul(ctx, gg, ig));
        og = peep_gate(1, po, c_new);
      }
      ggml_tensor* h_new = ggml_mul(ctx, ggml_tanh(ctx, c_new), og);
      ggml_tensor* y = h_new;
      if (any_ends && ended_at(t)) {
        // Ended elements give zero rows and keep their state.
        ggml_tensor* pick = ggml_view_1d(ctx, rows, n_, t * N * sizeof(std::int32_t));
        const auto choose = [&](ggml_tensor* fresh, ggml_tensor* kept) {
          return ggml_get_rows(ctx, ggml_concat(ctx, fresh, kept, 1), pick);
        };
        y = choose(h_new, padding);
        h_new = choose(h_new, h);
        c_new = choose(c_new, c);
      }
      const std::size_t row = H * sizeof(float);
      y_all = ggml_acc_inplace(ctx, y_all, y, row, row * N, row * N * D, row * N * (t * D + d));
      h = h_new;
      c = c_new;
    }
    h_last[d] = h;
    c_last[d] = c;
  }

  // [D, N, H] from the D final states.
  const auto stack = [&](const std::vector<ggml_tensor*>& list) {
    if (list.size() == 2)
      return ggml::dev(ggml_concat(ctx, ggml_cont(ctx, list[0]), ggml_cont(ctx, list[1]), 2), Shape{D, N, H});
    return ggml::reshape(ctx, ggml::dev(ggml_cont(ctx, list[0]), Shape{N, H}), Shape{D, N, H});
  };
  DeviceTensor y_out = ggml::dev(y_all, Shape{T, D, N, H});
  DeviceTensor yh = stack(h_last);
  DeviceTensor yc = stack(c_last);
  if (cfg.layout == 1) {
    y_out = ggml::permute(ctx, y_out, Shape{2, 0, 1, 3});
    yh = ggml::permute(ctx, yh, Shape{1, 0, 2});
    yc = ggml::permute(ctx, yc, Shape{1, 0, 2});
  }
  const std::size_t used = room_before - cx.room();
  if (used > budget) throw Error::internal(fmt::format("LSTM lowering used {} tensors of {} counted", used, budget));
  return {Value::device_of(y_out), Value::device_of(yh), Value::device_of(yc)};
}

}  // namespace

std::vector<Value> emit(Context& cx, const ir::Node& node, const Ins& inputs) {
  return lower(cx, node, inputs, cx.on_cpu());
}

std::vector<Value> emit_unrolled(Context& cx, const ir::Node& node, const Ins& inputs) {
  return lower(cx, node, inputs, false);
}

}  // namespace quorvel::exec::ops_lstm
