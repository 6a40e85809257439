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
  ggml::check_extent(in.value.shape());
  return ggml::conform(cx.ctx(), cx.dev_f32(in));
}

// An f32 operand (everything but the left factor of a product).
DeviceTensor operand_f32(Context& cx, const In& in) {
  const DeviceTensor t = operand(cx, in);
  if (t.tensor->type != GGML_TYPE_F32)
    throw Error::unsupported(fmt::format("{} operand '{}' on device", ggml_type_name(t.tensor->type), in.name));
  return t;
}

// Declines a value an int parameter of a ggml operation cannot hold.
int as_int(std::uint64_t v, std::string_view what) {
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
    throw Error::unsupported(fmt::format("Conv {} {} too large for the device", what, v));
  return static_cast<int>(v);
}

}  // namespace

const In& need(const ir::Node& node, const Ins& inputs, std::size_t i) { return emit::need(node, inputs, i); }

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

DeviceTensor matmul(Context& cx, const ir::Node& node, const Ins& inputs) {
  const In& ai = need(node, inputs, 0);
  const In& bi = need(node, inputs, 1);
  if (ai.value.rank() < 2 || bi.value.rank() < 2) throw Error::unsupported("MatMul with a 1-D operand");
  const DeviceTensor a = operand_f32(cx, ai);
  const DeviceTensor b = operand(cx, bi);
  return matmul::matmul(cx.ctx(), a, b, node.attr_i("__b_transposed", 0) != 0);
}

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
    const DeviceTensor prm = cx.upload(HostTensor::i32({stride, dilation, pad_begin}, {3}), "conv_params");
    cols = kernels::im2col(ctx, xp.tensor, prm.tensor, static_cast<std::int64_t>(k * c),
                           static_cast<std::int64_t>(out_len), static_cast<std::int64_t>(n));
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
  return add_bias(cx, ggml::dev(y, Shape{n, m, static_cast<std::size_t>(out_len)}), bias);
}

std::vector<Value> emit(Context& cx, const ir::Node& node, const Ins& inputs) {
  const std::string& op = node.op_type;
  if (op != "MatMul" && op != "Gemm" && op != "Conv") throw Error::unsupported(fmt::format("device nn op {}", op));
  if (node.outputs.empty() || node.outputs[0].empty())
    throw Error::model(fmt::format("{}: no output to write", node.text()));
  ggml::ensure_room(cx.ctx(), ROOM);
  DeviceTensor r;
  if (op == "MatMul") r = matmul(cx, node, inputs);
  else if (op == "Gemm") r = gemm(cx, node, inputs);
  else r = conv(cx, node, inputs);
  ggml::set_name(r.tensor, node.outputs[0]);
  return {Value::device_of(r)};
}

}  // namespace quorvel::exec::ops_nn
