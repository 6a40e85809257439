// Layer normalisation written out as elementary operators
//   m = ReduceMean(x), d = x - m, v = ReduceMean(d^2), y = d / sqrt(v + eps) * gamma [+ beta]
// becomes one "LayerNormalization" node. That operator normalises over
// every axis from "axis" on, the chain over its one reduced axis: the two
// agree only when the axis is the last one, so only such chains are taken,
// with a gamma (and beta) that holds one value per normalised element.
#include "exec/passes/fusion.h"
#include "host/tensor.h"
#include "logging.h"

namespace quorvel::exec::fusion {

namespace {

constexpr const char* kTarget = "quorvel::exec::fusion";

// The reduced axis is x's last: -1, or rank - 1 when x's rank is known.
bool last_axis(std::int64_t axis, const std::optional<Dims>& x_dims) {
  if (axis == -1) return true;
  return x_dims && !x_dims->empty() && axis == static_cast<std::int64_t>(x_dims->size()) - 1;
}

// An affine parameter that LayerNormalization reads as one value per
// element of the last axis: shape [n] or [1, ..., 1, n], not of higher rank
// than x, and n equal to x's last dimension when that is known (n > 1 when
// it is not, since a single value would be broadcast by the chain only).
bool per_element(const ir::Graph& g, std::string_view name,
                 const std::optional<Dims>& x_dims) {
  const auto it = g.initializers.find(std::string(name));
  if (it == g.initializers.end() || it->second == nullptr) return false;
  const host::tensor::Shape& s = it->second->shape;
  if (s.empty()) return false;
  for (std::size_t i = 0; i + 1 < s.size(); ++i)
    if (s[i] != 1) return false;
  if (s.size() > 1 && (!x_dims || s.size() > x_dims->size())) return false;
  const std::size_t n = s.back();
  if (x_dims && !x_dims->empty() && x_dims->back()) return static_cast<std::int64_t>(n) == *x_dims->back();
  return n > 1;
}

bool try_layer_norm(ir::Graph& g, const Sweep& s, std::size_t qi) {
  const ir::Node& sq = g.nodes[qi];
  std::size_t d_readers = 0;
  if (sq.op_type == "Pow") {
    // The exponent is checked against x's shape below.
    if (sq.inputs.size() < 2) return false;
    const auto p = sq.input(1) ? const_scalar(g, *sq.input(1)) : std::nullopt;
    if (!p || !near(*p, 2.0)) return false;
    d_readers = 2;
  } else if (sq.op_type == "Mul") {
    if (sq.inputs.size() != 2 || sq.inputs[0] != sq.inputs[1]) return false;
    d_readers = 3;
  } else {
    return false;
  }
  const auto d = sq.input(0);
  if (!d) return false;
  const auto subi = s.producer(*d);
  if (!subi) return false;
  const ir::Node& sub = g.nodes[*subi];
  if (sub.op_type != "Sub" || sub.inputs.size() < 2) return false;
  const auto m1i = sub.input(1) ? s.producer(*sub.input(1)) : std::nullopt;
  if (!m1i) return false;
  const auto axis = mean_axis(g, g.nodes[*m1i]);
  if (!axis) return false;
  const auto x = sub.input(0);
  if (!x || g.nodes[*m1i].input(0) != x) return false;
  if (!s.one_consumer(*sub.input(1))) return false;

  // Every constant of the chain is combined with a value of x's shape, which
  // it must leave as it is.
  const std::optional<Dims> x_dims = s.known(*x).dims;
  if (!last_axis(*axis, x_dims)) return false;
  // x is reduced over an axis, so its rank is at least 1 even where it is
  // unknown: a constant of shape [1] keeps its shape too.
  const std::optional<Dims> const_dims = x_dims ? x_dims : Dims{std::nullopt};
  if (sq.op_type == "Pow" && !const_scalar(g, *sq.input(1), const_dims)) return false;

  const auto sqv = output(sq, 0);
  if (!sqv) return false;
  const auto vi = s.first_reader("", *sqv, 0);
  if (!vi) return false;
  const auto vaxis = mean_axis(g, g.nodes[*vi]);
  if (!vaxis || *vaxis != *axis || !s.one_consumer(*sqv)) return false;

  const auto vv = output(g.nodes[*vi], 0);
  if (!vv) return false;
  const auto ei = s.first_reader("Add", *vv);
  if (!ei || !s.one_consumer(*vv)) return false;
  const auto eps_name = other_operand(g.nodes[*ei], *vv);
  const auto eps = eps_name ? const_scalar(g, *eps_name, const_dims) : std::nullopt;
  if (!eps) return false;

  const auto ev = output(g.nodes[*ei], 0);
  if (!ev) return false;
  const auto ri = s.first_reader("", *ev, 0);
  if (!ri || g.nodes[*ri].op_type != "Sqrt" || !s.one_consumer(*ev)) return false;

  const auto rv = output(g.nodes[*ri], 0);
  const auto subv = output(sub, 0);
  if (!rv || !subv) return false;
  std::optional<std::size_t> di;
  for (std::size_t i = 0; i < g.nodes.size() && !di; ++i) {
    const ir::Node& n = g.nodes[i];
    if (n.op_type == "Div" && n.input(0) == *subv && n.input(1) == *rv) di = i;
  }
  if (!di || !s.one_consumer(*rv) || s.consumers(*subv) != d_readers) return false;

  const auto dv = output(g.nodes[*di], 0);
  if (!dv) return false;
  const auto gi = s.first_reader("Mul", *dv);
  if (!gi || !s.one_consumer(*dv)) return false;
  const auto gamma = other_operand(g.nodes[*gi], *dv);
  if (!gamma || !s.constant(*gamma) || !per_element(g, *gamma, x_dims)) return false;

  const auto gv = output(g.nodes[*gi], 0);
  if (!gv) return false;
  std::vector<std::size_t> matched{*m1i, *subi, qi, *vi, *ei, *ri, *di, *gi};
  std::vector<std::string_view> inputs{*x, *gamma};
  std::string out = *gv;
  std::optional<std::string> beta;
  if (s.one_consumer(*gv)) {
    if (const auto bi = s.first_reader("Add", *gv)) {
      const ir::Node& b = g.nodes[*bi];
      beta = other_operand(b, *gv);
      const auto bv = output(b, 0);
      if (beta && bv && s.constant(*beta) && per_element(g, *beta, x_dims)) {
        matched.push_back(*bi);
        out = *bv;
      } else {
        beta.reset();
      }
    }
  }
  if (beta) inputs.push_back(*beta);

  ir::Node fused = ir::Node::make("LayerNormalization", g.nodes[*gi].name + "_layernorm", inputs, {out});
  fused.set_attr_i("axis", *axis);
  fused.attrs.insert_or_assign("epsilon", ir::Attr::of_float(static_cast<float>(*eps)));
  const std::string xs(*x);
  QV_TRACE(kTarget, "fused LayerNormalization", {"x", xs}, {"out", out});
  splice(g, matched, std::move(fused));
  return true;
}

}  // namespace

std::size_t fuse_layer_norm(ir::Graph& graph) {
  const std::size_t n = sweeps(graph, try_layer_norm);
  if (n > 0) QV_INFO(kTarget, "layer norm fusion", {"fused", n});
  return n;
}

}  // namespace quorvel::exec::fusion
