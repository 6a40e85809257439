#include "exec/ops_lstm.h"

#include <gtest/gtest.h>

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
using quorvel::host::tensor::shape_text;

// One LSTM node over graph inputs; outputs Y, Y_h and Y_c are all graph
// outputs.
struct LstmCase {
  std::string label;
  ir::Node node;
  std::vector<Named> inputs;  // by input position; empty name = absent
};

struct Params {
  std::string label;
  std::size_t T = 3, N = 2, I = 5, H = 4;
  std::string direction = "forward";
  std::int64_t layout = 0;
  bool bias = true;
  bool init_h = false, init_c = false, peepholes = false;
  std::optional<std::vector<std::int32_t>> lengths;
  std::optional<float> clip;
  bool input_forget = false;
  // X is infinite (alternately +inf and -inf) at every step past an
  // element's length: nothing of it may reach a result.
  bool infinite_padding = false;
};

LstmCase make_case(const Params& s) {
  const std::size_t D = s.direction == "bidirectional" ? 2 : 1;
  const std::size_t T = s.T, N = s.N, I = s.I, H = s.H;
  LstmCase c;
  c.label = s.label;
  const Shape state = s.layout == 0 ? Shape{D, N, H} : Shape{N, D, H};
  std::vector<std::optional<Named>> slots(8);
  slots[0] = Named{"x", uniform(s.layout == 0 ? Shape{T, N, I} : Shape{N, T, I}, -1, 1, 1)};
  if (s.infinite_padding && s.lengths) {
    std::vector<float> x = slots[0]->value.as_f32().to_vector();
    for (std::size_t t = 0; t < T; ++t)
      for (std::size_t n = 0; n < N; ++n)
        if (t >= static_cast<std::size_t>((*s.lengths)[n]))
          for (std::size_t i = 0; i < I; ++i)
            x[((s.layout == 0 ? t * N + n : n * T + t) * I) + i] =
                (n + i) % 2 == 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    slots[0]->value = HostTensor::f32(std::move(x), slots[0]->value.shape);
  }
  slots[1] = Named{"w", uniform({D, 4 * H, I}, -0.6f, 0.6f, 2)};
  slots[2] = Named{"r", uniform({D, 4 * H, H}, -0.6f, 0.6f, 3)};
  if (s.bias) slots[3] = Named{"b", uniform({D, 8 * H}, -0.3f, 0.3f, 4)};
  if (s.lengths) {
    std::vector<std::int32_t> v = *s.lengths;
    slots[4] = Named{"lens", HostTensor::i32(std::move(v), {N})};
  }
  if (s.init_h) slots[5] = Named{"h0", uniform(state, -1, 1, 5)};
  if (s.init_c) slots[6] = Named{"c0", uniform(state, -1, 1, 6)};
  if (s.peepholes) slots[7] = Named{"p", uniform({D, 3 * H}, -0.5f, 0.5f, 7)};
  std::vector<std::string> names;
  for (const auto& sl : slots) {
    names.push_back(sl ? sl->name : "");
    if (sl) c.inputs.push_back(*sl);
  }
  while (!names.empty() && names.back().empty()) names.pop_back();
  std::vector<std::string_view> in(names.begin(), names.end());
  c.node = ir::Node::make("LSTM", "l", in, {"y", "yh", "yc"});
  c.node.attrs["hidden_size"] = ir::Attr::of_int(static_cast<std::int64_t>(H));
  c.node.attrs["direction"] = ir::Attr::of_str(s.direction);
  if (s.layout != 0) c.node.attrs["layout"] = ir::Attr::of_int(s.layout);
  if (s.clip) c.node.attrs["clip"] = ir::Attr::of_float(*s.clip);
  if (s.input_forget) c.node.attrs["input_forget"] = ir::Attr::of_int(1);
  return c;
}

ir::Graph lstm_graph(const LstmCase& c) {
  ir::Graph g;
  g.name = "g";
  for (const auto& in : c.inputs) g.inputs.push_back(desc(in.name, in.value.dtype()));
  for (const auto& o : c.node.outputs) g.outputs.push_back(desc(o));
  g.nodes.push_back(c.node);
  return g;
}

