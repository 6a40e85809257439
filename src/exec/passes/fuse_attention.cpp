// Scaled dot-product attention written out as operators
//   s = MatMul(Q, Kt), then up to three steps (Div or Mul by a constant, at
//   most one Where(cond, s, very negative fill)), p = Softmax(s, last axis),
//   y = MatMul(p, V)
// becomes one "FusedAttention" node (Q, Kt, V[, cond]) with the product of
// the scale steps as "scale" and, with a mask, the value a masked score
// reaches the soft-max with as "mask_fill" (the fill, scaled by the steps
// that follow the Where), so a fully masked row comes out as it did.
#include <cmath>

#include <fmt/ranges.h>

#include "exec/passes/fusion.h"
#include "host/tensor.h"
#include "logging.h"

namespace quorvel::exec::fusion {

namespace {

constexpr const char* kTarget = "quorvel::exec::fusion";
// A masked score at or below this vanishes from every soft-max of finite
// scores.
constexpr float kExcluding = -1e20f;

// The Softmax normalises over the last axis: "axis" absent or -1.
bool softmax_last_axis(const ir::Node& n) {
  const ir::Attr* a = n.attr("axis");
  if (a == nullptr) return true;
  if (a->kind() == ir::Attr::Int) return std::get<ir::Attr::Int>(a->value) == -1;
  if (a->kind() == ir::Attr::Ints) {
    const auto& v = std::get<ir::Attr::Ints>(a->value);
    return v.size() == 1 && v[0] == -1;
  }
  return false;
}

// The single value of a fill (every element of an initializer alike, or a
// ConstantOfShape's value), as the f32 the scores are.
std::optional<float> fill_value(const ir::Graph& g, const Sweep& s, std::string_view name) {
  const auto it = g.initializers.find(std::string(name));
  if (it != g.initializers.end()) {
    const auto v = it->second->as_f32();
    if (v.empty()) return std::nullopt;
    for (float x : v)
      if (!(x == v[0])) return std::nullopt;
    return v[0];
  }
  const auto p = s.producer(name);
  if (!p) return std::nullopt;
  const host::tensor::HostTensor* t = g.nodes[*p].attr_tensor("value");
  if (t == nullptr) return std::nullopt;
  const auto v = t->as_f32();
  if (v.empty()) return std::nullopt;
  return v[0];
}

struct Step {
  bool div;
  float c;
};

bool f32_or_f16(ir::DType t) { return t == ir::DType::F32 || t == ir::DType::F16; }

// A fill of dimensions `fill` leaves scores of dimensions `scores` as they
// are (`keeps_shape`, with every dimension of the fill known).
bool fill_keeps_shape(const std::optional<Dims>& fill, const std::optional<Dims>& scores) {
  if (!fill) return false;
  std::vector<std::size_t> c;
  for (const auto& d : *fill) {
    if (!d || *d < 0) return false;
    c.push_back(static_cast<std::size_t>(*d));
  }
  return keeps_shape(c, scores);
}

bool try_attention(ir::Graph& g, const Sweep& s, std::size_t si) {
  const ir::Node& sm = g.nodes[si];
  if (sm.op_type != "Softmax" || !softmax_last_axis(sm)) return false;
  const auto sv = output(sm, 0);
  if (!sv || !s.one_consumer(*sv)) return false;
  const auto m2i = s.first_reader("MatMul", *sv, 0);
  if (!m2i) return false;
  const ir::Node& m2 = g.nodes[*m2i];

  std::vector<std::size_t> matched{si, *m2i};
  const auto first = sm.input(0);
  if (!first) return false;
  std::string cur(*first);
  double scale = 1.0;
  std::optional<std::string> mask;
  std::optional<float> fill;
  std::vector<Step> after_mask;  // scale steps between the Where and the Softmax, walk order
  std::vector<std::string> scale_constants;
  std::string fill_name;
  std::vector<std::string_view> qkv;
  std::string scores;
  for (std::size_t step = 0; step < 4 && qkv.empty(); ++step) {
    const auto pi = s.producer(cur);
    if (!pi || !s.one_consumer(cur)) return false;
    const ir::Node& p = g.nodes[*pi];
    if (p.op_type == "MatMul") {
      if (p.inputs.size() < 2 || m2.inputs.size() < 2 || !p.input(0) || !p.input(1) || !m2.input(1)) return false;
      matched.push_back(*pi);
      qkv = {*p.input(0), *p.input(1), *m2.input(1)};
      scores = cur;
      break;
    }
    if (step == 3) return false;
    if (p.op_type == "Where") {
      if (mask || p.inputs.size() < 3) return false;
      const auto cond = p.input(0), x = p.input(1), f = p.input(2);
      if (!cond || !x || !f || !is_neg_inf_fill(g, *f)) return false;
      fill = fill_value(g, s, *f);
      if (!fill) return false;
      fill_name = std::string(*f);
      mask = std::string(*cond);
      cur = std::string(*x);
    } else if (p.op_type == "Div" || p.op_type == "Mul") {
      const auto c = p.input(1) ? const_scalar(g, *p.input(1)) : std::nullopt;
      if (!c || !p.input(0)) return false;
      const bool div = p.op_type == "Div";
      scale_constants.emplace_back(*p.input(1));
      scale = div ? scale / *c : scale * *c;
      if (!mask) after_mask.push_back({div, static_cast<float>(*c)});
      cur = std::string(*p.input(0));
    } else {
      return false;
    }
    matched.push_back(*pi);
  }
  if (qkv.empty()) return false;
  const auto out = output(m2, 0);
  if (!out) return false;

  // Every constant is combined with the scores and must leave their shape
  // as it is: the fused node's output has the shape of the scores' product.
  // The scores go through a soft-max over their last axis, so their rank
  // is at least 1 even where it is unknown: a constant of shape [1] keeps
  // their shape too.
  std::optional<Dims> scores_dims = s.known(scores).dims;
  if (!scores_dims) scores_dims = Dims{std::nullopt};
  for (const std::string& c : scale_constants)
    if (!const_scalar(g, c, scores_dims)) return false;
  if (mask && !fill_keeps_shape(s.known(fill_name).dims, scores_dims)) return false;

  // Attention is fused in f32 and f16 chains only: the element type must be
  // known from some value of the chain, and be one of those wherever known.
  std::vector<std::string_view> typed(qkv.begin(), qkv.end());
  typed.push_back(scores);
  typed.insert(typed.end(), scale_constants.begin(), scale_constants.end());
  if (mask) typed.push_back(fill_name);
  bool known_type = false;
  for (const std::string_view v : typed) {
    const auto t = s.known(v).dtype;
    if (t && !f32_or_f16(*t)) return false;
    known_type = known_type || t.has_value();
  }
  if (!known_type) return false;

  float mask_fill = 0.0f;
  if (mask) {
    // The fill goes through the steps after the Where in graph order, in f32
    // as the unfused nodes computed it; it must still exclude its positions
    // from the soft-max (a negative factor or a huge divisor would not).
    mask_fill = *fill;
    for (auto it = after_mask.rbegin(); it != after_mask.rend(); ++it)
      mask_fill = it->div ? mask_fill / it->c : mask_fill * it->c;
    if (!(mask_fill <= kExcluding)) return false;
  }

  std::vector<std::string_view> inputs = qkv;
  if (mask) inputs.push_back(*mask);
  ir::Node fused = ir::Node::make("FusedAttention", sm.name + "_fused", inputs, {*out});
  fused.attrs.insert_or_assign("scale", ir::Attr::of_float(static_cast<float>(scale)));
  if (mask) fused.attrs.insert_or_assign("mask_fill", ir::Attr::of_float(mask_fill));
  QV_TRACE(kTarget, "fused attention", {"node", fused.name}, {"inputs", fmt::format("{}", fused.inputs)});
  splice_at_last(g, matched, std::move(fused));
  return true;
}

}  // namespace

std::size_t fuse_attention(ir::Graph& graph) {
  const std::size_t n = sweeps(graph, try_attention);
  if (n > 0) {
    const std::size_t pruned = prune_dead_nodes(graph);
    QV_INFO(kTarget, "attention fusion", {"fused", n}, {"pruned", pruned});
  }
  return n;
}

}  // namespace quorvel::exec::fusion
