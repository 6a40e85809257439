#include "exec/ops_nn.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <ggml.h>
#include <fmt/format.h>

#include "error.h"
#include "exec/ggml.h"
#include "exec/ops_binary.h"
#include "exec/program.h"
#include "host/broadcast.h"
#include "host/eval_nn.h"
#include "logging.h"

namespace quorvel::exec::ops_nn {

namespace {

constexpr std::string_view TARGET = "quorvel::exec::ops_nn";

using error::Error;
using host::tensor::HostTensor;
using host::tensor::Shape;
using host::tensor::shape_text;
using runtime::In;
using runtime::Ins;
using runtime::Run;
using value::Value;

// Tensor headers one lowering adds at most (the helpers check again).
constexpr std::size_t ROOM = 32;

bool present(const Ins& inputs, std::size_t i) noexcept { return i < inputs.size() && inputs[i].has_value(); }

// An operand of a matrix product: an f32 device tensor, or a resident f16 or
// Q8_0 weight as stored. Empty inputs decline before anything is uploaded.
DeviceTensor operand(Run& run, const In& in) {
  ggml::check_extent(in.value.shape());
  return ggml::conform(run.ctx, run.dev_f32(in));
}

// An f32 operand (everything but the left factor of a product).
DeviceTensor operand_f32(Run& run, const In& in) {
  const DeviceTensor t = operand(run, in);
  if (t.tensor->type != GGML_TYPE_F32)
    throw Error::unsupported(fmt::format("{} operand '{}' on device", ggml_type_name(t.tensor->type), in.name));
  return t;
}

bool is_f32(const DeviceTensor& t) noexcept { return t.tensor->type == GGML_TYPE_F32; }

// Declines a value an int parameter of a ggml operation cannot hold.
int as_int(std::uint64_t v, std::string_view what) {
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
    throw Error::unsupported(fmt::format("Conv {} {} too large for the device", what, v));
  return static_cast<int>(v);
}

// ---- im2col on the CPU ----
//
// ggml's im2col hands each thread every nth channel, so threads write
// neighbouring values of one cache line and slow each other down as they are
// added. Programs on the CPU backend use this kernel instead: the same layout
// ([C*K, L_out, N], channel-major, tap-minor, zeros outside the padded
// input), each thread writing whole rows of its own block. Other backends
// keep ggml's operation.

// src[0]: X, ggml [L, C, N] f32 with dense rows; src[1]: i32 [stride,
// dilation, pad_begin].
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
  // Blocks of output positions small enough for their rows to stay in cache
  // while every channel is copied into them.
  constexpr std::int64_t BLOCK = 64;
  for (std::int64_t b0 = r_begin; b0 < r_end; b0 += BLOCK) {
    const std::int64_t b1 = std::min(b0 + BLOCK, r_end);
    for (std::int64_t c = 0; c < c_in; ++c) {
      for (std::int64_t r = b0; r < b1; ++r) {
        const std::int64_t n = r / out_len, l = r % out_len;
        const auto* row = reinterpret_cast<const float*>(static_cast<const char*>(x->data) + n * x->nb[2] +
                                                         c * x->nb[1]);
        float* o = reinterpret_cast<float*>(static_cast<char*>(dst->data) + r * dst->nb[1]) + c * k_len;
        const std::int64_t first = l * stride - pad;
        if (first >= 0 && first + (k_len - 1) * dilation < len) {
          for (std::int64_t k = 0; k < k_len; ++k) o[k] = row[first + k * dilation];
        } else {
          for (std::int64_t k = 0; k < k_len; ++k) {
            const std::int64_t pos = first + k * dilation;
            o[k] = pos >= 0 && pos < len ? row[pos] : 0.0f;
          }
        }
      }
    }
  }
}

}  // namespace

const In& need(const ir::Node& node, const Ins& inputs, std::size_t i) {
  if (!present(inputs, i)) throw Error::model(fmt::format("{}: missing input {}", node.text(), i));
  return *inputs[i];
}

