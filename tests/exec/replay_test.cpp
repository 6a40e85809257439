// Calls that reuse the device graph of an earlier call: every result must be
// what a fresh program computes for the same inputs, whatever changes between
// calls (values, shapes, how inputs arrive, output buffers, failures).
#include "exec/replay.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture.h"
#include "exec/output.h"
#include "exec/run_support.h"

namespace {

using namespace quorvel;
using namespace quorvel::testing;
using quorvel::error::Error;
using quorvel::exec::input::InputRef;

// Values that differ from call to call.
HostTensor values(const Shape& s, int call) {
  std::vector<float> v(host::tensor::numel_of(s));
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::sin(static_cast<float>(i * 7 + call * 13)) * 2.0f;
  return HostTensor::f32(v, s);
}

// y = Relu(x W + b), z = x * x: weights, a bias and two outputs.
ir::Graph mlp_graph() {
  ir::Graph g;
  g.inputs = {desc("x")};
  g.outputs = {desc("y"), desc("z")};
  g.initializers["W"] = constant(values({8, 16}, 99));
  g.initializers["b"] = constant(values({16}, 98));
  g.nodes = {node("MatMul", "mm", {"x", "W"}, {"h"}), node("Add", "ab", {"h", "b"}, {"hb"}),
             node("Relu", "r", {"hb"}, {"y"}), node("Mul", "sq", {"x", "x"}, {"z"})};
  return g;
}

// y = Relu(x), z = Identity(y): two outputs of one device value.
ir::Graph alias_graph() {
  ir::Graph g;
  g.inputs = {desc("x")};
  g.outputs = {desc("y"), desc("z")};
  g.nodes = {node("Relu", "r", {"x"}, {"y"}), node("Identity", "i", {"y"}, {"z"})};
  return g;
}

// y = Floor(x) + x: a host node between device nodes.
ir::Graph host_node_graph() {
  ir::Graph g;
  g.inputs = {desc("x")};
  g.outputs = {desc("y")};
  g.nodes = {node("Floor", "f", {"x"}, {"fl"}), node("Add", "a", {"fl", "x"}, {"y"})};
  return g;
}

// y = Clip(x, lo, hi) + x: the bounds are inputs the device lowering reads on
// the host.
ir::Graph clip_graph() {
  ir::Graph g;
  g.inputs = {desc("x"), desc("lo"), desc("hi")};
  g.outputs = {desc("y")};
  g.nodes = {node("Clip", "c", {"x", "lo", "hi"}, {"cl"}), node("Add", "a", {"cl", "x"}, {"y"})};
  return g;
}

// Output buffers of a call, each placed `misalign` bytes past a 64-byte
// boundary; `fail` makes the sink refuse.
class BufferSink final : public exec::output::Sink {
 public:
  BufferSink(std::size_t n, std::size_t misalign) : bytes_(n), shapes_(n), written_(n), misalign_(misalign) {}
  bool fail = false;

  void* buffer(std::size_t index, const Shape& shape, ir::DType) override {
    if (fail) throw Error::model("sink refused the output");
    shapes_[index] = shape;
    bytes_[index].assign(host::tensor::numel_of(shape) * sizeof(float) + 128, 0);
    const auto base = reinterpret_cast<std::uintptr_t>(bytes_[index].data());
    return reinterpret_cast<void*>((base + 63) / 64 * 64 + misalign_);
  }
  void write(std::size_t index, HostTensor&& t, ir::DType) override { written_[index] = std::move(t); }

  std::vector<float> output(std::size_t index) const {
    if (written_[index]) return f32s(*written_[index]);
    const auto base = reinterpret_cast<std::uintptr_t>(bytes_[index].data());
    const auto* p = reinterpret_cast<const float*>((base + 63) / 64 * 64 + misalign_);
    return std::vector<float>(p, p + host::tensor::numel_of(shapes_[index]));
  }

