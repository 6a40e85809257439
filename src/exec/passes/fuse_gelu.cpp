// The exact GELU written out as five element-wise nodes,
// 0.5 * x * (1 + erf(x / sqrt(2))), becomes one "GeluErf" node. Two forms:
// (x * (1 + erf(x / sqrt2))) * 0.5 and (0.5 * x) * (1 + erf(x / sqrt2)); the
// pre-scale is a Div by sqrt(2) or a Mul by 1/sqrt(2).
#include <cmath>

#include "exec/passes/fusion.h"
#include "logging.h"

namespace quorvel::exec::fusion {

namespace {

constexpr const char* kTarget = "quorvel::exec::fusion";
constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kInvSqrt2 = 0.7071067811865476;

// A one-element constant near `target` that leaves the shape of x, whose
// dimensions are `x_dims`, as it is (every constant of the chain is combined
// with a value of x's shape).
bool const_near(const ir::Graph& g, std::optional<std::string_view> name, double target,
                const std::optional<Dims>& x_dims) {
  if (!name) return false;
  const auto v = const_scalar(g, *name, x_dims);
  return v && near(*v, target);
}

bool try_gelu(ir::Graph& g, const Sweep& s, std::size_t ei) {
  const ir::Node& e = g.nodes[ei];
  if (e.op_type != "Erf") return false;
  const auto u = e.input(0);
  if (!u) return false;
  const auto pi = s.producer(*u);
  if (!pi) return false;
  const ir::Node& p = g.nodes[*pi];

  // The pre-scale P: x / sqrt2 or x * (1/sqrt2) in either order.
  // x is the operand that is not the constant; its dimensions, where known,
  // bound the rank of every constant of the chain.
  const auto dims_of = [&](std::optional<std::string_view> v) {
    return v ? s.known(*v).dims : std::optional<Dims>();
  };
  std::string x;
  if (p.op_type == "Div") {
    if (!p.input(0) || !const_near(g, p.input(1), kSqrt2, dims_of(p.input(0)))) return false;
    x = *p.input(0);
  } else if (p.op_type == "Mul") {
    if (p.input(0) && const_near(g, p.input(1), kInvSqrt2, dims_of(p.input(0)))) {
      x = *p.input(0);
    } else if (p.input(1) && const_near(g, p.input(0), kInvSqrt2, dims_of(p.input(1)))) {
      x = *p.input(1);
    } else {
      return false;
    }
  } else {
    return false;
  }
  const std::optional<Dims> x_dims = dims_of(x);

  const auto ev = output(e, 0);
  if (!ev || !s.one_consumer(*ev) || !s.one_consumer(*u)) return false;

  // A: e + 1.
  const auto ai = s.first_reader("Add", *ev);
  if (!ai) return false;
  const ir::Node& a = g.nodes[*ai];
  if (!const_near(g, other_operand(a, *ev), 1.0, x_dims)) return false;
  const auto av = output(a, 0);
  if (!av || !s.one_consumer(*av)) return false;

  // M1: a * m.
  const auto m1i = s.first_reader("Mul", *av);
  if (!m1i) return false;
  const ir::Node& m1 = g.nodes[*m1i];
  const auto m = other_operand(m1, *av);
  if (!m) return false;

  std::vector<std::size_t> matched{*pi, ei, *ai, *m1i};
  std::string y;
  if (*m == x) {
    // Form 1: (x * a) * 0.5.
    const auto pv = output(m1, 0);
    if (!pv || !s.one_consumer(*pv)) return false;
    const auto m2i = s.first_reader("Mul", *pv);
    if (!m2i) return false;
    const ir::Node& m2 = g.nodes[*m2i];
    if (!const_near(g, other_operand(m2, *pv), 0.5, x_dims)) return false;
    const auto yv = output(m2, 0);
    if (!yv) return false;
    y = *yv;
    matched.push_back(*m2i);
  } else {
    // Form 2: (0.5 * x) * a.
    const auto hi = s.producer(*m);
    if (!hi) return false;
    const ir::Node& h = g.nodes[*hi];
    if (h.op_type != "Mul") return false;
    std::optional<std::string_view> c;
    if (h.input(0) == x) {
      c = h.input(1);
    } else if (h.input(1) == x) {
      c = h.input(0);
    } else {
      return false;
    }
    if (!const_near(g, c, 0.5, x_dims) || !s.one_consumer(*m)) return false;
    const auto yv = output(m1, 0);
    if (!yv) return false;
    y = *yv;
    matched.push_back(*hi);
  }

  ir::Node fused = ir::Node::make("GeluErf", e.name + "_gelu", {x}, {y});
  splice(g, matched, std::move(fused));
  QV_TRACE(kTarget, "fused GeluErf", {"x", x}, {"out", y});
  return true;
}

}  // namespace

std::size_t fuse_gelu(ir::Graph& graph) {
  const std::size_t n = sweeps(graph, try_gelu);
  if (n > 0) QV_INFO(kTarget, "gelu fusion", {"fused", n});
  return n;
}

}  // namespace quorvel::exec::fusion