DeviceTensor transpose_last2(ggml_context* ctx, const DeviceTensor& t) {
  const std::size_t r = static_cast<std::size_t>(t.rank);
  Shape p(r);
  for (std::size_t i = 0; i < r; ++i) p[i] = i;
  if (r >= 2) std::swap(p[r - 1], p[r - 2]);
  return ggml::permute(ctx, t, p);
}

DeviceTensor mul_mat(ggml_context* ctx, const DeviceTensor& a, const DeviceTensor& b) {
  if (a.rank < 2 || b.rank < 2 || a.rank > 4 || b.rank > 4)
    throw Error::unsupported(fmt::format("matrix product of ranks {} and {} on device", a.rank, b.rank));
  const Shape sa = a.shape();
  const Shape sb = b.shape();
  const std::size_t ka = sa.back(), kb = sb.back();
  if (ka != kb) throw Error::shape(fmt::format("matmul inner dims {} vs {}", ka, kb));
  const Shape lead_a(sa.begin(), sa.end() - 2);
  const Shape lead_b(sb.begin(), sb.end() - 2);
  const Shape batch = host::broadcast::broadcast_shapes(lead_a, lead_b);
  const std::size_t p = sa[sa.size() - 2], q = sb[sb.size() - 2];

  // ggml multiplies f32 activations only, and copies or repeats f32 and f16
  // tensors only; a quantised weight must arrive contiguous and whole.
  if (!is_f32(b)) throw Error::unsupported(fmt::format("{} right operand of a product", ggml_type_name(b.tensor->type)));
  bool a_repeat = false;
  if (lead_a != batch)
    for (std::size_t d : lead_a) a_repeat = a_repeat || d != 1;
  if (!is_f32(a) && (a_repeat || !ggml::is_contiguous(a.tensor)))
    throw Error::unsupported(fmt::format("{} weight {} would need a copy", ggml_type_name(a.tensor->type), shape_text(sa)));
  const auto blck = ggml_blck_size(a.tensor->type);
  if (blck <= 0 || static_cast<std::int64_t>(ka) % blck != 0)
    throw Error::unsupported(fmt::format("{} rows of {} values", ggml_type_name(a.tensor->type), ka));

  ggml::ensure_room(ctx, 6);
  DeviceTensor ac = ggml::contig(ctx, a);
  DeviceTensor bc = ggml::contig(ctx, b);
  if (lead_b != batch) {
    Shape s = batch;
    s.push_back(q);
    s.push_back(kb);
    bc = ggml::repeat_to(ctx, bc, s);
  }
  if (a_repeat) {
    Shape s = batch;
    s.push_back(p);
    s.push_back(ka);
    ac = ggml::repeat_to(ctx, ac, s);
  }
  const ggml_tensor* at = ac.tensor;
  const ggml_tensor* bt = bc.tensor;
  if (at->ne[0] != bt->ne[0] || bt->ne[2] % at->ne[2] != 0 || bt->ne[3] % at->ne[3] != 0)
    throw Error::unsupported(fmt::format("product of {} and {} on device", shape_text(sa), shape_text(sb)));
  Shape out = batch;
  out.push_back(q);
  out.push_back(p);
  return ggml::dev(ggml::mul_mat(ctx, ac.tensor, bc.tensor), out);
}

DeviceTensor add_bias(Run& run, const DeviceTensor& y, const std::optional<DeviceTensor>& bias) {
  if (!bias) return y;
  const std::uint64_t channels = y.rank >= 2 ? y.dims[1] : 1;
  const std::uint64_t n = bias->numel();
  if (n < channels) throw Error::shape(fmt::format("conv bias {} vs channels {}", n, channels));
  // The host reads the first `channels` values of a longer bias; leave that
  // case to it.
  if (n != channels) throw Error::unsupported(fmt::format("conv bias {} vs channels {}", n, channels));
  const DeviceTensor b = ggml::reshape(run.ctx, *bias, Shape{1, static_cast<std::size_t>(channels), 1});
  return ops_binary::binary(run, "Add", y, b, y.shape());
}