 private:
  std::vector<std::vector<std::uint8_t>> bytes_;
  std::vector<Shape> shapes_;
  std::vector<std::optional<HostTensor>> written_;
  std::size_t misalign_;
};

// One call: the input tensors, and whether they are borrowed.
struct Call {
  std::vector<HostTensor> inputs;
  bool borrowed = false;
};

std::vector<InputRef> refs(const Call& c) {
  std::vector<InputRef> r;
  for (const HostTensor& t : c.inputs) {
    if (c.borrowed) r.push_back(InputRef::borrowed(t.shape, t.get_if<float>()->data(), t.numel() * sizeof(float)));
    else r.push_back(InputRef::owned(t));
  }
  return r;
}

// The outputs of a program compiled for this call alone.
std::vector<std::vector<float>> fresh(const ir::Graph& g, const Call& c) {
  const auto out = compile(g)->run(refs(c));
  std::vector<std::vector<float>> r;
  for (const HostTensor& t : out) r.push_back(f32s(t));
  return r;
}

struct Case {
  std::string name;
  std::function<ir::Graph()> graph;
  std::vector<Call> calls;
  bool replays;  // some call reuses an earlier graph
};

std::vector<Case> cases() {
  const auto x = [](std::size_t n, int call) { return values({n, 8}, call); };
  const auto scalar = [](float v) { return HostTensor::f32({v}, {1}); };
  std::vector<Case> c;
  c.push_back({"small inputs, shape changes and back",
               mlp_graph,
               {{{x(2, 0)}}, {{x(2, 1)}}, {{x(2, 2)}}, {{x(3, 3)}}, {{x(3, 4)}}, {{x(2, 5)}}, {{x(2, 6)}}},
               true});
  c.push_back({"borrowed inputs, then the same shape copied",
               mlp_graph,
               {{{x(4, 0)}, true}, {{x(4, 1)}, true}, {{x(4, 2)}, true}, {{x(4, 3)}}, {{x(4, 4)}}, {{x(4, 5)}, true}},
               true});
  c.push_back({"large borrowed input kept sticky",
               mlp_graph,
               {{{x(8192, 0)}, true}, {{x(8192, 0)}, true}, {{x(8192, 0)}, true}, {{x(8192, 1)}, true}},
               false});
  c.push_back({"two outputs of one value", alias_graph, {{{x(2, 0)}}, {{x(2, 1)}}, {{x(2, 2)}}, {{x(2, 3)}}}, true});
  c.push_back({"host node in between", host_node_graph, {{{x(2, 0)}}, {{x(2, 1)}}, {{x(2, 2)}}}, false});
  c.push_back({"bounds read on the host",
               clip_graph,
               {{{x(2, 0), scalar(-0.5f), scalar(0.5f)}},
                {{x(2, 1), scalar(-1.0f), scalar(0.25f)}},
                {{x(2, 2), scalar(0.0f), scalar(1.5f)}},
                {{x(2, 3), scalar(-2.0f), scalar(-1.0f)}}},
               false});
  return c;
}

TEST(Replay, EveryCallComputesWhatAFreshProgramComputes) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const ir::Graph g = c.graph();
    for (const bool with_sink : {false, true}) {
      SCOPED_TRACE(with_sink ? "sink" : "results");
      auto p = compile(g);
      Events ev;
      for (std::size_t k = 0; k < c.calls.size(); ++k) {
        SCOPED_TRACE("call " + std::to_string(k));
        const auto want = fresh(g, c.calls[k]);
        if (with_sink) {
          BufferSink sink(g.outputs.size(), 0);
          p->run(refs(c.calls[k]), sink);
          for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(sink.output(i), want[i]) << "output " << i;
        } else {
          const auto got = p->run(refs(c.calls[k]));
          ASSERT_EQ(got.size(), want.size());
          for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(f32s(got[i]), want[i]) << "output " << i;
        }
      }
      EXPECT_EQ(ev.count("graph replayed") > 0, c.replays);
    }
  }
}

// Output buffers that ggml cannot compute into (not 64-byte aligned) on a
// replay still receive the results.
TEST(Replay, MisalignedOutputBuffersGetTheResults) {
  const ir::Graph g = mlp_graph();
  auto o = cpu_options();
  o.sticky = false;
  auto p = compile(g, o);
  Events ev;
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    const Call call{{values({4, 8}, k)}, true};
    const auto want = fresh(g, call);
    BufferSink sink(2, k % 2 == 0 ? 0 : 4);
    p->run(refs(call), sink);
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(sink.output(i), want[i]) << "output " << i;
  }
  EXPECT_EQ(ev.count("graph replayed"), 3u);
}

// A call that fails (while replaying, or while building for other shapes)
// leaves the program usable, with the right results after.
TEST(Replay, FailedCallsLeaveTheProgramUsable) {
  const ir::Graph g = mlp_graph();
  auto o = cpu_options();
  o.sticky = false;
  auto p = compile(g, o);
  const Call ok0{{values({2, 8}, 0)}, true};
  const Call ok1{{values({2, 8}, 1)}, true};
  const Call ok2{{values({2, 8}, 2)}, true};
  const Call bad{{values({2, 5}, 3)}, true};  // the product's inner dimensions differ
  p->run(refs(ok0));
  p->run(refs(ok1));
  {
    BufferSink sink(2, 0);
    p->run(refs(ok0), sink);  // recorded for a sink
    sink.fail = true;
    EXPECT_THROW(p->run(refs(ok1), sink), Error);
  }
  EXPECT_THROW(p->run(refs(bad)), Error);
  Events ev;
  for (const Call* c : {&ok2, &ok1, &ok2}) {
    const auto want = fresh(g, *c);
    const auto got = p->run(refs(*c));
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(f32s(got[i]), want[i]) << "output " << i;
  }
  for (const Call* c : {&ok1, &ok2, &ok1}) {
    const auto want = fresh(g, *c);
    BufferSink sink(2, 0);
    p->run(refs(*c), sink);
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(sink.output(i), want[i]) << "output " << i;
  }
  EXPECT_GT(ev.count("graph replayed"), 0u);
}

}  // namespace