std::vector<HostTensor> host_outputs(const LstmCase& c) {
  std::vector<const HostTensor*> ptrs;
  for (const auto& name : c.node.inputs) {
    const HostTensor* p = nullptr;
    for (const auto& v : c.inputs)
      if (!name.empty() && v.name == name) p = &v.value;
    ptrs.push_back(p);
  }
  return quorvel::host::eval::eval(c.node, ptrs);
}

RunResult run_device(const LstmCase& c, const quorvel::exec::backend::Options& o) {
  const auto program = compile(lstm_graph(c), o);
  std::vector<quorvel::exec::input::InputRef> refs;
  for (const auto& in : c.inputs) refs.push_back(quorvel::exec::input::InputRef::owned(in.value));
  return run_with_stats(*program, std::move(refs));
}

void expect_matches_host(const LstmCase& c, double tol = 2e-5) {
  SCOPED_TRACE(c.label);
  const auto want = host_outputs(c);
  RunResult got;
  try {
    got = run_device(c, device_options());
  } catch (const quorvel::error::Error& e) {
    FAIL() << e.text();
  }
  EXPECT_EQ(got.stats.device_ops, 1u);
  EXPECT_EQ(got.stats.fallbacks, 0u);
  ASSERT_EQ(got.out.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(fmt::format("output {}", i));
    EXPECT_LE(max_abs_diff(got.out[i], want.at(i)), tol);
  }
}

std::vector<Params> cases() {
  std::vector<Params> out;
  out.push_back({.label = "forward, no optional inputs", .bias = false});
  out.push_back({.label = "forward with bias"});
  out.push_back({.label = "reverse", .direction = "reverse", .init_h = true});
  out.push_back({.label = "bidirectional with states", .direction = "bidirectional", .init_h = true, .init_c = true});
  out.push_back({.label = "sequence lengths", .T = 4, .N = 3, .lengths = std::vector<std::int32_t>{4, 1, 0}});
  out.push_back({.label = "bidirectional lengths with a zero",
                 .T = 4,
                 .N = 3,
                 .direction = "bidirectional",
                 .init_h = true,
                 .init_c = true,
                 .lengths = std::vector<std::int32_t>{2, 0, 4}});
  out.push_back({.label = "layout 1", .direction = "bidirectional", .layout = 1, .init_h = true, .init_c = true});
  out.push_back({.label = "layout 1 with lengths",
                 .T = 3,
                 .N = 2,
                 .layout = 1,
                 .init_h = true,
                 .lengths = std::vector<std::int32_t>{1, 3}});
  out.push_back({.label = "peepholes", .direction = "bidirectional", .init_c = true, .peepholes = true});
  out.push_back({.label = "clip", .clip = 0.5f});
  out.push_back({.label = "clip with peepholes", .init_c = true, .peepholes = true, .clip = 0.3f});
  out.push_back({.label = "input_forget", .init_c = true, .input_forget = true});
  out.push_back({.label = "input_forget with peepholes and lengths",
                 .N = 2,
                 .direction = "reverse",
                 .init_c = true,
                 .peepholes = true,
                 .lengths = std::vector<std::int32_t>{2, 3},
                 .input_forget = true});
  for (const std::string direction : {"forward", "reverse", "bidirectional"})
    out.push_back({.label = direction + " lengths [3, 0, 2], infinite padding",
                   .N = 3,
                   .direction = direction,
                   .init_h = true,
                   .lengths = std::vector<std::int32_t>{3, 0, 2},
                   .infinite_padding = true});
  out.push_back({.label = "layout 1 lengths, infinite padding",
                 .T = 4,
                 .N = 2,
                 .direction = "bidirectional",
                 .layout = 1,
                 .peepholes = true,
                 .lengths = std::vector<std::int32_t>{1, 3},
                 .infinite_padding = true});
  out.push_back({.label = "wider", .T = 16, .N = 1, .I = 24, .H = 32, .direction = "bidirectional"});
  // Gate counts 4H that leave every tail of the recurrent product in use:
  // blocks of 64, then of 8, then single gates.
  out.push_back({.label = "hidden 13", .T = 6, .N = 2, .I = 7, .H = 13, .direction = "bidirectional", .init_h = true});
  out.push_back({.label = "hidden 20", .T = 6, .N = 1, .I = 5, .H = 20, .init_h = true, .init_c = true});
  out.push_back({.label = "hidden 64 with peepholes and lengths",
                 .T = 12,
                 .N = 2,
                 .I = 16,
                 .H = 64,
                 .direction = "bidirectional",
                 .init_h = true,
                 .init_c = true,
                 .peepholes = true,
                 .lengths = std::vector<std::int32_t>{12, 7}});
  return out;
}

