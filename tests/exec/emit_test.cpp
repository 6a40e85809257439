/*
 * Tests how an emitter's context hands out tensor room, places work and records pins, by running
 * small compiled graphs and reading the events the run logs. Each test installs its own emitter
 * for a route with ScopedEmitter, compiles a one- or two-node graph, runs it on host input and
 * checks the result together with flush, fallback and placement events. The room test and its
 * Identity emitter share g_want: the table sets it for each case, and the test clears it when it
 * is done.
 */
#include "exec/emit.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <ggml.h>

#include "capture.h"
#include "exec/device_compare.h"
#include "exec/run_support.h"

namespace {

using namespace quorvel::testing;
namespace ir = quorvel::ir;
using quorvel::error::Error;
using quorvel::exec::emit::Context;
using rt::Route;

// The room of a fresh context in tensors; the cases ask for one less or one more than this.
constexpr std::size_t FULL = rt::GRAPH_NODES;

// ---- room: a flush or a decline, never the end of the run ----

// How the Identity emitter below asks for room: a count, or, with nothing,
// by building operations until the context is full.
std::optional<std::size_t> g_want;

// Identity on the device after asking for room.
std::vector<Value> emit_identity_with_room(Context& cx, const ir::Node&, const rt::Ins& in) {
  // With a count, reserve throws when the context cannot give that many tensors, and the run is
  // expected to turn that into a flush or a decline.
  if (g_want) {
    cx.reserve(*g_want);
  } else {
    // Without a count the loop never ends normally: each turn adds a scale by 1.0, and ensure_room
    // throws once the context is full. The return below is reached only on the reserve path.
    ggml_tensor* t = cx.dev_f32(*in.at(0)).tensor;
    for (;;) {
      quorvel::exec::ggml::ensure_room(cx.ctx());
      t = ggml_scale(cx.ctx(), t, 1.0f);
    }
  }
  return {in.at(0)->value};
}

TEST(EmitterRoom, ShortRoomFlushesOrDeclines) {
  struct Case {
    const char* label;
    std::optional<std::size_t> want;
    bool after_device_node;  // an Add on the device fills the stretch first
    bool flushed;            // "Identity(...) device graph full"
    bool declined;
  };
  // FULL - 1 after an Add cannot fit beside it, so the stretch is flushed and a fresh graph holds
  // it. FULL + 1 exceeds even a fresh graph, so it is declined, and a flush is tried first only
  // when the Add has already filled part of the stretch. Eight always fits.
  const std::vector<Case> cases = {
      {"fits a fresh graph after a flush", FULL - 1, true, true, false},
      {"more than a fresh graph, stretch non-empty", FULL + 1, true, true, true},
      {"more than a fresh graph, stretch empty", FULL + 1, false, false, true},
      {"context full inside a helper, stretch non-empty", std::nullopt, true, true, true},
      {"context full inside a helper, stretch empty", std::nullopt, false, false, true},
      {"small request", 8, true, false, false},
  };
  rt::ScopedEmitter add(Route::Binary, &emit_add);
  rt::ScopedEmitter identity(Route::Shape, &emit_identity_with_room);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    g_want = c.want;
    ir::Graph g;
    g.inputs = {desc("x")};
    g.outputs = {desc("y")};
    // The node order decides whether the stretch holds a device node when Identity asks for room.
    if (c.after_device_node)
      g.nodes = {node("Add", "n1", {"x", "x"}, {"a"}), node("Identity", "n2", {"a"}, {"y"})};
    else
      g.nodes = {node("Identity", "n2", {"x"}, {"a"}), node("Add", "n1", {"a", "a"}, {"y"})};
    auto p = compile(g);
    Events ev;
    const auto out = p->run(owned({HostTensor::f32({1, -2, 3}, {3})}));
    // Identity passes its input through, so both orders give x + x: {1, -2, 3} becomes {2, -4, 6}.
    EXPECT_EQ(f32s(out[0]), (std::vector<float>{2, -4, 6}));
    std::size_t full = 0;
    for (const auto* f : ev.with("flush"))
      if (f->field("reason")->value == "Identity(n2) device graph full") full += 1;
    EXPECT_EQ(full, c.flushed ? 1u : 0u);
    EXPECT_EQ(ev.field("run", "fallbacks"), c.declined ? "1" : "0");
    // Both nodes on the device count 2; a decline sends Identity to the host and leaves only the
    // Add.
    EXPECT_EQ(ev.field("run", "device_ops"), c.declined ? "1" : "2");
    if (c.declined) {
      // Only the declined FULL + 1 cases carry a count. They report FULL left, the room of a fresh
      // graph, whether or not a flush came first.
      const std::string msg = ev.with("device emitter declined, using host").at(0)->field("msg")->value;
      if (c.want)
        EXPECT_EQ(msg, fmt::format("device graph full: {} more tensors needed, {} left", FULL + 1, FULL));
      else
        EXPECT_EQ(msg.rfind("ggml context full", 0), 0u) << msg;
    }
  }
  // Cleared so that a later test using this emitter sees no request.
  g_want.reset();
}

