#include "exec/attention.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include <ggml.h>
#include <fmt/format.h>

#include "error.h"
#include "exec/backend.h"
#include "exec/ggml.h"
#include "exec/norm.h"
#include "exec/reduce.h"
#include "host/broadcast.h"
#include "logging.h"

namespace quorvel::exec::attention {

namespace {

constexpr std::string_view TARGET = "quorvel::exec::attention";
constexpr float NEG_INF = -std::numeric_limits<float>::infinity();
// A fill at or below this leaves no weight on the positions it masks next to
// any unmasked one (exp underflows), so an additive mask is the same as
// replacing the scores; milder fills need the exact replacement.
constexpr float FLASH_FILL_LIMIT = -1e4f;

using emit::Context;
using error::Error;
using host::tensor::HostTensor;
using host::tensor::Shape;
using host::tensor::shape_text;
using value::DeviceTensor;
using value::Value;

// Tensors one node adds at most; on the matrix-product path each query
// block beyond the first adds BLOCK_ROOM more: the view of its queries and
// that view's dense copy (2), the scores' product (1), with a mask its keep
// factor, their product and the additive mask (3), the soft-max, which over
// rows longer than one device chunk is written out with chunked maxima and
// sums (27 at most: padded rows, a scale and a mask added), the output's
// product (1) and its join to the earlier blocks (1).
constexpr std::size_t ROOM = 48;
constexpr std::size_t BLOCK_ROOM = 35;

// ggml's Vulkan flash kernel holds q, k, v, the scores and the running sums
// in f16 on devices with f16 arithmetic, whatever the types of K and V, and
// its output drifts from the exact one with the number of keys a workgroup
// takes in: measured on lavapipe with head size 128 and every key in one
// workgroup, 1.3e-3 at 12288 keys and 0.011 (a third of the outputs'
// magnitude) at 14336. Off the CPU backend the flash path takes key rows up
// to this length only; longer ones take the matrix products.
constexpr std::size_t DEVICE_FLASH_KEYS = 8192;

std::vector<std::uint8_t> bytes_f32(const std::vector<float>& v) {
  std::vector<std::uint8_t> out(v.size() * sizeof(float));
  std::memcpy(out.data(), v.data(), out.size());
  return out;
}

std::vector<std::uint8_t> bytes_f16(const std::vector<float>& v) {
  std::vector<std::uint8_t> out(v.size() * 2);
  for (std::size_t i = 0; i < v.size(); ++i) {
    const std::uint16_t h = host::tensor::f32_to_f16(v[i]);
    out[2 * i] = static_cast<std::uint8_t>(h & 0xff);
    out[2 * i + 1] = static_cast<std::uint8_t>(h >> 8);
  }
  return out;
}

// What the matrix-product route needs of one attention: the sizes, the
// scale, and the mask with its fully masked rows and its fill (-inf when the
// node has none).
struct Scores {
  std::size_t B, H, T, S;
  float scale;
  const Mask* mask;              // null without a mask
  const std::vector<bool>* dead;  // per (mask batch, mask head, row)
  bool has_fill;
  float fill;
};

// The most query rows whose scores, [B, H, rows, S] in f32 (off the CPU with
// long rows padded to whole chunks by the row soft-max), fit one device
// buffer; unsupported when not even one row does.
std::size_t query_block(Context& cx, const Scores& sc) {
  const std::size_t padded = reduce::split_length(sc.S, !cx.on_cpu());
  const auto fits = [&](std::size_t rows) { return cx.holds_f32(Shape{sc.B, sc.H, rows, padded}); };
  if (fits(sc.T)) return sc.T;
  std::size_t lo = 0, hi = sc.T;  // fits(lo) or lo == 0; !fits(hi)
  while (hi - lo > 1) {
    const std::size_t mid = lo + (hi - lo) / 2;
    (fits(mid) ? lo : hi) = mid;
  }
  if (lo == 0)
    throw Error::unsupported(fmt::format("attention scores of one query, [{}, {}, 1, {}], beyond the device", sc.B,
                                         sc.H, sc.S));
  return lo;
}

// softmax(scale * Q Kt [masked]) V on two matrix products around a soft-max,
// queries in blocks whose scores fit one device buffer, the blocks' outputs
// joined along the rows: ggml [D, T, H, B]. q4, k4 and v4 are ggml [D, T, H,
// B], [D, S, H, B] and [D, S, H, B], contiguous.
ggml_tensor* blocked_product(Context& cx, const ir::Node& node, const Scores& sc, ggml_tensor* q4, ggml_tensor* k4,
                             ggml_tensor* v4) {
  ggml_context* ctx = cx.ctx();
  const std::size_t block = query_block(cx, sc);
  const std::size_t blocks = (sc.T + block - 1) / block;
  cx.reserve(ROOM + (blocks - 1) * BLOCK_ROOM);
  if (blocks > 1)
    QV_DEBUG(TARGET, "attention scores in query blocks", {"node", node.text()}, {"blocks", blocks}, {"rows", block},
             {"s", sc.S});
  const std::size_t S = sc.S, T = sc.T;
  const std::size_t mb = sc.mask ? sc.mask->batch : 1, mh = sc.mask ? sc.mask->heads : 1;
  ggml::ensure_room(ctx, 2);
  ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v4, 1, 0, 2, 3));  // ggml [S, D, H, B]
  // The mask's rows [t0, t0 + rows) of every (batch, head) slice.
  const auto mask_rows = [&](const auto& value_of, std::size_t t0, std::size_t rows) {
    std::vector<float> out;
    out.reserve(mb * mh * rows * S);
    for (std::size_t slice = 0; slice < mb * mh; ++slice)
      for (std::size_t i = (slice * T + t0) * S, end = i + rows * S; i < end; ++i) out.push_back(value_of(i));
    return out;
  };
  ggml_tensor* o = nullptr;
  for (std::size_t t0 = 0; t0 < T; t0 += block) {
    const std::size_t rows = std::min(block, T - t0);
    ggml_tensor* qb = q4;
    if (blocks > 1) {
      // Rows [t0, t0 + rows) of every (batch, head) slice: a view with the
      // slices' own stride, which ggml::mul_mat copies to a dense block.
      ggml::ensure_room(ctx);
      qb = ggml_view_4d(ctx, q4, q4->ne[0], static_cast<std::int64_t>(rows), q4->ne[2], q4->ne[3], q4->nb[1],
                        q4->nb[2], q4->nb[3], t0 * q4->nb[1]);
    }
    ggml_tensor* scores = ggml::mul_mat(ctx, k4, qb);  // ggml [S, rows, H, B]
    ggml_tensor* add = nullptr;
    if (sc.mask) {
      const Mask& mask = *sc.mask;
      const Shape ms{mb, mh, rows, S};
      const auto additive = mask_rows(
          [&](std::size_t i) {
            if (mask.keep[i]) return 0.0f;
            if (sc.has_fill) return sc.fill;
            return (*sc.dead)[i / S] ? 0.0f : NEG_INF;
          },
          t0, rows);
      if (sc.has_fill) {
        // Masked scores become exactly the fill: zeroed, then the fill
        // added after the scale.
        const auto keep = mask_rows([&](std::size_t i) { return mask.keep[i] ? 1.0f : 0.0f; }, t0, rows);
        const DeviceTensor k = cx.upload_raw(ir::DType::F32, ms, bytes_f32(keep), "attn_keep");
        ggml::ensure_room(ctx);
        scores = ggml_mul(ctx, scores, k.tensor);
      }
      add = cx.upload_raw(ir::DType::F32, ms, bytes_f32(additive), "attn_mask").tensor;
    }
    ggml_tensor* p = norm::softmax_ext(ctx, scores, add, sc.scale, !cx.on_cpu());
    ggml_tensor* ob = ggml::mul_mat(ctx, vt, p);  // ggml [D, rows, H, B]
    if (o == nullptr) {
      o = ob;
    } else {
      ggml::ensure_room(ctx);
      o = ggml_concat(ctx, o, ob, 1);
    }
  }
  return o;
}
}  // namespace