DeviceTensor matmul(Run& run, const ir::Node& node, const Ins& inputs) {
  const In& ai = need(node, inputs, 0);
  const In& bi = need(node, inputs, 1);
  if (ai.value.rank() < 2 || bi.value.rank() < 2) throw Error::unsupported("MatMul with a 1-D operand");
  const DeviceTensor a = operand_f32(run, ai);
  DeviceTensor b = operand(run, bi);
  if (node.attr_i("__b_transposed", 0) == 0) b = transpose_last2(run.ctx, b);
  return mul_mat(run.ctx, b, a);
}

DeviceTensor gemm(Run& run, const ir::Node& node, const Ins& inputs) {
  const In& ai = need(node, inputs, 0);
  const In& bi = need(node, inputs, 1);
  // The host multiplies other ranks as MatMul does; let it decide.
  if (ai.value.rank() != 2 || bi.value.rank() != 2) throw Error::unsupported("Gemm wants 2-D operands");
  DeviceTensor a = operand_f32(run, ai);
  DeviceTensor b = operand(run, bi);
  if (node.attr_i("transA", 0) != 0) a = transpose_last2(run.ctx, a);
  if (node.attr_i("transB", 0) == 0) b = transpose_last2(run.ctx, b);
  DeviceTensor y = mul_mat(run.ctx, b, a);

  // A factor within 1e-7 of 1 is left out; NaN is applied (as the host does).
  const float alpha = node.attr_f("alpha", 1.0f);
  if (!(std::fabs(alpha - 1.0f) <= 1e-7f)) {
    ggml::ensure_room(run.ctx);
    y.tensor = ggml_scale(run.ctx, y.tensor, alpha);
  }
  if (!present(inputs, 2)) return y;
  DeviceTensor c = operand_f32(run, *inputs[2]);
  const float beta = node.attr_f("beta", 1.0f);
  if (!(std::fabs(beta - 1.0f) <= 1e-7f)) {
    c = ggml::contig(run.ctx, c);
    ggml::ensure_room(run.ctx);
    c.tensor = ggml_scale(run.ctx, c.tensor, beta);
  }
  const Shape out = host::broadcast::broadcast_shapes(y.shape(), c.shape());
  return ops_binary::binary(run, "Add", y, c, out);
}