// ---- the context's services over a call ----

struct ContextOfACall : EmitCall {};

// A new call has the whole context. One scalar takes one tensor, so reserving FULL then throws
// NoRoom, which is an Error of kind Unsupported whose message gives the count asked for and the
// count left.
TEST_F(ContextOfACall, RoomShrinksAsTensorsAreMade) {
  EXPECT_EQ(cx.room(), FULL);
  EXPECT_NO_THROW(cx.reserve(FULL));
  cx.scalar(1.0f);
  EXPECT_EQ(cx.room(), FULL - 1);
  EXPECT_THROW(cx.reserve(FULL), quorvel::exec::emit::NoRoom);
  try {
    cx.reserve(FULL);
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::Unsupported);
    EXPECT_EQ(e.message(), fmt::format("device graph full: {} more tensors needed, {} left", FULL, FULL - 1));
  }
}

// The fixture's program runs on the CPU with two threads. pin refuses a null backend, and a pin to
// the CPU backend adds one entry to run.pins. host_param refuses a parameter that holds a device
// value.
TEST_F(ContextOfACall, PlacementOfACpuProgram) {
  EXPECT_TRUE(cx.on_cpu());
  EXPECT_FALSE(cx.gpu());
  EXPECT_EQ(cx.cpu_backend(), program->backend->cpu());
  EXPECT_EQ(cx.options().threads, 2);
  const DeviceTensor s = cx.scalar(2.0f);
  EXPECT_EQ(error_text([&] { cx.pin(s.tensor, nullptr); }), "internal: pin to a backend outside the scheduler");
  cx.pin(s.tensor, cx.cpu_backend());
  EXPECT_EQ(run.pins.size(), 1u);
  EXPECT_EQ(error_text([&] { cx.host_param(rt::In{Value::device_of(s), "s"}, "what"); }),
            "internal: what: parameter 's' is on the device");
}

// An Add whose operation is pinned to the CPU backend; a pin of an
// operation that never reaches the graph is dropped at the flush.
std::vector<Value> emit_pinned_add(Context& cx, const ir::Node& node, const rt::Ins& in) {
  std::vector<Value> out = emit_add(cx, node, in);
  cx.pin(out[0].device()->tensor, cx.cpu_backend());
  // This scale is not connected to any output, so it never enters the graph; the placement check
  // below shows that its pin places nothing.
  ggml_tensor* unused = ggml_scale(cx.ctx(), out[0].device()->tensor, 2.0f);
  cx.pin(unused, cx.cpu_backend());
  return out;
}

TEST(EmitterPins, PinnedOperationsRunThroughTheScheduler) {
  rt::ScopedEmitter add(Route::Binary, &emit_pinned_add);
  ir::Graph g;
  g.inputs = {desc("x")};
  g.outputs = {desc("y")};
  g.nodes = {node("Add", "n1", {"x", "x"}, {"a"}), node("Add", "n2", {"a", "x"}, {"y"})};
  auto o = cpu_options();
  o.profile = true;  // the scheduler computes the graph
  auto p = compile(g, o);
  Events ev;
  const auto out = p->run(owned({HostTensor::f32({1, 2, 3}, {3})}));
  // (x + x) + x is 3x.
  EXPECT_EQ(f32s(out[0]), (std::vector<float>{3, 6, 9}));
  // Only the two Adds are placed on the CPU backend. The pinned scale that never reached the graph
  // does not appear.
  EXPECT_EQ(ev.field("ggml backend placement", "placement"), "{\"CPU:ADD\": 2}");
}

}  // namespace
