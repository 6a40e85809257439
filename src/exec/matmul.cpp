/*
 * Builds every device matrix product on one ggml_mul_mat: mul_mat checks ranks, the shared inner
 * length and element types, broadcasts the leading batch axes, repeats operands where ggml cannot
 * broadcast, and reads the result back as [batch..., Q, P]. matmul and gemm transpose their
 * operands with transpose_last2 so that the weight becomes mul_mat's left operand. gemm then
 * scales the product and adds the bias through ops_binary::binary.
 */
#include "exec/matmul.h"

#include <cmath>
#include <cstdint>

#include <ggml.h>
#include <fmt/format.h>

#include "error.h"
#include "exec/emit.h"
#include "exec/ggml.h"
#include "exec/ops_binary.h"
#include "host/broadcast.h"

namespace quorvel::exec::matmul {

namespace {

using error::Error;
using host::tensor::Shape;
using host::tensor::shape_text;

bool is_f32(const DeviceTensor& t) noexcept { return t.tensor->type == GGML_TYPE_F32; }

}  // namespace

// The identity permutation with its last two entries swapped: rank 3 gives {0, 2, 1}, and ranks
// below 2 keep the identity.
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
  // The left operand is repeated only when some leading axis is not 1. Leading axes that are all
  // 1, e.g. {1} against a batch of {3}, are left for ggml to broadcast.
  if (lead_a != batch)
    for (std::size_t d : lead_a) a_repeat = a_repeat || d != 1;
  if (!is_f32(a) && (a_repeat || !ggml::is_contiguous(a.tensor)))
    throw Error::unsupported(fmt::format("{} weight {} would need a copy", ggml_type_name(a.tensor->type), shape_text(sa)));
  // Quantised rows must hold whole blocks, so K must be a multiple of the type's block size.
  const auto blck = ggml_blck_size(a.tensor->type);
  if (blck <= 0 || static_cast<std::int64_t>(ka) % blck != 0)
    throw Error::unsupported(fmt::format("{} rows of {} values", ggml_type_name(a.tensor->type), ka));

  ggml::ensure_room(ctx, 6);
  DeviceTensor ac = ggml::contig(ctx, a);
  DeviceTensor bc = ggml::contig(ctx, b);
  // The right operand is repeated whenever its batch differs from the broadcast batch.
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
  // ggml multiplies only when both rows have the same length and each batch extent of the right
  // operand is a multiple of the left's.
  if (at->ne[0] != bt->ne[0] || bt->ne[2] % at->ne[2] != 0 || bt->ne[3] % at->ne[3] != 0)
    throw Error::unsupported(fmt::format("product of {} and {} on device", shape_text(sa), shape_text(sb)));
  Shape out = batch;
  out.push_back(q);
  out.push_back(p);
  // ggml's result has ne0 = P and ne1 = Q, which is [batch..., Q, P] in logical order.
  return ggml::dev(ggml::mul_mat(ctx, ac.tensor, bc.tensor), out);
}

DeviceTensor matmul(ggml_context* ctx, const DeviceTensor& x, const DeviceTensor& w, bool w_transposed) {
  const DeviceTensor wt = w_transposed ? w : transpose_last2(ctx, w);
  // For x of shape [M, K] and a stored w of shape [K, N], the weight becomes [N, K] and the result
  // is [M, N].
  return mul_mat(ctx, wt, x);
}

DeviceTensor gemm(emit::Context& c, const DeviceTensor& a, const DeviceTensor& b, bool trans_a, bool trans_b,
                  float alpha, const std::optional<DeviceTensor>& bias, float beta) {
  ggml_context* ctx = c.ctx();
  const DeviceTensor at = trans_a ? transpose_last2(ctx, a) : a;
  // B' is passed as its transpose [N, K], so mul_mat gives A'B' as [M, N].
  const DeviceTensor bt = trans_b ? b : transpose_last2(ctx, b);
  DeviceTensor y = mul_mat(ctx, bt, at);
  // NaN fails the comparison, so a NaN alpha is applied.
  if (!(std::fabs(alpha - 1.0f) <= 1e-7f)) {
    ggml::ensure_room(ctx);
    y.tensor = ggml_scale(ctx, y.tensor, alpha);
  }
  if (!bias) return y;
  DeviceTensor cc = *bias;
  if (!(std::fabs(beta - 1.0f) <= 1e-7f)) {
    cc = ggml::contig(ctx, cc);
    ggml::ensure_room(ctx);
    cc.tensor = ggml_scale(ctx, cc.tensor, beta);
  }
  const Shape out = host::broadcast::broadcast_shapes(y.shape(), cc.shape());
  return ops_binary::binary(c, "Add", y, cc, out);
}

}  // namespace quorvel::exec::matmul
