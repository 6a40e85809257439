#include "exec/attention.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "exec/device_compare.h"
#include "exec/run_support.h"

namespace {

using namespace quorvel::testing;
namespace ir = quorvel::ir;
namespace be = quorvel::exec::backend;
namespace at = quorvel::exec::attention;
using quorvel::host::tensor::Bool8;
using quorvel::host::tensor::shape_text;

constexpr float NEG_INF = -std::numeric_limits<float>::infinity();

struct Case {
  std::string label;
  ir::Node node;
  std::vector<Named> inputs;
};

// Keys, queries and values of realistic size: unit normal-like q and k
// (uniform with the same spread), scores scaled by 1/sqrt(D).
Case make_case(std::string label, std::size_t b, std::size_t h, std::size_t t, std::size_t s, std::size_t d,
               bool rank3 = false, std::optional<HostTensor> mask = std::nullopt,
               std::optional<float> fill = std::nullopt) {
  Case c;
  c.label = label;
  const auto shape = [&](std::size_t x, std::size_t y) { return rank3 ? Shape{h, x, y} : Shape{b, h, x, y}; };
  const float spread = 1.7320508f;  // uniform in [-sqrt 3, sqrt 3): variance 1
  c.inputs.push_back({"q", uniform(shape(t, d), -spread, spread, 11)});
  c.inputs.push_back({"kt", uniform(shape(d, s), -spread, spread, 12)});
  c.inputs.push_back({"v", uniform(shape(s, d), -1, 1, 13)});
  std::vector<std::string_view> in{"q", "kt", "v"};
  if (mask) {
    c.inputs.push_back({"mask", *mask});
    in.push_back("mask");
    c.label += " mask " + shape_text(mask->shape);
  }
  c.node = ir::Node::make("FusedAttention", "att", in, {"y"});
  c.node.domain = "com.microsoft";
  c.node.attrs["scale"] = ir::Attr::of_float(1.0f / std::sqrt(static_cast<float>(d)));
  if (fill) {
    c.node.attrs["mask_fill"] = ir::Attr::of_float(*fill);
    c.label += fmt::format(" mask_fill {}", *fill);
  }
  return c;
}

// A boolean mask of `shape` with position (.., row, col) kept unless
// `drop(index of the flat element)` holds.
template <typename F>
HostTensor bool_mask(const Shape& shape, F drop) {
  std::vector<Bool8> v(quorvel::host::tensor::numel_of(shape));
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = !drop(i);
  return HostTensor::boolean(std::move(v), shape);
}

be::Options with_mode(be::Attention a) {
  auto o = device_options();
  o.attention = a;
  return o;
}

// What each mode gives on ggml's CPU backend against the host's f32
// evaluation, measured over these cases (largest |device - host| for
// outputs of magnitude about 0.3): the matrix products and the flash path
// with f32 keys and values stay at f32 rounding; ggml's CPU flash kernel
// with f16 keys and values rounds Q and accumulates V·softmax in f16
// whatever precision is requested.
double tolerance(be::Attention a) {
  switch (a) {
    case be::Attention::Auto:
    case be::Attention::Matmul:
    case be::Attention::FlashF32: return 2e-5;
    case be::Attention::Flash: return 4e-3;
  }
  return 0;
}

double compare(const Case& c, be::Attention mode, double tol, std::vector<std::string>* paths = nullptr) {
  SCOPED_TRACE(c.label + " mode " + std::string(be::to_string(mode)));
  const HostTensor want = run_host(c.node, c.inputs, {});
  Events ev;
  DeviceRun got;
  try {
    got = run_graph(one_node_graph(c.node, c.inputs), c.inputs, with_mode(mode), &ev);
  } catch (const quorvel::error::Error& e) {
    ADD_FAILURE() << e.text();
    return INFINITY;
  }
  EXPECT_EQ(got.device_ops, 1u);
  EXPECT_EQ(got.fallbacks, 0u);
  EXPECT_TRUE(got.declines.empty()) << (got.declines.empty() ? "" : got.declines[0]);
  const double diff = max_abs_diff(got.out, want);
  EXPECT_LE(diff, tol);
  if (paths != nullptr) {
    paths->clear();
    for (const char* m : {"attention (matmul path)", "flash attention"})
      if (!ev.with(m).empty()) paths->push_back(m);
  }
  return diff;
}

std::vector<Case> table() {
  std::vector<Case> out;
  const std::size_t B = 2, H = 3, S = 40, D = 64;
  for (const std::size_t T : {31u, 32u}) {
    out.push_back(make_case(fmt::format("rank 4 T {}", T), B, H, T, S, D));
    out.push_back(make_case(fmt::format("rank 3 T {}", T), 1, H, T, S, D, true));
    // A causal-like [T, S] mask, the same as [1, 1, T, S].
    const auto causal = [&](std::size_t i) { return (i % S) > (i / S) % T + 8; };
    out.push_back(make_case("shared", B, H, T, S, D, false, bool_mask({T, S}, causal)));
    out.push_back(make_case("shared 4-D", B, H, T, S, D, false, bool_mask({1, 1, T, S}, causal)));
    // Padding masks per batch element.
    out.push_back(make_case("padding", B, H, T, S, D, false,
                            bool_mask({B, 1, 1, S}, [&](std::size_t i) { return i / S == 1 && i % S >= 25; })));
    out.push_back(make_case("padding per row", B, H, T, S, D, false, bool_mask({B, 1, T, S}, [&](std::size_t i) {
                              return (i / (T * S)) == 0 ? (i % S) >= 30 : (i % S) > (i / S) % T + 4;
                            })));
    out.push_back(make_case("per head", 1, H, T, S, D, false,
                            bool_mask({1, H, 1, S}, [&](std::size_t i) { return i % S >= 10 + 10 * (i / S); })));
    out.push_back(make_case("padding, fill", B, H, T, S, D, false,
                            bool_mask({B, 1, 1, S}, [&](std::size_t i) { return i / S == 1 && i % S >= 25; }),
                            -3.4028234663852886e38f));
  }
  return out;
}

TEST(AttentionVsHost, EveryModeAndMask) {
  for (const be::Attention mode : {be::Attention::Auto, be::Attention::Matmul, be::Attention::Flash,
                                   be::Attention::FlashF32}) {
    double worst = 0;
    for (const Case& c : table()) worst = std::max(worst, compare(c, mode, tolerance(mode)));
    std::printf("attention mode %s: largest |device - host| %.3g\n", std::string(be::to_string(mode)).c_str(), worst);
  }
}

// Queries, keys and values as Transposes of [B, T or S, H, D] tensors, the
// way models split heads: the device's operands are strided views.
TEST(AttentionVsHost, TransposedOperandsOnEveryPath) {
  const std::size_t B = 2, H = 3, T = 32, S = 40, D = 16;
  const float spread = 1.7320508f;
  const std::vector<Named> raw = {{"qr", uniform({B, T, H, D}, -spread, spread, 21)},
                                  {"kr", uniform({B, S, H, D}, -spread, spread, 22)},
                                  {"vr", uniform({B, S, H, D}, -1, 1, 23)},
                                  {"mask", bool_mask({B, 1, 1, S}, [&](std::size_t i) { return i / S == 1 && i % S >= 25; })}};
  const auto transpose = [](std::string_view in, std::string_view out, std::vector<std::int64_t> perm) {
    ir::Node n = ir::Node::make("Transpose", std::string(out) + "_t", {in}, {out});
    n.attrs["perm"] = ir::Attr::of_ints(std::move(perm));
    return n;
  };
  const std::vector<ir::Node> heads = {transpose("qr", "q", {0, 2, 1, 3}), transpose("kr", "kt", {0, 2, 3, 1}),
                                       transpose("vr", "v", {0, 2, 1, 3})};
  std::vector<Named> split;
  for (const ir::Node& n : heads) split.push_back({n.outputs[0], run_host(n, raw, {})});
  split.push_back(raw[3]);
  ir::Node att = ir::Node::make("FusedAttention", "att", {"q", "kt", "v", "mask"}, {"y"});
  att.domain = "com.microsoft";
  att.attrs["scale"] = ir::Attr::of_float(0.25f);
  const HostTensor want = run_host(att, split, {});
  for (const be::Attention mode : {be::Attention::Auto, be::Attention::Matmul, be::Attention::FlashF32}) {
    SCOPED_TRACE(std::string(be::to_string(mode)));
    ir::Graph g = one_node_graph(att, raw);
    g.nodes.insert(g.nodes.begin(), heads.begin(), heads.end());
    const DeviceRun got = run_graph(std::move(g), raw, with_mode(mode));
    EXPECT_EQ(got.fallbacks, 0u);
    EXPECT_LE(max_abs_diff(got.out, want), tolerance(mode));
  }
}

TEST(AttentionVsHost, AutoSwitchesToFlashAt32) {
  std::vector<std::string> paths;
  compare(make_case("T 31", 1, 2, 31, 16, 16), be::Attention::Auto, 2e-5, &paths);
  EXPECT_EQ(paths, std::vector<std::string>{"attention (matmul path)"});
  compare(make_case("T 32", 1, 2, 32, 16, 16), be::Attention::Auto, 2e-5, &paths);
  EXPECT_EQ(paths, std::vector<std::string>{"flash attention"});
}

TEST(AttentionVsHost, FullyMaskedRowsAgreeOnEveryPath) {
  // Row 1 of every batch is masked out entirely. With a fill the unfused
  // graph gives the uniform soft-max there; without one the host's row is
  // NaN, and so is the device's on every path.
  const std::size_t B = 2, H = 2, T = 4, S = 8, D = 16;
  const HostTensor mask = bool_mask({B, 1, T, S}, [&](std::size_t i) {
    const std::size_t row = (i / S) % T;
    return row == 1 || (row == 2 && i % S >= 5);
  });
  for (const std::optional<float> fill : {std::optional<float>{}, std::optional<float>{-1e9f},
                                          std::optional<float>{-3.4028234663852886e38f}, std::optional<float>{-2.0f}}) {
    const Case c = make_case("fully masked row", B, H, T, S, D, false, mask, fill);
    const HostTensor want = run_host(c.node, c.inputs, {});
    const auto wv = want.as_f32();
    const float first = wv[(0 * T + 1) * D];  // batch 0, head 0, row 1, column 0
    EXPECT_EQ(std::isnan(first), !fill.has_value()) << c.label;
    for (const be::Attention mode : {be::Attention::Matmul, be::Attention::Flash, be::Attention::FlashF32})
      compare(c, mode, tolerance(mode));
  }
}

// ---- mask building and declines ----

TEST(AttentionMask, KeepsOneSliceWhereTheMaskAllows) {
  struct M {
    Shape shape;
    std::size_t batch, heads;
  };
  const std::size_t B = 2, H = 3, T = 4, S = 5;
  for (const M& m : {M{{T, S}, 1, 1}, M{{1, 1, T, S}, 1, 1}, M{{B, 1, 1, S}, 2, 1}, M{{B, 1, T, S}, 2, 1},
                     M{{1, H, T, S}, 1, 3}, M{{B, H, T, S}, 2, 3}, M{{S}, 1, 1}}) {
    SCOPED_TRACE(shape_text(m.shape));
    const HostTensor mask = bool_mask(m.shape, [](std::size_t i) { return i % 7 == 0; });
    const at::Mask got = at::build_mask(mask, B, H, T, S);
    EXPECT_EQ(got.batch, m.batch);
    EXPECT_EQ(got.heads, m.heads);
    EXPECT_EQ(got.keep.size(), got.batch * got.heads * T * S);
  }
  // Batches that agree share one slice.
  const HostTensor same = bool_mask({B, 1, T, S}, [&](std::size_t i) { return (i % (T * S)) % 3 == 0; });
  EXPECT_EQ(at::build_mask(same, B, H, T, S).batch, 1u);
  EXPECT_EQ(error_text([&] { at::build_mask(bool_mask({T, S + 1}, [](std::size_t) { return false; }), B, H, T, S); }),
            "unsupported: attention mask shape [4, 6] for [2, 3, 4, 5]");
}

TEST(AttentionDeclines, RunOnTheHost) {
  struct D {
    Case c;
    const char* msg;
  };
  std::vector<D> cases;
  cases.push_back({make_case("head dim 60", 1, 2, 4, 6, 60), "attention head dim 60, T 4, S 6"});
  Case mixed = make_case("rank 3 q", 1, 2, 4, 6, 16);
  mixed.inputs[0].value = uniform({2, 4, 16}, -1, 1, 3);
  cases.push_back({mixed, "attention ranks q3 k4 v4"});
  // A mask that widens the batch: the host broadcasts the scores to it.
  cases.push_back({make_case("mask", 1, 2, 4, 6, 16, false, bool_mask({2, 1, 4, 6}, [](std::size_t i) { return i % 5 == 0; })),
                   "attention mask shape [2, 1, 4, 6] for [1, 2, 4, 6]"});
  for (const auto& d : cases) {
    SCOPED_TRACE(d.c.label);
    expect_declined(d.c.node, d.c.inputs, {}, d.msg);
  }
}

}  // namespace
