/*
 * Tests fuse_dynamic_quant_matmul on chains of DynamicQuantizeLinear, MatMulInteger, Cast and
 * scale Muls built by add_quantiser and add_chain. Each case states how many chains should fuse.
 * dynamic_quant_rewritten runs first and must report none of the nodes when nothing fuses, or as
 * many as there are quantised nodes when something does. A fused graph must lose every quantised
 * node, have no node reading an undefined value, and hold one dequantised weight per chain. Each
 * checked output must stay within an error bound of a float reference computed the way ONNX
 * defines the unfused nodes. A separate test checks the name, shape and values of the dequantised
 * weight.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <tuple>

#include "capture.h"
#include "exec/passes/fusion.h"
#include "exec/passes/graphs.h"

namespace {

namespace fu = quorvel::exec::fusion;
namespace ir = quorvel::ir;
namespace gr = quorvel::testing::graphs;
using quorvel::host::tensor::Data;
using quorvel::host::tensor::HostTensor;
using quorvel::testing::Events;
using quorvel::testing::graphs::Builder;

// Weights are K x N, and inputs are [5, K] rows.
constexpr std::size_t K = 4, N = 3;

// Wraps bytes as a uint8 tensor of the given shape.
HostTensor u8(std::vector<std::uint8_t> v, gr::Shape s) { return HostTensor(Data(std::move(v)), std::move(s)); }

// (xq, xs, xz) = DynamicQuantizeLinear(x), outputs named q.xq, q.xs, q.xz.
void add_quantiser(Builder& b, const std::string& q, const std::string& x = "x") {
  b.node("DynamicQuantizeLinear", q, {x}, {q + ".xq", q + ".xs", q + ".xz"});
}

struct Chain {
  bool per_column = false;
  bool zero_point = true;
  bool swapped = false;      // Mul(ws, xs) and Mul(scale, Cast)
  bool const_scale = false;  // Mul(Cast, constant): the activation scale is not applied
  std::string weight;        // a shared weight name instead of c.B
  float scale_base = 0.02f;
};

// y = Mul(Cast(MatMulInteger(q.xq, B, q.xz, Bz)), Mul(q.xs, ws)), nodes c.mi, c.cast, c.p, c.m.
void add_chain(Builder& b, const std::string& q, const std::string& c, const std::string& y, const Chain& s) {
  // Unless a shared weight name is given, each chain owns a weight named after its prefix.
  const std::string w = s.weight.empty() ? c + ".B" : s.weight;
  std::vector<std::uint8_t> bv(K * N);
  // Fixed byte pattern that wraps past 255, e.g. i = 7 gives 7 * 37 + 11 = 270, which becomes 14.
  for (std::size_t i = 0; i < bv.size(); ++i) bv[i] = static_cast<std::uint8_t>((i * 37 + 11) % 256);
  // A shared weight is added once; a later chain naming it reuses the stored tensor.
  if (!b.g.initializers.contains(w)) b.constant(w, u8(bv, {K, N}));
  if (s.per_column) {
    // Per-column form: one zero point and one scale per output column; scale_base 0.02 gives
    // scales 0.02, 0.04, 0.06.
    b.constant(c + ".bz", u8({120, 128, 135}, {N}));
    b.constant(c + ".ws", HostTensor::f32({s.scale_base, 2 * s.scale_base, 3 * s.scale_base}, {N}));
  } else {
    // Per-tensor form: a rank-0 zero point of 128 and a single scale.
    b.constant(c + ".bz", u8({128}, {}));
    b.scalar(c + ".ws", s.scale_base);
  }
  const std::string xq = q + ".xq", xz = q + ".xz", bz = c + ".bz";
  // The views point at the locals xq, w, xz and bz, which outlive the node call below.
  std::vector<std::string_view> mi_in = {xq, w, xz};
  // With zero_point false, MatMulInteger gets only three inputs and no weight zero point.
  if (s.zero_point) mi_in.push_back(bz);
  b.node("MatMulInteger", c + ".mi", mi_in, {c + ".i"});
  // "to" 1 is float in the ONNX type numbering.
  b.node("Cast", c + ".cast", {c + ".i"}, {c + ".f"}).set_attr_i("to", 1);
  // Only the weight scale multiplies the product here; there is no Mul with q.xs and no node c.p.
  if (s.const_scale) {
    b.node("Mul", c + ".m", {c + ".f", c + ".ws"}, {y});
    return;
  }
  if (s.swapped) {
    b.node("Mul", c + ".p", {c + ".ws", q + ".xs"}, {c + ".s"});
    b.node("Mul", c + ".m", {c + ".s", c + ".f"}, {y});
  } else {
    b.node("Mul", c + ".p", {q + ".xs", c + ".ws"}, {c + ".s"});
    b.node("Mul", c + ".m", {c + ".f", c + ".s"}, {y});
  }
}

// The unfused chain's value, as ONNX defines its nodes (uint8 quantisation
// of x over [min(0, x), max(0, x)], rounding half to even), and the bound of
// its difference from x @ W: half a quantisation step times sum |W| per column.
struct Reference {
  std::vector<float> y;
  std::vector<float> bound;
};

Reference reference(const ir::Graph& g, const std::string& c, const Chain& s, const HostTensor& x) {
  const auto xv = x.as_f32();
  // Rows are counted from the element count, e.g. a [5, K] input gives 5.
  const std::size_t rows = xv.size() / K;
  float lo = 0, hi = 0;
  // The range always contains 0, e.g. values in [0.2, 1.0] give lo 0, hi 1.0, and xs = 1/255.
  for (float v : xv) lo = std::min(lo, v), hi = std::max(hi, v);
  const float xs = (hi - lo) / 255.0f;
  // The zero point places 0 on the grid, e.g. lo -0.51 and hi 0 give xs 0.002 and xz 255.
  const float xz = std::clamp(std::nearbyint(-lo / xs), 0.0f, 255.0f);
  const std::string w = s.weight.empty() ? c + ".B" : s.weight;
  const auto bv = g.initializers.at(w)->as_f64();
  const auto bz = g.initializers.at(c + ".bz")->as_f64();
  const auto ws = g.initializers.at(c + ".ws")->as_f64();
  // Per-tensor lists hold one value, which serves every column n.
  auto col = [](const auto& l, std::size_t n) { return l.size() == 1 ? l[0] : l[n]; };
  Reference r;
  for (std::size_t i = 0; i < rows; ++i)
    for (std::size_t n = 0; n < N; ++n) {
      std::int64_t acc = 0;
      double wsum = 0;
      for (std::size_t k = 0; k < K; ++k) {
        // Quantise with saturation to [0, 255]; nearbyint in the default rounding mode rounds half
        // to even.
        const float q = std::clamp(std::nearbyint(xv[i * K + k] / xs) + xz, 0.0f, 255.0f);
        const double bw = bv[k * N + n] - (s.zero_point ? col(bz, n) : 0.0);
        // Integer product of the zero-point-corrected activation and weight, summed exactly in 64
        // bits.
        acc += static_cast<std::int64_t>(q - xz) * static_cast<std::int64_t>(bw);
        // Each activation may be off by at most xs/2 after quantising, so the output error is at
        // most xs/2 times this weighted sum.
        wsum += std::fabs(bw * col(ws, n));
      }
      // Dequantise the sum with the activation scale times the column's weight scale.
      r.y.push_back(static_cast<float>(acc) * (xs * static_cast<float>(col(ws, n))));
      // Small absolute slack added so that a zero bound still allows float rounding.
      r.bound.push_back(static_cast<float>(0.5 * xs * wsum + 1e-5));
    }
  return r;
}

struct Case {
  const char* name;
  std::function<void(Builder&)> make;
  std::size_t fused;
  // Outputs checked against the unfused value: (output, chain, its input, its options).
  std::vector<std::tuple<std::string, std::string, std::string, Chain>> checks = {};
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"per_tensor",
     [](Builder& b) {
       add_quantiser(b, "q");
       add_chain(b, "q", "c", "y", {});
     },
     1,
     {{"y", "c", "x", {}}}},
    {"per_column_swapped",
     [](Builder& b) {
       add_quantiser(b, "q");
       add_chain(b, "q", "c", "y", {.per_column = true, .swapped = true});
     },
     1,
     {{"y", "c", "x", {.per_column = true, .swapped = true}}}},
    {"without_weight_zero_point",
     [](Builder& b) {
       add_quantiser(b, "q");
       add_chain(b, "q", "c", "y", {.zero_point = false});
     },
     1,
     {{"y", "c", "x", {.zero_point = false}}}},
    {"one_quantiser_two_products",
     [](Builder& b) {
       add_quantiser(b, "q");
       add_chain(b, "q", "c", "y", {});
       add_chain(b, "q", "d", "y2", {.per_column = true});
       b.output("y2");
     },
     2,
     {{"y", "c", "x", {}}, {"y2", "d", "x", {.per_column = true}}}},
    {"two_chains_sharing_a_weight_with_different_scales",
     [](Builder& b) {
       add_quantiser(b, "q");
       add_quantiser(b, "r", "x2");
       add_chain(b, "q", "c", "y", {.weight = "W"});
       add_chain(b, "r", "d", "y2", {.weight = "W", .scale_base = 0.5f});
       b.output("y2");
     },
     2,
     {{"y", "c", "x", {.weight = "W"}}, {"y2", "d", "x2", {.weight = "W", .scale_base = 0.5f}}}},
    {"constant_combined_scale",
     [](Builder& b) {
       add_quantiser(b, "q");
       add_chain(b, "q", "c", "y", {.const_scale = true});
     },
     0},
    {"activation_scale_read_elsewhere",
     [](Builder& b) {
       add_quantiser(b, "q");
       add_chain(b, "q", "c", "y", {});
       b.output("q.xs");
     },
     0},
    {"zero_point_read_elsewhere",
     [](Builder& b) {
       add_quantiser(b, "q");
       add_chain(b, "q", "c", "y", {});
       b.node("Cast", "other", {"q.xz"}, {"z"}).set_attr_i("to", 1);
       b.output("z");
     },
     0},
    {"combined_scale_read_elsewhere",
     [](Builder& b) {
       add_quantiser(b, "q");
       add_chain(b, "q", "c", "y", {});
       b.output("c.s");
     },
     0},
    {"product_read_twice",
     [](Builder& b) {
       add_quantiser(b, "q");
       add_chain(b, "q", "c", "y", {});
       b.output("c.i");
     },
     0},
    {"computed_weight_zero_point",
     [](Builder& b) {
       add_quantiser(b, "q");
       add_chain(b, "q", "c", "y", {});
       b.g.nodes.insert(b.g.nodes.begin(), ir::Node::make("Identity", "zp", {"c.bz"}, {"c.bz2"}));
       for (auto& n : b.g.nodes)
         if (n.op_type == "MatMulInteger") n.inputs[3] = "c.bz2";
     },
     0},
    {"zero_point_of_two_elements",
     [](Builder& b) {
       add_quantiser(b, "q");
       add_chain(b, "q", "c", "y", {});
       b.constant("c.bz", u8({128, 128}, {2}));
     },
     0},
    {"one_quantiser_one_product_unmatched",
     [](Builder& b) {
       add_quantiser(b, "q");
       add_chain(b, "q", "c", "y", {});
       add_chain(b, "q", "d", "y2", {.const_scale = true});
       b.output("y2");
     },
     0},
};

class DynamicQuantChains : public ::testing::TestWithParam<Case> {};

TEST_P(DynamicQuantChains, FuseWholeChainsOnly) {
  const Case& c = GetParam();
  Builder b;
  // Both inputs always exist; only some cases read x2.
  b.input("x", {5, K}).input("x2", {5, K}).output("y");
  c.make(b);
  const ir::Graph before = b.g;
  // Called on the unfused graph to find which nodes the pass would rewrite.
  const std::vector<std::size_t> claimable = fu::dynamic_quant_rewritten(b.g);
  Events ev;
  EXPECT_EQ(fu::fuse_dynamic_quant_matmul(b.g), c.fused);
  std::size_t quant_before = 0, quant_after = 0;
  for (const auto& n : before.nodes)
    quant_before += n.op_type == "MatMulInteger" || n.op_type == "DynamicQuantizeLinear";
  for (const auto& n : b.g.nodes) quant_after += n.op_type == "MatMulInteger" || n.op_type == "DynamicQuantizeLinear";
  if (c.fused == 0) {
    EXPECT_EQ(b.g.nodes.size(), before.nodes.size());
    // Even the case with one matching chain and one unmatched chain on the same quantiser must
    // claim nothing, so fusion is all or nothing per quantiser.
    EXPECT_TRUE(claimable.empty());
    EXPECT_EQ(ev.count("dynamic int8 matmul fusion"), 0u);
    return;
  }
  // Every quantised node went, and nothing reads a value no node writes.
  EXPECT_EQ(quant_after, 0u);
  EXPECT_EQ(claimable.size(), quant_before);
  EXPECT_EQ(ev.field("dynamic int8 matmul fusion", "fused"), std::to_string(c.fused));
  std::set<std::string> written, deq;
  // Walk nodes in order, so each read must be written by a graph input, an initializer or an
  // earlier node; this also checks the order of the rewritten nodes.
  for (const auto& d : b.g.inputs) written.insert(d.name);
  for (const auto& [name, t] : b.g.initializers) written.insert(name);
  for (const auto& n : b.g.nodes) {
    for (const auto& i : n.inputs) EXPECT_TRUE(written.contains(i)) << n.text() << " reads " << i;
    for (const auto& o : n.outputs) written.insert(o);
    // Each fused chain becomes a MatMul whose second input is its dequantised weight; two chains
    // sharing W with different scales must still give two distinct copies.
    if (n.op_type == "MatMul") deq.insert(n.inputs[1]);
  }
  EXPECT_EQ(deq.size(), c.fused);  // one dequantised copy per chain

  const gr::Feeds feeds = {{"x", gr::wave({5, K})}, {"x2", gr::wave({5, K}, 0.4f)}};
  const auto got = gr::evaluate(b.g, feeds);
  for (const auto& [out, chain, input, opts] : c.checks) {
    std::size_t k = 0;
    while (k < b.g.outputs.size() && b.g.outputs[k].name != out) ++k;
    ASSERT_LT(k, got.size());
    // The reference reads its constants from the unfused graph, since fusion replaces the chain's
    // weight initializer.
    const Reference r = reference(before, chain, opts, feeds.at(input));
    const auto gv = got[k].as_f32();
    ASSERT_EQ(gv.size(), r.y.size());
    for (std::size_t i = 0; i < gv.size(); ++i) EXPECT_NEAR(gv[i], r.y[i], r.bound[i]) << out << " element " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Fusion, DynamicQuantChains, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DynamicQuantFusion, DequantisedWeightIsNamedAfterTheWeight) {
  Builder b;
  b.input("x", {5, K}).output("y");
  add_quantiser(b, "q");
  add_chain(b, "q", "c", "y", {});
  ASSERT_EQ(fu::fuse_dynamic_quant_matmul(b.g), 1u);
  ASSERT_EQ(b.g.nodes.size(), 1u);
  const ir::Node& n = b.g.nodes[0];
  EXPECT_EQ(n.op_type, "MatMul");
  EXPECT_EQ(n.name, "c.mi_deq");
  // The MatMul reads the float input directly, not the quantised one, and the weight name gets
  // "__deq" appended.
  EXPECT_EQ(n.inputs, (std::vector<std::string>{"x", "c.B__deq"}));
  EXPECT_EQ(n.outputs, std::vector<std::string>{"y"});
  const HostTensor& w = *b.g.initializers.at("c.B__deq");
  EXPECT_EQ(w.shape, (gr::Shape{K, N}));
  const auto bv = b.g.initializers.at("c.B")->as_f64();
  const auto wv = w.as_f32();
  // Per-tensor dequantisation: (byte - 128) * 0.02 for every element.
  for (std::size_t i = 0; i < K * N; ++i) EXPECT_EQ(wv[i], static_cast<float>((bv[i] - 128) * 0.02f));
}

}  // namespace