const runtime::In& need(const ir::Node& node, const runtime::Ins& inputs, std::size_t i) {
  return emit::need(node, inputs, i);
}

Mask build_mask(const HostTensor& mask, std::size_t b, std::size_t h, std::size_t t, std::size_t s) {
  const Shape target{b, h, t, s};
  Shape full;
  bool fits = mask.rank() <= 4;
  if (fits) {
    try {
      full = host::broadcast::broadcast_shapes(mask.shape, target);
    } catch (const Error&) {
      fits = false;
    }
  }
  if (!fits || full != target)
    throw Error::unsupported(fmt::format("attention mask shape {} for [{}, {}, {}, {}]", shape_text(mask.shape), b, h,
                                         t, s));
  Shape m4(4 - mask.rank(), 1);
  m4.insert(m4.end(), mask.shape.begin(), mask.shape.end());
  Mask out;
  out.batch = m4[0];
  out.heads = m4[1];
  out.rows = t;
  out.cols = s;
  const Shape kept{out.batch, out.heads, t, s};
  const auto index = host::broadcast::broadcast_index(mask.shape, kept);
  const auto values = mask.as_bool();
  out.keep.resize(index.size());
  for (std::size_t i = 0; i < index.size(); ++i) out.keep[i] = values[index[i]].v != 0;

  // One slice serves every batch (or head) whose slices are all equal.
  const auto collapse = [&](std::size_t& count, std::size_t inner) {
    if (count <= 1) return;
    for (std::size_t i = 0; i < out.keep.size(); ++i) {
      const std::size_t outer = i / (count * inner);
      const std::size_t first = outer * count * inner + i % inner;
      if (out.keep[i] != out.keep[first]) return;
    }
    std::vector<bool> kept_one;
    kept_one.reserve(out.keep.size() / count);
    for (std::size_t i = 0; i < out.keep.size(); ++i)
      if ((i / inner) % count == 0) kept_one.push_back(out.keep[i]);
    out.keep = std::move(kept_one);
    count = 1;
  };
  collapse(out.heads, t * s);
  collapse(out.batch, out.heads * t * s);
  return out;
}