DeviceTensor conv(Run& run, const ir::Node& node, const Ins& inputs) {
  const host::eval_nn::ConvAttrs attrs = host::eval_nn::ConvAttrs::from_node(node);
  if (attrs.group != 1) throw Error::unsupported("grouped Conv");
  const In& xi = need(node, inputs, 0);
  const In& wi = need(node, inputs, 1);
  if (xi.value.rank() != 3 || wi.value.rank() != 3) throw Error::unsupported("Conv other than 1-D");
  const Shape xs = xi.value.shape();
  const Shape ws = wi.value.shape();
  const std::size_t n = xs[0], c = xs[1], len = xs[2];
  const std::size_t m = ws[0], cw = ws[1], k = ws[2];
  if (c != cw) throw Error::shape(fmt::format("conv channels {} vs weight {}", c, cw));
  // The host's length rule: a shape error for an empty kernel or a dilated
  // kernel longer than the padded input (which ggml's im2col cannot take).
  const std::uint64_t out_len = attrs.conv_length(len, k);
  ggml::check_extent(xs);
  ggml::check_extent(ws);
  ggml::check_extent(Shape{n, m, static_cast<std::size_t>(out_len)});
  const int stride = as_int(attrs.stride, "stride");
  const int dilation = as_int(attrs.dilation, "dilation");
  const int pad_begin = as_int(attrs.pad_begin, "pad");
  const int pad_end = as_int(attrs.pad_end, "pad");
  const std::uint64_t padded = len + attrs.pad_begin + attrs.pad_end;  // conv_length checked the sum
  // im2col addresses channels and batch rows by int byte offsets.
  if (padded > ggml::MAX_ELEMENTS / 4 / c || k > ggml::MAX_ELEMENTS / c)
    throw Error::unsupported(fmt::format("Conv input {} too large for the device", shape_text(xs)));

  const DeviceTensor x = operand_f32(run, xi);
  const DeviceTensor w = operand_f32(run, wi);
  std::optional<DeviceTensor> bias;
  if (present(inputs, 2)) bias = operand_f32(run, *inputs[2]);

  ggml_context* ctx = run.ctx;
  ggml::ensure_room(ctx, ROOM);
  const bool on_cpu = run.program.device == run.program.backend->cpu();
  DeviceTensor xp = ggml::reshape(ctx, x, Shape{n, c, len});
  const bool symmetric = attrs.pad_begin == attrs.pad_end;
  // The CPU kernel pads as it copies; ggml's im2col takes one pad for both
  // ends, so unequal pads are added first.
  if (!symmetric && !on_cpu) {
    xp = ggml::dev(ggml_pad_ext(ctx, xp.tensor, pad_begin, pad_end, 0, 0, 0, 0, 0, 0),
                   Shape{n, c, static_cast<std::size_t>(padded)});
  }
  const DeviceTensor wp = ggml::reshape(ctx, w, Shape{m, c, k});
  QV_TRACE(TARGET, "conv im2col", {"node", node.text()}, {"input", ggml::describe(x)}, {"padded", ggml::describe(xp)},
           {"weight", ggml::describe(wp)}, {"pads", fmt::format("[{}, {}]", attrs.pad_begin, attrs.pad_end)});

  ggml_tensor* cols = nullptr;
  if (on_cpu) {
    const DeviceTensor prm = run.upload(
        HostTensor::i32({stride, dilation, pad_begin}, {3}), "conv_params");
    std::array<ggml_tensor*, 2> args = {xp.tensor, prm.tensor};
    cols = ggml_custom_4d(ctx, GGML_TYPE_F32, static_cast<std::int64_t>(k * c), static_cast<std::int64_t>(out_len),
                          static_cast<std::int64_t>(n), 1, args.data(), static_cast<int>(args.size()), im2col_kernel,
                          GGML_N_TASKS_MAX, nullptr);
  } else {
    const int p = symmetric ? pad_begin : 0;
    cols = ggml_im2col(ctx, wp.tensor, xp.tensor, stride, 0, p, 0, dilation, 0, false, GGML_TYPE_F32);
    if (cols->ne[1] != static_cast<std::int64_t>(out_len))
      throw Error::internal(fmt::format("conv im2col length {} vs {}", cols->ne[1], out_len));
  }
  const auto kc = static_cast<std::int64_t>(k * c);
  const auto lo = static_cast<std::int64_t>(out_len);
  const auto nn = static_cast<std::int64_t>(n);
  const auto mm = static_cast<std::int64_t>(m);
  // The columns are the left factor, so the product comes out as [N, M,
  // L_out] without a transposing copy; the weight is repeated per batch
  // element (ggml broadcasts only the right factor's batch).
  ggml_tensor* cols3 = ggml_reshape_3d(ctx, cols, kc, lo, nn);
  ggml_tensor* w2 = ggml_reshape_2d(ctx, wp.tensor, kc, mm);
  if (nn > 1) w2 = ggml_repeat_4d(ctx, w2, kc, mm, nn, 1);
  ggml_tensor* y = ggml::mul_mat(ctx, cols3, w2);
  return add_bias(run, ggml::dev(y, Shape{n, m, static_cast<std::size_t>(out_len)}), bias);
}

std::vector<Value> emit(Run& run, const ir::Node& node, const Ins& inputs) {
  const std::string& op = node.op_type;
  if (op != "MatMul" && op != "Gemm" && op != "Conv") throw Error::unsupported(fmt::format("device nn op {}", op));
  if (node.outputs.empty() || node.outputs[0].empty())
    throw Error::model(fmt::format("{}: no output to write", node.text()));
  ggml::ensure_room(run.ctx, ROOM);
  DeviceTensor r;
  if (op == "MatMul") r = matmul(run, node, inputs);
  else if (op == "Gemm") r = gemm(run, node, inputs);
  else r = conv(run, node, inputs);
  ggml::set_name(r.tensor, node.outputs[0]);
  return {Value::device_of(r)};
}

}  // namespace quorvel::exec::ops_nn