// The lowering for other backends, installed on the CPU for these tests.
struct Unrolled {
  rt::ScopedEmitter seam{rt::Route::Lstm, &quorvel::exec::ops_lstm::emit_unrolled};
};

TEST(LstmVsHost, Table) {
  for (const Params& s : cases()) expect_matches_host(make_case(s));
}

TEST(LstmVsHost, UnrolledTable) {
  Unrolled unrolled;
  for (const Params& s : cases()) expect_matches_host(make_case(s));
}

TEST(LstmDeclines, EmptyInputs) {
  for (const Params& s : {Params{.label = "T 0", .T = 0}, Params{.label = "N 0", .N = 0}, Params{.label = "I 0", .I = 0}}) {
    SCOPED_TRACE(s.label);
    const LstmCase c = make_case(s);
    Events ev;
    const auto got = run_device(c, device_options());
    EXPECT_EQ(got.stats.device_ops, 0u);
    EXPECT_EQ(got.stats.fallbacks, 1u);
    EXPECT_EQ(ev.field("device emitter declined, using host", "msg"), "empty LSTM device input");
    const auto want = host_outputs(c);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(max_abs_diff(got.out[i], want.at(i)), 0.0);
  }
}

TEST(LstmCapacity, LongPeepholeSequenceStaysWithinOneGraph) {
  // About 30 operations a step with peepholes, clip and ended elements: 850
  // steps fit a fresh graph and run on the device; 1200 steps do not and run
  // on the host. Neither reaches ggml's graph limit.
  Unrolled unrolled;
  {
    Params s{.label = "850 steps", .T = 850, .N = 2, .I = 2, .H = 2, .init_c = true, .peepholes = true};
    s.lengths = std::vector<std::int32_t>{850, 840};
    s.clip = 2.0f;
    expect_matches_host(make_case(s), 1e-4);
  }
  {
    const Params s{.label = "1200 steps", .T = 1200, .N = 1, .I = 2, .H = 2, .peepholes = true};
    const LstmCase c = make_case(s);
    Events ev;
    const auto got = run_device(c, device_options());
    EXPECT_EQ(got.stats.device_ops, 0u);
    EXPECT_EQ(got.stats.fallbacks, 1u);
    EXPECT_EQ(ev.field("device emitter declined, using host", "msg"), "LSTM sequence exceeds device graph capacity");
    const auto want = host_outputs(c);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(max_abs_diff(got.out[i], want.at(i)), 0.0);
  }
}

TEST(LstmCapacity, FlushesFirstWhenTheGraphIsPartlyUsed) {
  // Two long LSTMs over the same input: the second does not fit in the
  // graph after the first, so the run flushes and then lowers it too.
  Unrolled unrolled;
  const Params s{.label = "pair", .T = 700, .N = 1, .I = 2, .H = 2, .peepholes = true};
  const LstmCase c = make_case(s);
  ir::Graph g = lstm_graph(c);
  ir::Node second = c.node;
  second.name = "l2";
  second.outputs = {"z", "zh", "zc"};
  g.nodes.push_back(second);
  g.outputs = {desc("y"), desc("z")};
  const auto program = compile(g, device_options());
  std::vector<quorvel::exec::input::InputRef> refs;
  for (const auto& in : c.inputs) refs.push_back(quorvel::exec::input::InputRef::owned(in.value));
  Events ev;
  const auto got = run_with_stats(*program, std::move(refs));
  EXPECT_EQ(got.stats.device_ops, 2u);
  EXPECT_EQ(got.stats.fallbacks, 0u) << ev.field("device emitter declined, using host", "msg");
  EXPECT_GE(got.stats.flushes, 2u);
  const auto want = host_outputs(c);
  EXPECT_LE(max_abs_diff(got.out.at(0), want.at(0)), 1e-4);
  EXPECT_LE(max_abs_diff(got.out.at(1), want.at(0)), 1e-4);
}

}  // namespace