std::vector<Value> emit(Context& cx, const ir::Node& node, const runtime::Ins& inputs) {
  if (node.outputs.empty() || node.outputs[0].empty())
    throw Error::model(fmt::format("{}: no output to write", node.text()));
  cx.reserve(ROOM);
  const DeviceTensor q = ggml::conform(cx.ctx(), cx.dev_f32(need(node, inputs, 0)));
  const DeviceTensor kt = ggml::conform(cx.ctx(), cx.dev_f32(need(node, inputs, 1)));
  const DeviceTensor v = ggml::conform(cx.ctx(), cx.dev_f32(need(node, inputs, 2)));
  const bool masked = node.inputs.size() > 3 && emit::present(inputs, 3);
  const float scale = node.attr_f("scale", 1.0f);

  const std::size_t rank = q.rank;
  if ((rank != 3 && rank != 4) || kt.rank != rank || v.rank != rank)
    throw Error::unsupported(fmt::format("attention ranks q{} k{} v{}", q.rank, kt.rank, v.rank));
  const auto dims4 = [&](const DeviceTensor& t) {
    Shape s = t.shape();
    if (s.size() == 3) s.insert(s.begin(), 1);
    return s;
  };
  const Shape qs = dims4(q), ks = dims4(kt), vs = dims4(v);
  const std::size_t B = qs[0], H = qs[1], T = qs[2], D = qs[3], S = ks[3];
  if (ks[0] != B || ks[1] != H || ks[2] != D || vs[0] != B || vs[1] != H || vs[2] != S || vs[3] != D)
    throw Error::unsupported(fmt::format("attention shapes q{} k{} v{}", shape_text(q.shape()), shape_text(kt.shape()),
                                         shape_text(v.shape())));
  if (D % 8 != 0 || T == 0 || S == 0) throw Error::unsupported(fmt::format("attention head dim {}, T {}, S {}", D, T, S));
  // The scores of the matrix-product path; ggml counts rows in int.
  ggml::check_extent(Shape{B, H, T, S});
  for (const DeviceTensor* t : {&q, &kt, &v})
    if (t->tensor->type != GGML_TYPE_F32) throw Error::unsupported("attention operand not f32 on device");

  // Masked scores take the node's fill; without one (or with -inf) they are
  // excluded, and a row with every position masked is NaN, as on the host.
  const float fill = node.attr_f("mask_fill", NEG_INF);
  if (std::isnan(fill) || fill == std::numeric_limits<float>::infinity())
    throw Error::unsupported(fmt::format("attention mask_fill {}", fill));
  const bool has_fill = fill != NEG_INF;

  backend::Attention mode = cx.options().attention;
  if (mode == backend::Attention::Auto) mode = T >= 32 ? backend::Attention::FlashF32 : backend::Attention::Matmul;
  if (!cx.on_cpu() && mode != backend::Attention::Matmul) {
    // Off the CPU the flash kernel computes in f16 (see DEVICE_FLASH_KEYS):
    // an f32 request and long key rows take the matrix products.
    const char* why = mode == backend::Attention::FlashF32 ? "the device's flash kernel computes in f16"
                      : S > DEVICE_FLASH_KEYS             ? "keys beyond the device's flash kernel"
                                                          : nullptr;
    if (why != nullptr) {
      QV_DEBUG(TARGET, "attention on the matmul route", {"node", node.text()}, {"why", why}, {"s", S},
               {"limit", DEVICE_FLASH_KEYS});
      mode = backend::Attention::Matmul;
    }
  }

  std::optional<Mask> mask;
  bool dead_rows = false;
  std::vector<bool> dead;  // per (batch, head, row) of the mask
  if (masked) {
    const auto host_mask = cx.host_param(*inputs[3], "attention mask");
    mask = build_mask(*host_mask, B, H, T, S);
    const std::size_t rows = mask->batch * mask->heads * T;
    dead.assign(rows, true);
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t c = 0; c < S && dead[r]; ++c)
        if (mask->keep[r * S + c]) dead[r] = false;
      dead_rows = dead_rows || dead[r];
    }
    // The flash operation adds the mask to the scores; a mild fill must
    // replace them, which only the matrix-product path does.
    if (has_fill && fill > FLASH_FILL_LIMIT) mode = backend::Attention::Matmul;
  }

  ggml_context* ctx = cx.ctx();
  // The CPU's flash kernel reads q, k and v through their strides, so
  // rank-4 views with dense rows go in as they are; the other paths take
  // copies.
  const bool strided = mode != backend::Attention::Matmul && cx.on_cpu();
  const auto as4 = [&](const DeviceTensor& t, const Shape& s) { return t.rank == 4 ? t : ggml::reshape(ctx, t, s); };
  const auto operand4 = [&](const DeviceTensor& t) {
    if (strided && t.tensor->nb[0] == ggml_type_size(t.tensor->type)) return t;
    return ggml::contig(ctx, t);
  };
  const DeviceTensor q4 = operand4(as4(q, qs));
  const DeviceTensor k4 = operand4(ggml::permute(ctx, as4(kt, ks), Shape{0, 1, 3, 2}));
  const DeviceTensor v4 = operand4(as4(v, vs));
  const std::size_t mb = mask ? mask->batch : 1, mh = mask ? mask->heads : 1;

  // Rows with every position masked: 0 (or NaN without a fill) per (batch,
  // head, row), laid out as `shape` says.
  const auto row_values = [&](float on_dead, float on_live, const Shape& shape, bool rows_before_heads) {
    std::vector<float> out(mb * mh * T);
    for (std::size_t bb = 0; bb < mb; ++bb)
      for (std::size_t hh = 0; hh < mh; ++hh)
        for (std::size_t tt = 0; tt < T; ++tt) {
          const float val = dead[(bb * mh + hh) * T + tt] ? on_dead : on_live;
          const std::size_t at = rows_before_heads ? (bb * T + tt) * mh + hh : (bb * mh + hh) * T + tt;
          out[at] = val;
        }
    return cx.upload_raw(ir::DType::F32, shape, bytes_f32(out), "attn_rows");
  };

  DeviceTensor result;
  if (mode == backend::Attention::Matmul) {
    const Scores sc{B, H, T, S, scale, mask ? &*mask : nullptr, &dead, has_fill, fill};
    ggml_tensor* o = blocked_product(cx, node, sc, q4.tensor, k4.tensor, v4.tensor);
    if (mask && dead_rows && !has_fill)
      o = ggml_add(ctx, o, row_values(NAN, 0.0f, Shape{mb, mh, T, 1}, false).tensor);
    QV_TRACE(TARGET, "attention (matmul path)", {"node", node.text()}, {"b", B}, {"h", H}, {"t", T}, {"s", S},
             {"d", D}, {"scale", scale}, {"masked", masked});
    result = ggml::dev(o, Shape{B, H, T, D});
  } else {
    const bool f16 = mode == backend::Attention::Flash;
    ggml_tensor* k_in = f16 ? ggml_cast(ctx, k4.tensor, GGML_TYPE_F16) : k4.tensor;
    ggml_tensor* v_in = f16 ? ggml_cast(ctx, v4.tensor, GGML_TYPE_F16) : v4.tensor;
    ggml_tensor* qq = q4.tensor;
    ggml_tensor* m = nullptr;
    if (mask) {
      std::vector<float> additive(mask->keep.size());
      for (std::size_t i = 0; i < additive.size(); ++i)
        additive[i] = mask->keep[i] || dead[i / S] ? 0.0f : (has_fill ? fill : NEG_INF);
      m = cx.upload_raw(ir::DType::F16, Shape{mb, mh, T, S}, bytes_f16(additive), "attn_mask").tensor;
      // A fully masked row with a fill weighs every position alike: its
      // query is zeroed, so all its scores are 0.
      if (dead_rows && has_fill) qq = ggml_mul(ctx, qq, row_values(0.0f, 1.0f, Shape{mb, mh, T, 1}, false).tensor);
    }
    ggml_tensor* fa = ggml_flash_attn_ext(ctx, qq, k_in, v_in, m, scale, 0.0f, 0.0f);  // ggml [D, H, T, B]
    ggml_flash_attn_ext_set_prec(fa, GGML_PREC_F32);
    if (mask && dead_rows && !has_fill)
      fa = ggml_add(ctx, fa, row_values(NAN, 0.0f, Shape{mb, T, mh, 1}, true).tensor);
    QV_TRACE(TARGET, "flash attention", {"node", node.text()}, {"b", B}, {"h", H}, {"t", T}, {"s", S}, {"d", D},
             {"scale", scale}, {"f16", f16}, {"masked", masked});
    result = ggml::permute(ctx, ggml::dev(fa, Shape{B, T, H, D}), Shape{0, 2, 1, 3});
  }
  if (rank == 3) result = ggml::reshape(ctx, result, Shape{H, T, D});
  ggml::set_name(result.tensor, node.outputs[0]);
  return {Value::device_of(result)};
}

}  // namespace quorvel::exec::attention
