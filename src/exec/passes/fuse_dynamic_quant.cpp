// The dynamically quantised matrix product that quantisation tools write,
//   (xq, xs, xz) = DynamicQuantizeLinear(x)
//   i = MatMulInteger(xq, B, xz[, Bz])      B: constant [K, N] 8-bit weight
//   y = Mul(Cast(i), Mul(xs, ws))           ws: constant weight scale
// is x times (B - Bz) * ws, up to the activation's rounding. Each chain
// becomes a float MatMul of x with a dequantised f32 copy of B stored as a
// new constant of its own. A quantiser feeding several products (the Q, K
// and V projections) is rewritten only when every one of them is such a
// chain, and goes away with the last of them; a chain whose values are read
// elsewhere, or whose constants are not all constant, stays (and then makes
// compilation fail, which is why the provider takes only chains this pass
// rewrites, see dynamic_quant_rewritten).
#include <algorithm>
#include <unordered_set>

#include "exec/passes/fusion.h"
#include "host/tensor.h"
#include "logging.h"

namespace quorvel::exec::fusion {

namespace {

constexpr const char* kTarget = "quorvel::exec::fusion";

using host::tensor::HostTensor;

struct Chain {
  std::size_t dq = 0, mi = 0, cast = 0, mul = 0, scale_mul = 0;
  std::string x, b, zero_point, weight_scale, out;
};

// Element n of a per-column list: none gives 0, one element is shared, N or
// more are per column.
double column(const std::vector<double>& l, std::size_t n) {
  if (l.empty()) return 0.0;
  if (l.size() == 1) return l[0];
  return l[n];
}

// A zero point or weight scale that holds one value, or one per column: of
// shape [], [N] or [1, ..., 1, N] (or with 1 for N), its rank no higher than
// `max_rank` (that of the value it is combined with; 1 when unknown).
bool column_list(const ir::Graph& g, const std::string& name, std::size_t n_cols,
                 std::optional<std::size_t> max_rank) {
  if (name.empty()) return true;
  const host::tensor::Shape& s = g.initializers.at(name)->shape;
  if (s.size() > max_rank.value_or(1)) return false;
  for (std::size_t i = 0; i + 1 < s.size(); ++i)
    if (s[i] != 1) return false;
  return s.empty() || s.back() == 1 || s.back() == n_cols;
}

// Tests the chain whose MatMulInteger is node `mi` (everything but the other
// readers of the quantiser's outputs).
std::optional<Chain> match_chain(const ir::Graph& g, const Sweep& s, std::size_t mi) {
  const ir::Node& mm = g.nodes[mi];
  if (mm.op_type != "MatMulInteger" || mm.inputs.size() < 2) return std::nullopt;
  Chain c;
  c.mi = mi;
  const auto a = mm.input(0);
  const auto dq = a ? s.producer(*a) : std::nullopt;
  if (!dq) return std::nullopt;
  const ir::Node& q = g.nodes[*dq];
  if (q.op_type != "DynamicQuantizeLinear" || q.outputs.size() < 3 || !q.input(0)) return std::nullopt;
  if (q.outputs[0] != *a || q.outputs[1].empty() || q.outputs[2].empty()) return std::nullopt;
  c.dq = *dq;
  c.x = *q.input(0);
  if (mm.input(2) != std::string_view(q.outputs[2])) return std::nullopt;

  const auto b = mm.input(1);
  if (!b || !s.constant(*b)) return std::nullopt;
  c.b = *b;
  const HostTensor& bt = *g.initializers.at(c.b);
  if (bt.rank() != 2) return std::nullopt;

  // A weight zero point computed by a node would be lost: not this chain.
  if (const auto z = mm.input(3)) {
    if (!s.constant(*z)) return std::nullopt;
    c.zero_point = *z;
  }

  const auto iv = output(mm, 0);
  if (!iv || !s.one_consumer(*iv)) return std::nullopt;
  const auto ci = s.first_reader("Cast", *iv, 0);
  if (!ci) return std::nullopt;
  c.cast = *ci;
  const auto cv = output(g.nodes[*ci], 0);
  if (!cv || !s.one_consumer(*cv)) return std::nullopt;
  const auto mu = s.first_reader("Mul", *cv);
  if (!mu) return std::nullopt;
  c.mul = *mu;
  const auto sc = other_operand(g.nodes[*mu], *cv);
  const auto out = output(g.nodes[*mu], 0);
  if (!sc || !out) return std::nullopt;
  c.out = *out;

  // The combined scale must be the activation scale times a constant weight
  // scale: a constant alone would drop the activation scale, and a scale
  // read elsewhere would lose its producer.
  if (s.constant(*sc) || !s.one_consumer(*sc)) return std::nullopt;
  const auto pi = s.producer(*sc);
  if (!pi) return std::nullopt;
  const ir::Node& p = g.nodes[*pi];
  if (p.op_type != "Mul") return std::nullopt;
  const std::string& xs = q.outputs[1];
  std::optional<std::string_view> ws;
  if (p.input(0) == std::string_view(xs)) {
    ws = p.input(1);
  } else if (p.input(1) == std::string_view(xs)) {
    ws = p.input(0);
  }
  if (!ws || !s.constant(*ws)) return std::nullopt;
  c.weight_scale = *ws;
  c.scale_mul = *pi;

  // The zero point is subtracted from B, of rank 2; the weight scale
  // multiplies the integer product, which has x's rank (the product of a
  // vector x is a vector); where x's rank is unknown, only a scale of rank
  // 0 or 1 leaves the product's shape as it is.
  const std::size_t n_cols = bt.shape[1];
  const auto& x_dims = s.known(c.x).dims;
  const std::size_t product_rank = x_dims ? std::max<std::size_t>(x_dims->size(), 1) : 1;
  if (!column_list(g, c.zero_point, n_cols, 2) || !column_list(g, c.weight_scale, n_cols, product_rank))
    return std::nullopt;
  return c;
}

// Every reader of the quantiser's outputs belongs to a chain that matches:
// its quantised value and zero point are read by the products only, its
// scale by their scale products only, and nothing else (graph outputs and
// nested graphs included) reads any of them.
bool quantiser_matches(const ir::Graph& g, const Sweep& s, const Chain& chain) {
  const ir::Node& q = g.nodes[chain.dq];
  std::size_t chains = 0;
  for (std::size_t i = 0; i < g.nodes.size(); ++i) {
    const ir::Node& n = g.nodes[i];
    if (std::find(n.inputs.begin(), n.inputs.end(), q.outputs[0]) == n.inputs.end()) continue;
    if (std::count(n.inputs.begin(), n.inputs.end(), q.outputs[0]) != 1) return false;
    const auto other = match_chain(g, s, i);
    if (!other || other->dq != chain.dq) return false;
    ++chains;
  }
  return chains > 0 && s.consumers(q.outputs[0]) == chains && s.consumers(q.outputs[1]) == chains &&
         s.consumers(q.outputs[2]) == chains;
}

// `base`, or `base` with the first free suffix "_2", "_3", ... when a value
// of that name exists.
std::string fresh_name(const ir::Graph& g, const std::string& base) {
  std::unordered_set<std::string_view> used;
  for (const auto& [name, t] : g.initializers) used.insert(name);
  for (const ir::ValueDesc& d : g.inputs) used.insert(d.name);
  for (const ir::ValueDesc& d : g.outputs) used.insert(d.name);
  for (const ir::Node& n : g.nodes) {
    for (const std::string& v : n.inputs) used.insert(v);
    for (const std::string& v : n.outputs) used.insert(v);
  }
  if (!used.contains(base)) return base;
  for (std::size_t k = 2;; ++k) {
    std::string name = fmt::format("{}_{}", base, k);
    if (!used.contains(name)) return name;
  }
}

// W[k, n] = (B[k, n] - Bz(n)) * ws(n), in f64, rounded to f32.
HostTensor dequantise(const ir::Graph& g, const Chain& c) {
  const HostTensor& bt = *g.initializers.at(c.b);
  const std::size_t k_rows = bt.shape[0], n_cols = bt.shape[1];
  const auto b = bt.as_f64();
  const std::vector<double> z =
      c.zero_point.empty() ? std::vector<double>{} : g.initializers.at(c.zero_point)->as_f64().to_vector();
  const std::vector<double> sc = g.initializers.at(c.weight_scale)->as_f64().to_vector();
  std::vector<float> w(k_rows * n_cols);
  for (std::size_t k = 0; k < k_rows; ++k)
    for (std::size_t n = 0; n < n_cols; ++n)
      w[k * n_cols + n] = static_cast<float>((b[k * n_cols + n] - column(z, n)) * column(sc, n));
  return HostTensor::f32(std::move(w), {k_rows, n_cols});
}

std::size_t run(ir::Graph& graph, bool quiet) {
  const std::size_t n = sweeps(graph, [quiet](ir::Graph& g, const Sweep& s, std::size_t i) {
    const auto c = match_chain(g, s, i);
    if (!c || !quantiser_matches(g, s, *c)) return false;
    // The quantiser goes with the last product that reads it.
    std::vector<std::size_t> gone{c->mi, c->cast, c->mul, c->scale_mul};
    if (s.consumers(g.nodes[c->dq].outputs[0]) == 1) gone.push_back(c->dq);
    const std::string name = fresh_name(g, c->b + "__deq");
    auto w = std::make_shared<const HostTensor>(dequantise(g, *c));
    ir::Node fused = ir::Node::make("MatMul", g.nodes[c->mi].name + "_deq", {c->x, name}, {c->out});
    g.initializers.insert_or_assign(name, std::move(w));
    if (!quiet) QV_TRACE(kTarget, "fused dynamic int8 matmul", {"node", fused.name});
    splice_at_last(g, gone, std::move(fused));
    return true;
  });
  if (n > 0) {
    const std::size_t pruned = prune_dead_nodes(graph);
    if (!quiet) QV_INFO(kTarget, "dynamic int8 matmul fusion", {"fused", n}, {"pruned", pruned});
  }
  return n;
}

}  // namespace

std::size_t fuse_dynamic_quant_matmul(ir::Graph& graph) { return run(graph, false); }

std::vector<std::size_t> dynamic_quant_rewritten(const ir::Graph& graph) {
  // Tried on a copy whose nodes are named after their positions, so that
  // the survivors can be told apart whatever names the model gave.
  ir::Graph copy = graph;
  std::vector<std::size_t> quant;
  for (std::size_t i = 0; i < copy.nodes.size(); ++i) {
    copy.nodes[i].name = fmt::format("#{}", i);
    const std::string& op = copy.nodes[i].op_type;
    if (op == "MatMulInteger" || op == "DynamicQuantizeLinear") quant.push_back(i);
  }
  if (quant.empty()) return {};
  run(copy, true);
  std::unordered_set<std::string> left;
  for (const ir::Node& n : copy.nodes) left.insert(n.name);
  std::vector<std::size_t> out;
  for (std::size_t i : quant)
    if (!left.contains(fmt::format("#{}", i))) out.push_back(i);
  return out;
}

}  // namespace quorvel::exec::fusion
