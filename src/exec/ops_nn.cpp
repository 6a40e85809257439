/*
 * Lowers MatMul, Gemm, 1-D Conv and 1-D ConvTranspose nodes into ggml operations on the call's
 * graph. emit dispatches on the op type, and each lowering checks ranks, shapes and int limits
 * before fetching its operands. An unsupported error hands the node back to the host, while a
 * shape error reports a real mismatch. Conv builds columns with im2col and multiplies them by the
 * weight. ConvTranspose either multiplies and accumulates tap by tap or calls
 * ggml_conv_transpose_1d, then crops the pads. Every convolution path ends in add_bias.
 */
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
#include "exec/emit.h"
#include "exec/ggml.h"
#include "exec/kernels.h"
#include "exec/matmul.h"
#include "exec/ops_binary.h"
#include "host/broadcast.h"
#include "host/eval_nn.h"
#include "logging.h"

namespace quorvel::exec::ops_nn {

namespace {

// Category under which the QV_TRACE calls below log.
constexpr std::string_view TARGET = "quorvel::exec::ops_nn";

using error::Error;
using host::tensor::HostTensor;
using host::tensor::Shape;
using host::tensor::shape_text;
using runtime::In;
using runtime::Ins;
using emit::Context;
using value::Value;

// Tensor headers one lowering adds at most (the helpers check again).
constexpr std::size_t ROOM = 32;

using emit::present;

// An operand of a matrix product: an f32 device tensor, or a resident f16 or
// Q8_0 weight as stored. Empty inputs decline before anything is uploaded.
DeviceTensor operand(Context& cx, const In& in) {
  // The extent check runs before dev_f32, so a shape ggml cannot address is refused before the
  // value reaches the device.
  ggml::check_extent(in.value.shape());
  return ggml::conform(cx.ctx(), cx.dev_f32(in));
}

// An f32 operand (everything but the left factor of a product).
DeviceTensor operand_f32(Context& cx, const In& in) {
  // Only the right factor of a product may stay a resident f16 or Q8_0 weight, so any other type
  // is declined here rather than converted.
  const DeviceTensor t = operand(cx, in);
  if (t.tensor->type != GGML_TYPE_F32)
    throw Error::unsupported(fmt::format("{} operand '{}' on device", ggml_type_name(t.tensor->type), in.name));
  return t;
}

// Declines a value an int parameter of a ggml operation cannot hold.
int as_int(std::uint64_t v, std::string_view what) {
  // The limit is INT32_MAX, so a stride of 2^31 declines while 2^31 - 1 passes.
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
    throw Error::unsupported(fmt::format("Conv {} {} too large for the device", what, v));
  return static_cast<int>(v);
}

}  // namespace

// Forwards to emit::need; every lowering below fetches its required inputs through it.
const In& need(const ir::Node& node, const Ins& inputs, std::size_t i) { return emit::need(node, inputs, i); }

// Adds a bias along axis 1, or treats a tensor of rank below 2 as one channel. A bias shorter than
// the channel count is a shape error, while a longer one is left to the host. For example, y [1,
// 64, 100] with 64 biases reshapes the bias to [1, 64, 1], and Add broadcasts it over batch and
// length.
DeviceTensor add_bias(Context& cx, const DeviceTensor& y, const std::optional<DeviceTensor>& bias) {
  if (!bias) return y;
  const std::uint64_t channels = y.rank >= 2 ? y.dims[1] : 1;
  const std::uint64_t n = bias->numel();
  if (n < channels) throw Error::shape(fmt::format("conv bias {} vs channels {}", n, channels));
  // The host reads the first `channels` values of a longer bias; leave that
  // case to it.
  if (n != channels) throw Error::unsupported(fmt::format("conv bias {} vs channels {}", n, channels));
  const DeviceTensor b = ggml::reshape(cx.ctx(), *bias, Shape{1, static_cast<std::size_t>(channels), 1});
  return ops_binary::binary(cx, "Add", y, b, y.shape());
}

// Both factors need rank 2 or more. Only the right factor may be quantized, and the __b_transposed
// attribute is passed straight to matmul::matmul.
DeviceTensor matmul(Context& cx, const ir::Node& node, const Ins& inputs) {
  const In& ai = need(node, inputs, 0);
  const In& bi = need(node, inputs, 1);
  if (ai.value.rank() < 2 || bi.value.rank() < 2) throw Error::unsupported("MatMul with a 1-D operand");
  const DeviceTensor a = operand_f32(cx, ai);
  const DeviceTensor b = operand(cx, bi);
  return matmul::matmul(cx.ctx(), a, b, node.attr_i("__b_transposed", 0) != 0);
}

// C is optional, and alpha and beta default to 1 when the attributes are absent.
DeviceTensor gemm(Context& cx, const ir::Node& node, const Ins& inputs) {
  const In& ai = need(node, inputs, 0);
  const In& bi = need(node, inputs, 1);
  // The host multiplies other ranks as MatMul does; let it decide.
  if (ai.value.rank() != 2 || bi.value.rank() != 2) throw Error::unsupported("Gemm wants 2-D operands");
  const DeviceTensor a = operand_f32(cx, ai);
  const DeviceTensor b = operand(cx, bi);
  std::optional<DeviceTensor> c;
  if (present(inputs, 2)) c = operand_f32(cx, *inputs[2]);
  return matmul::gemm(cx, a, b, node.attr_i("transA", 0) != 0, node.attr_i("transB", 0) != 0,
                      node.attr_f("alpha", 1.0f), c, node.attr_f("beta", 1.0f));
}

// Lowers an ungrouped 1-D convolution with x [N, C, L] and w [M, C, K] to an im2col step followed
// by one matrix product. The output is [N, M, L_out], where L_out comes from the host's
// conv_length rule. All size checks happen before any operand is uploaded, so declining costs
// nothing on the device.
DeviceTensor conv(Context& cx, const ir::Node& node, const Ins& inputs) {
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
  // Converted now because ggml takes these as int; the unsigned attrs values are still used in the
  // sums below.
  const int stride = as_int(attrs.stride, "stride");
  const int dilation = as_int(attrs.dilation, "dilation");
  const int pad_begin = as_int(attrs.pad_begin, "pad");
  const int pad_end = as_int(attrs.pad_end, "pad");
  const std::uint64_t padded = len + attrs.pad_begin + attrs.pad_end;  // conv_length checked the sum
  // im2col addresses channels and batch rows by int byte offsets.
  if (padded > ggml::MAX_ELEMENTS / 4 / c || k > ggml::MAX_ELEMENTS / c)
    throw Error::unsupported(fmt::format("Conv input {} too large for the device", shape_text(xs)));

  const DeviceTensor x = operand_f32(cx, xi);
  const DeviceTensor w = operand_f32(cx, wi);
  std::optional<DeviceTensor> bias;
  if (present(inputs, 2)) bias = operand_f32(cx, *inputs[2]);

  ggml_context* ctx = cx.ctx();
  ggml::ensure_room(ctx, ROOM);
  const bool on_cpu = cx.on_cpu();
  DeviceTensor xp = ggml::reshape(ctx, x, Shape{n, c, len});
  // With equal pads, both im2col paths can pad internally.
  const bool symmetric = attrs.pad_begin == attrs.pad_end;
  // The CPU kernel pads as it copies; ggml's im2col takes one pad for both
  // ends, so unequal pads are added first.
  if (!symmetric && !on_cpu) {
    // ggml_pad_ext pads ggml axis 0, the length axis, at each end. For example, pads [1, 2] on
    // length 10 give 13, and im2col then runs with zero padding.
    xp = ggml::dev(ggml_pad_ext(ctx, xp.tensor, pad_begin, pad_end, 0, 0, 0, 0, 0, 0),
                   Shape{n, c, static_cast<std::size_t>(padded)});
  }
  const DeviceTensor wp = ggml::reshape(ctx, w, Shape{m, c, k});
  QV_TRACE(TARGET, "conv im2col", {"node", node.text()}, {"input", ggml::describe(x)}, {"padded", ggml::describe(xp)},
           {"weight", ggml::describe(wp)}, {"pads", fmt::format("[{}, {}]", attrs.pad_begin, attrs.pad_end)});

  ggml_tensor* cols = nullptr;
  if (on_cpu) {
    // The CPU kernel gets stride, dilation and the leading pad as an i32 tensor. pad_end is not
    // passed; the kernel is given the output length instead.
    const DeviceTensor prm = cx.upload(HostTensor::i32({stride, dilation, pad_begin}, {3}), "conv_params");
    // Each of the N * L_out columns holds K*C values, one window of every channel.
    cols = kernels::im2col(ctx, xp.tensor, prm.tensor, static_cast<std::int64_t>(k * c),
                           static_cast<std::int64_t>(out_len), static_cast<std::int64_t>(n));
  } else {
    const int p = symmetric ? pad_begin : 0;
    // Arguments are the kernel, the input, stride, pad and dilation along axis 0, and is_2D false.
    // The result's ne[1] is the number of windows.
    cols = ggml_im2col(ctx, wp.tensor, xp.tensor, stride, 0, p, 0, dilation, 0, false, GGML_TYPE_F32);
    // A disagreement here means ggml's length rule differs from the host's conv_length, so it is
    // reported as internal rather than declined.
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
  // For example, with n = 2 the weight [M, K*C] becomes two identical slabs, matching the batch of
  // cols3.
  if (nn > 1) w2 = ggml_repeat_4d(ctx, w2, kc, mm, nn, 1);
  ggml_tensor* y = ggml::mul_mat(ctx, cols3, w2);
  // The product's ggml order [L_out, M, N] is the row-major shape [N, M, L_out].
  return add_bias(cx, ggml::dev(y, Shape{n, m, static_cast<std::size_t>(out_len)}), bias);
}

namespace {

// Crops [pb, pb + L_out) along the last axis of out [1, channels, L_full].
DeviceTensor crop(Context& cx, const DeviceTensor& out, std::size_t channels, std::uint64_t pb, std::uint64_t len) {
  // Returns the tensor itself when nothing is cut, which saves a copy. Otherwise it makes a
  // contiguous copy of the view, so later operations see a dense tensor.
  if (pb == 0 && len == out.dims[2]) return out;
  const Shape starts{0, 0, static_cast<std::size_t>(pb)};
  const Shape lengths{1, channels, static_cast<std::size_t>(len)};
  return ggml::contig(cx.ctx(), ggml::view_slice(cx.ctx(), out, starts, lengths));
}

// (len - 1) * stride + k + output_padding, the length before cropping (the
// host's overflow checks first); declines what ggml's int sizes cannot hold.
std::uint64_t full_length(const host::eval_nn::ConvAttrs& attrs, std::uint64_t len, std::uint64_t k) {
  // Called only for the host's checks and errors; its result is not used.
  attrs.conv_transpose_length(len, k);
  // The 128-bit product cannot wrap. For example, len 5, stride 2, k 4 and output_padding 1 give
  // 4*2 + 4 + 1 = 13.
  const unsigned __int128 full = static_cast<unsigned __int128>(len - 1) * attrs.stride + k + attrs.output_padding;
  if (full > static_cast<unsigned __int128>(std::numeric_limits<std::int32_t>::max()))
    throw Error::unsupported("ConvTranspose output too long for the device");
  return static_cast<std::uint64_t>(full);
}

// Output length after cropping; declines when the pads leave nothing.
std::uint64_t cropped_length(const host::eval_nn::ConvAttrs& attrs, std::uint64_t full) {
  // Written as two comparisons so no subtraction can wrap. With full 13 and pads [1, 1] the result
  // is 11. Pads [6, 7] decline, because 7 >= 13 - 6.
  if (attrs.pad_begin >= full || attrs.pad_end >= full - attrs.pad_begin)
    throw Error::unsupported(
        fmt::format("ConvTranspose pads [{}, {}] leave nothing of {}", attrs.pad_begin, attrs.pad_end, full));
  return full - attrs.pad_begin - attrs.pad_end;
}

}  // namespace

// Handles only batch one with group equal to the channel count and weight [C, 1, K]. Each channel
// is convolved with its own K taps: for each tap, the input is scaled by that tap's weights and
// added into a zeroed accumulator at positions tap, tap + stride, and so on.
DeviceTensor conv_transpose_depthwise(Context& cx, const ir::Node& node, const Ins& inputs,
                                      const host::eval_nn::ConvAttrs& attrs) {
  const In& xi = need(node, inputs, 0);
  const In& wi = need(node, inputs, 1);
  if (xi.value.rank() != 3 || wi.value.rank() != 3) throw Error::unsupported("depthwise ConvTranspose other than 1-D");
  const Shape xs = xi.value.shape();
  const Shape ws = wi.value.shape();
  const std::size_t n = xs[0], c = xs[1], len = xs[2];
  const std::size_t k = ws[2];
  if (n != 1 || ws[1] != 1 || ws[0] != c || c != attrs.group)
    throw Error::unsupported(
        fmt::format("ConvTranspose group {} for channels {}, weight {}", attrs.group, c, shape_text(ws)));
  ggml::check_extent(xs);
  ggml::check_extent(ws);
  const std::uint64_t full = full_length(attrs, len, k);
  const std::uint64_t out_len = cropped_length(attrs, full);
  ggml::check_extent(Shape{c, static_cast<std::size_t>(full)});
  const int stride = as_int(attrs.stride, "stride");
  // The header count grows with k, since each tap adds its own view, transposes, product and
  // accumulation.
  cx.reserve(ROOM + 4 * k);

  const DeviceTensor x = operand_f32(cx, xi);
  const DeviceTensor w = operand_f32(cx, wi);
  std::optional<DeviceTensor> bias;
  if (present(inputs, 2)) bias = operand_f32(cx, *inputs[2]);

  ggml_context* ctx = cx.ctx();
  const auto cc = static_cast<std::int64_t>(c);
  const auto ff = static_cast<std::int64_t>(full);
  const DeviceTensor xc = ggml::reshape(ctx, x, Shape{c, len});
  const DeviceTensor wc = ggml::reshape(ctx, w, Shape{c, k});
  // Each input position becomes one row of C floats, so steps of the position are whole rows.
  ggml_tensor* xt = ggml_cont(ctx, ggml_transpose(ctx, xc.tensor));  // ggml [C, L]
  const DeviceTensor zero = cx.scalar(0.0f);
  // The accumulator is a zero scalar repeated to ggml [C, full], one row per output position.
  ggml_tensor* acc = ggml_repeat_4d(ctx, zero.tensor, cc, ff, 1, 1);
  const std::size_t row = sizeof(float) * c;
  for (std::size_t tap = 0; tap < k; ++tap) {
    // Picks column tap of the [C, K] weight, one value per channel, using a row stride of K
    // floats.
    ggml_tensor* wk = ggml_view_2d(ctx, wc.tensor, 1, cc, sizeof(float) * k, sizeof(float) * tap);
    wk = ggml_cont(ctx, ggml_transpose(ctx, wk));  // ggml [C, 1]
    // The [C, 1] weight broadcasts over all L rows, scaling each channel.
    ggml_tensor* prod = ggml_mul(ctx, xt, wk);
    // A row step of stride rows, starting at row tap, sends input position i to output row
    // i*stride + tap. For example, with stride 2 and tap 1, positions 0, 1, 2 land on 1, 3, 5.
    acc = ggml_acc_inplace(ctx, acc, prod, row * attrs.stride, row * full, row * full, row * tap);
  }
  // Transposing back gives the row-major [1, C, full] shape that crop and add_bias expect.
  const DeviceTensor out =
      ggml::dev(ggml_cont(ctx, ggml_transpose(ctx, acc)), Shape{1, c, static_cast<std::size_t>(full)});
  QV_TRACE(TARGET, "depthwise conv_transpose on device", {"node", node.text()}, {"c", c}, {"l", len}, {"k", k},
           {"stride", stride}, {"full", full});
  return add_bias(cx, crop(cx, out, c, attrs.pad_begin, out_len), bias);
}

// Dilated transposed convolutions decline, and grouped ones go to the depthwise path, which
// declines any grouping it does not handle. The ungrouped case takes x [1, C, L] and w [C, M, K].
// The option conv_transpose_matmul chooses between the product-and-accumulate lowering and
// ggml_conv_transpose_1d.
DeviceTensor conv_transpose(Context& cx, const ir::Node& node, const Ins& inputs) {
  const host::eval_nn::ConvAttrs attrs = host::eval_nn::ConvAttrs::from_node(node);
  if (attrs.dilation != 1) throw Error::unsupported("dilated ConvTranspose");
  if (attrs.group != 1) return conv_transpose_depthwise(cx, node, inputs, attrs);
  const In& xi = need(node, inputs, 0);
  const In& wi = need(node, inputs, 1);
  if (xi.value.rank() != 3 || wi.value.rank() != 3) throw Error::unsupported("ConvTranspose other than 1-D");
  const Shape xs = xi.value.shape();
  const Shape ws = wi.value.shape();
  const std::size_t n = xs[0], c = xs[1], len = xs[2];
  const std::size_t m = ws[1], k = ws[2];
  if (c != ws[0]) throw Error::shape(fmt::format("conv_transpose channels {} vs weight {}", c, ws[0]));
  if (n != 1) throw Error::unsupported("native ggml ConvTranspose requires batch size one");
  ggml::check_extent(xs);
  ggml::check_extent(ws);
  // Full length before cropping, output padding included.
  const std::uint64_t full = full_length(attrs, len, k);
  const std::uint64_t out_len = cropped_length(attrs, full);
  ggml::check_extent(Shape{m, static_cast<std::size_t>(full)});
  // Checks the size of the per-tap product z built on the matmul path.
  ggml::check_extent(Shape{len, m, k});
  const int stride = as_int(attrs.stride, "stride");
  const bool use_matmul = cx.options().conv_transpose_matmul;
  // The matmul path adds a view and an accumulation per tap.
  cx.reserve(ROOM + (use_matmul ? 2 * k : 0));

  const DeviceTensor x = operand_f32(cx, xi);
  const DeviceTensor w = operand_f32(cx, wi);
  std::optional<DeviceTensor> bias;
  if (present(inputs, 2)) bias = operand_f32(cx, *inputs[2]);

  ggml_context* ctx = cx.ctx();
  const DeviceTensor xp = ggml::reshape(ctx, x, Shape{n, c, len});
  const DeviceTensor wp = ggml::reshape(ctx, w, Shape{c, m, k});
  QV_TRACE(TARGET, "conv_transpose", {"node", node.text()}, {"input", ggml::describe(x)},
           {"packed", ggml::describe(xp)}, {"weight", ggml::describe(wp)},
           {"pads", fmt::format("[{}, {}]", attrs.pad_begin, attrs.pad_end)});
  const auto cc = static_cast<std::int64_t>(c);
  const auto ll = static_cast<std::int64_t>(len);
  const auto mm = static_cast<std::int64_t>(m);
  const auto kk = static_cast<std::int64_t>(k);
  const auto ff = static_cast<std::int64_t>(full);

  DeviceTensor out;
  if (use_matmul) {
    ggml_tensor* packed = nullptr;
    if (node.attr_i("__w_prepacked", 0) != 0) {
      // The packed weight is the node's last input. The empty test keeps size() - 1 from wrapping.
      const In& pi = need(node, inputs, node.inputs.empty() ? 0 : node.inputs.size() - 1);
      const DeviceTensor p = operand_f32(cx, pi);
      if (p.rank != 2 || p.dims[0] != m * k || p.dims[1] != c)
        throw Error::shape(fmt::format("conv_transpose packed weight {} for {}", shape_text(p.shape()), shape_text(ws)));
      packed = p.tensor;  // ggml [C, M*K]
    } else {
      // Without prepacking, the same ggml [C, M*K] layout is built from the weight by one
      // transposing copy.
      packed = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, wp.tensor, kk * mm, cc)));
    }
    ggml_tensor* xt = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, xp.tensor, ll, cc)));  // [C, L]
    // Each column holds one input position's contribution to every output channel at every tap,
    // with the tap innermost.
    ggml_tensor* z0 = ggml::mul_mat(ctx, packed, xt);  // ggml [M*K, L]
    // ggml [M, L, K]: slab k holds every input position's contribution to tap k.
    ggml_tensor* z = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, z0, kk, mm, ll), 2, 0, 1, 3));
    const DeviceTensor zero = cx.scalar(0.0f);
    // Rows beyond the last tap hit stay zero, which is how output_padding appears.
    ggml_tensor* acc = ggml_repeat_4d(ctx, zero.tensor, mm, ff, 1, 1);  // ggml [M, L_full]
    const std::size_t row = sizeof(float) * m;
    for (std::size_t tap = 0; tap < k; ++tap) {
      // Slab tap starts len rows of M floats into z for each earlier tap.
      ggml_tensor* slab = ggml_view_2d(ctx, z, mm, ll, row, row * len * tap);
      // Same placement as the depthwise path: input position i adds into output row i*stride +
      // tap.
      acc = ggml_acc_inplace(ctx, acc, slab, row * attrs.stride, row * full, row * full, row * tap);
    }
    // The pads cropped from the rows of acc, so one transposing copy gives
    // the output.
    ggml_tensor* kept = ggml_view_2d(ctx, acc, mm, static_cast<std::int64_t>(out_len), acc->nb[1],
                                     static_cast<std::size_t>(attrs.pad_begin) * acc->nb[1]);
    out = ggml::dev(ggml_cont(ctx, ggml_transpose(ctx, kept)), Shape{1, m, static_cast<std::size_t>(out_len)});
    QV_TRACE(TARGET, "conv_transpose as matmul + acc", {"node", node.text()}, {"l", len}, {"c", c}, {"m", m},
             {"k", k}, {"stride", stride}, {"full", full});
  } else {
    // ggml pads nothing here. Its output has length (L - 1) * stride + K, and pads are cropped
    // afterwards.
    ggml_tensor* y = ggml_conv_transpose_1d(ctx, wp.tensor, ggml_reshape_2d(ctx, xp.tensor, ll, cc), stride, 0, 1);
    // Only on a GPU call with conv_transpose_cpu set is this one operation assigned to the CPU
    // backend.
    if (cx.gpu() && cx.options().conv_transpose_cpu) {
      cx.pin(y, cx.cpu_backend());
      QV_TRACE(TARGET, "conv_transpose pinned to the cpu backend", {"node", node.text()});
    }
    // output_padding is appended as zeros at the end of the length axis, making the result the
    // full length.
    if (attrs.output_padding > 0)
      y = ggml_pad_ext(ctx, y, 0, static_cast<int>(attrs.output_padding), 0, 0, 0, 0, 0, 0);
    // Catches any difference between ggml's output length and full_length before cropping reads
    // past it.
    if (y->ne[0] != ff) throw Error::internal(fmt::format("conv_transpose length {} vs {}", y->ne[0], full));
    out = crop(cx, ggml::dev(y, Shape{1, m, static_cast<std::size_t>(full)}), m, attrs.pad_begin, out_len);
  }
  return add_bias(cx, out, bias);
}

// Any other op type declines. A node with no first output name is a model error, because the
// result is named after that output. Room is ensured once before dispatch, and each lowering
// returns a single device value.
std::vector<Value> emit(Context& cx, const ir::Node& node, const Ins& inputs) {
  const std::string& op = node.op_type;
  if (op != "MatMul" && op != "Gemm" && op != "Conv" && op != "ConvTranspose") throw Error::unsupported(fmt::format("device nn op {}", op));
  if (node.outputs.empty() || node.outputs[0].empty())
    throw Error::model(fmt::format("{}: no output to write", node.text()));
  ggml::ensure_room(cx.ctx(), ROOM);
  DeviceTensor r;
  if (op == "MatMul") r = matmul(cx, node, inputs);
  else if (op == "Gemm") r = gemm(cx, node, inputs);
  else if (op == "Conv") r = conv(cx, node, inputs);
  else r = conv_transpose(cx, node, inputs);
  ggml::set_name(r.tensor, node.outputs[0]);
  return {Value::device_of(r)};
}

}  // namespace quorvel::exec::ops_nn
