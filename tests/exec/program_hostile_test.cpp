// Hostile requests through Program::run: each case runs in a forked child
// whose address space is capped (setrlimit), asks for far more memory than
// that, expects an error rather than a crash, and then runs a good request
// on the same program, which must give the right answer. Nothing here runs
// ggml in the parent process, so every child starts with a fresh OpenMP
// runtime.
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <ggml.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "capture.h"
#include "child.h"
#include "error.h"
#include "exec/output.h"
#include "exec/program.h"
#include "exec/run_support.h"

namespace {

using quorvel::error::Error;
using quorvel::host::tensor::HostTensor;
using quorvel::host::tensor::Shape;
using quorvel::testing::compile;
using quorvel::testing::desc;
using quorvel::testing::in_child;
using quorvel::testing::node;
using quorvel::testing::owned;
namespace ir = quorvel::ir;
namespace exec = quorvel::exec;

constexpr std::uint64_t MiB = 1024 * 1024;

using quorvel::testing::address_space;

// Caps the address space at what is in use plus `room`.
void cap_address_space(std::uint64_t room) {
  const rlim_t limit = static_cast<rlim_t>(address_space() + room);
  const rlimit r{limit, limit};
  ASSERT_EQ(setrlimit(RLIMIT_AS, &r), 0);
}

// Caps the address space at what is in use plus `room`, leaving the hard
// limit as it is, so that uncap() can lift the cap again.
void cap_softly(std::uint64_t room) {
  rlimit r{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &r), 0);
  r.rlim_cur = static_cast<rlim_t>(address_space() + room);
  ASSERT_EQ(setrlimit(RLIMIT_AS, &r), 0);
}

void uncap() {
  rlimit r{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &r), 0);
  r.rlim_cur = r.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_AS, &r), 0);
}

// The stack size of threads started from now on (ggml's OpenMP workers
// included); returns the one before. With stacks larger than the room the
// address space has left, no thread can start while other allocations can.
std::size_t thread_stacks(std::size_t bytes) {
  pthread_attr_t a;
  std::size_t before = 0;
  EXPECT_EQ(pthread_getattr_default_np(&a), 0);
  EXPECT_EQ(pthread_attr_getstacksize(&a, &before), 0);
  EXPECT_EQ(pthread_attr_setstacksize(&a, bytes), 0);
  EXPECT_EQ(pthread_setattr_default_np(&a), 0);
  pthread_attr_destroy(&a);
  return before;
}

// True when a thread can start now.
bool thread_starts() {
  try {
    std::thread([] {}).join();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// ONNX Runtime's side of the outputs, as the compute callback has it: the
// run asks for the buffers and writes into them.
class Buffers final : public exec::output::Sink {
 public:
  void* buffer(std::size_t index, const Shape& shape, ir::DType dtype) override {
    EXPECT_EQ(dtype, ir::DType::F32);
    grow(index);
    out[index] = HostTensor::f32(std::vector<float>(quorvel::host::tensor::numel_of(shape)), shape);
    return const_cast<float*>(out[index].get_if<float>()->data());
  }
  void write(std::size_t index, HostTensor&& tensor, ir::DType dtype) override {
    grow(index);
    out[index] = dtype == tensor.dtype() ? std::move(tensor) : tensor.cast(dtype);
  }
  std::vector<HostTensor> out;

 private:
  void grow(std::size_t index) {
    if (out.size() <= index) out.resize(index + 1);
  }
};

ir::Graph one_node(std::string_view op, std::vector<ir::ValueDesc> inputs, ir::DType out = ir::DType::F32) {
  ir::Graph g;
  std::vector<std::string_view> names;
  for (const auto& d : inputs) names.push_back(d.name);
  g.inputs = std::move(inputs);
  g.outputs = {desc("y", out)};
  g.nodes = {node(op, "n", names, {"y"})};
  return g;
}

HostTensor i64s(std::vector<std::int64_t> v) {
  const std::size_t n = v.size();
  return HostTensor::i64(std::move(v), {n});
}

HostTensor filled(const Shape& shape, float v) {
  return HostTensor::f32(std::vector<float>(quorvel::host::tensor::numel_of(shape), v), shape);
}

struct Case {
  const char* label;
  std::function<ir::Graph()> graph;
  std::function<std::vector<HostTensor>()> bad;   // asks for far more than the cap
  std::function<std::vector<HostTensor>()> good;  // then this must work
  std::function<void(const HostTensor&)> check;   // on the good output
  std::uint64_t room = 512 * MiB;                 // address space left to the run
  bool through_sink = false;                      // outputs into caller buffers
};

void expect_all(const HostTensor& t, float want) {
  const auto v = t.as_f32();
  ASSERT_GT(v.size(), 0u);
  for (std::size_t i = 0; i < v.size(); ++i)
    if (v[i] != want) {
      ADD_FAILURE() << "element " << i << " is " << v[i] << ", want " << want;
      return;
    }
}

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      // 20000 x 20000 floats: 1.6 GB, on the device (staged f32 inputs),
      // where the graph allocator fails.
      {"device broadcast Add", [] { return one_node("Add", {desc("a"), desc("b")}); },
       [] { return std::vector<HostTensor>{filled({20000, 1}, 1), filled({1, 20000}, 2)}; },
       [] { return std::vector<HostTensor>{filled({3, 1}, 1), filled({1, 4}, 2)}; },
       [](const HostTensor& y) {
         EXPECT_EQ(y.shape, (Shape{3, 4}));
         expect_all(y, 3);
       }},
      // The same on the host evaluator (integer inputs stay on the host).
      // 200000 x 200000: 160 GB, beyond what the device takes: the host.
      {"oversized broadcast Add", [] { return one_node("Add", {desc("a"), desc("b")}); },
       [] { return std::vector<HostTensor>{filled({200000, 1}, 1), filled({1, 200000}, 2)}; },
       [] { return std::vector<HostTensor>{filled({3, 1}, 1), filled({1, 4}, 2)}; },
       [](const HostTensor& y) {
         EXPECT_EQ(y.shape, (Shape{3, 4}));
         expect_all(y, 3);
       }},
      {"host broadcast Add",
       [] { return one_node("Add", {desc("a", ir::DType::I64), desc("b", ir::DType::I64)}, ir::DType::I64); },
       [] {
         return std::vector<HostTensor>{HostTensor::i64(std::vector<std::int64_t>(200000, 1), {200000, 1}),
                                        HostTensor::i64(std::vector<std::int64_t>(200000, 2), {1, 200000})};
       },
       [] {
         return std::vector<HostTensor>{HostTensor::i64({1, 1}, {2, 1}), HostTensor::i64({2, 2, 2}, {1, 3})};
       },
       [](const HostTensor& y) {
         EXPECT_EQ(y.shape, (Shape{2, 3}));
         EXPECT_EQ(y.as_i64().to_vector(), (std::vector<std::int64_t>(6, 3)));
       }},
      {"Expand to 2^36 elements", [] { return one_node("Expand", {desc("x"), desc("s", ir::DType::I64)}); },
       [] { return std::vector<HostTensor>{filled({1}, 5), i64s({std::int64_t{1} << 36})}; },
       [] { return std::vector<HostTensor>{filled({1}, 5), i64s({2, 3})}; },
       [](const HostTensor& y) {
         EXPECT_EQ(y.shape, (Shape{2, 3}));
         expect_all(y, 5);
       }},
      {"ConstantOfShape of 2^36 elements", [] { return one_node("ConstantOfShape", {desc("s", ir::DType::I64)}); },
       [] { return std::vector<HostTensor>{i64s({std::int64_t{1} << 18, std::int64_t{1} << 18})}; },
       [] { return std::vector<HostTensor>{i64s({4})}; },
       [](const HostTensor& y) {
         EXPECT_EQ(y.shape, (Shape{4}));
         EXPECT_EQ(y.as_f32().to_vector(), (std::vector<float>(4, 0.0f)));
       }},
      {"Range of 2^36 elements",
       [] {
         return one_node("Range", {desc("s", ir::DType::I64), desc("l", ir::DType::I64), desc("d", ir::DType::I64)},
                         ir::DType::I64);
       },
       [] { return std::vector<HostTensor>{i64s({0}), i64s({std::int64_t{1} << 36}), i64s({1})}; },
       [] { return std::vector<HostTensor>{i64s({0}), i64s({3}), i64s({1})}; },
       [](const HostTensor& y) { EXPECT_EQ(y.as_i64().to_vector(), (std::vector<std::int64_t>{0, 1, 2})); }},
      {"Pad to 2^34 elements", [] { return one_node("Pad", {desc("x"), desc("p", ir::DType::I64)}); },
       [] { return std::vector<HostTensor>{filled({2}, 1), i64s({0, std::int64_t{1} << 34})}; },
       [] { return std::vector<HostTensor>{filled({2}, 1), i64s({1, 1})}; },
       [](const HostTensor& y) { EXPECT_EQ(y.as_f32().to_vector(), (std::vector<float>{0, 1, 1, 0})); }},
      // A 256 MiB output under a 640 MiB cap: the graph buffer and ONNX
      // Runtime's buffer fit, a third copy would not.
      {"large output near the cap", [] { return one_node("Add", {desc("a"), desc("b")}); },
       [] { return std::vector<HostTensor>{filled({20000, 1}, 1), filled({1, 20000}, 2)}; },
       [] { return std::vector<HostTensor>{filled({8192, 1}, 1), filled({1, 8192}, 2)}; },
       [](const HostTensor& y) {
         EXPECT_EQ(y.shape, (Shape{8192, 8192}));
         expect_all(y, 3);
       },
       640 * MiB, true},
  };
  return all;
}

TEST(HostileRequests, FailWithAnErrorAndLeaveTheProgramUsable) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.label);
    const int rc = in_child([&] {
      std::shared_ptr<exec::program::Program> p = compile(c.graph());
      cap_address_space(c.room);
      const auto run = [&](std::vector<HostTensor> inputs) {
        if (!c.through_sink) return p->run(owned(std::move(inputs)));
        Buffers buffers;
        p->run(owned(std::move(inputs)), buffers);
        return std::move(buffers.out);
      };
      try {
        run(c.bad());
        ADD_FAILURE() << "the oversized request succeeded";
      } catch (const Error& e) {
        EXPECT_NE(e.text().find(" "), std::string::npos) << e.text();
        std::printf("%s: %s\n", c.label, e.text().c_str());
      }
      EXPECT_FALSE(p->backend->run_lock.poisoned());
      for (int i = 0; i < 2; ++i) {
        const std::vector<HostTensor> out = run(c.good());
        ASSERT_EQ(out.size(), 1u);
        c.check(out[0]);
      }
    });
    EXPECT_EQ(rc, 0) << "child exit code (100 + signal when it crashed)";
  }
}

TEST(HostileRequests, FailedAllocationNamesTheBytesAskedFor) {
  const int rc = in_child([] {
    std::shared_ptr<exec::program::Program> p =
        compile(one_node("Add", {desc("a", ir::DType::I64), desc("b", ir::DType::I64)}, ir::DType::I64));
    cap_address_space(512 * MiB);
    try {
      p->run(owned({HostTensor::i64(std::vector<std::int64_t>(200000, 1), {200000, 1}),
                    HostTensor::i64(std::vector<std::int64_t>(200000, 2), {1, 200000})}));
      ADD_FAILURE() << "the oversized request succeeded";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Error::Kind::Model);
      EXPECT_NE(e.text().find("out of memory: could not allocate 320000000000 bytes"), std::string::npos)
          << e.text();
    }
  });
  EXPECT_EQ(rc, 0);
}

// Resize makes sure its output can be had before it builds the per-axis
// tables of source positions (as long as the output axes): an output of
// 2^56 elements fails at once with the bytes it asked for, and one whose
// byte count does not fit in 64 bits is refused as too large. Float data
// reaches the device lowering first, integer data only the host evaluator.
TEST(HostileRequests, ResizeChecksItsOutputFirst) {
  struct Case {
    const char* label;
    const char* mode;
    ir::DType dtype;
    bool scales;  // the output size as scales, else as sizes
    std::vector<double> big;
    std::string want;
  };
  constexpr double k28 = 268435456.0, k31 = 2147483648.0;
  const std::string oom28 = "out of memory: could not allocate 288230376151711744 bytes";
  const std::vector<Case> cases = {
      {"nearest, sizes", "nearest", ir::DType::F32, false, {1, 1, k28, k28}, oom28},
      {"linear, sizes", "linear", ir::DType::F32, false, {1, 1, k28, k28}, oom28},
      {"nearest, scales", "nearest", ir::DType::F32, true, {1, 1, k28 / 2, k28 / 2}, oom28},
      {"i64 data", "nearest", ir::DType::I64, false, {1, 1, k28, k28},
       "out of memory: could not allocate 576460752303423488 bytes"},
      {"2^64 bytes", "nearest", ir::DType::F32, false, {1, 1, k31, k31}, "shape: Resize output too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const int rc = in_child([&] {
      const ir::DType param = c.scales ? ir::DType::F32 : ir::DType::I64;
      ir::Graph g;
      g.inputs = {desc("x", c.dtype), desc("p", param)};
      g.outputs = {desc("y", c.dtype)};
      ir::Node n = c.scales ? node("Resize", "rs", {"x", "", "p"}, {"y"})
                            : node("Resize", "rs", {"x", "", "", "p"}, {"y"});
      n.attrs["mode"] = ir::Attr::of_str(c.mode);
      g.nodes = {n};
      std::shared_ptr<exec::program::Program> p = compile(std::move(g));
      const HostTensor x = HostTensor::f32({1, 2, 3, 4}, {1, 1, 2, 2}).cast(c.dtype);
      const auto param_of = [&](std::vector<double> v) { return HostTensor::f64(std::move(v), {4}).cast(param); };
      cap_address_space(512 * MiB);
      try {
        p->run(owned({x, param_of(c.big)}));
        ADD_FAILURE() << "the oversized request succeeded";
      } catch (const Error& e) {
        EXPECT_NE(e.text().find(c.want), std::string::npos) << e.text();
      }
      const std::vector<double> small = c.scales ? std::vector<double>{1, 1, 1.5, 1.5} : std::vector<double>{1, 1, 3, 3};
      const std::vector<HostTensor> out = p->run(owned({x, param_of(small)}));
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].shape, (Shape{1, 1, 3, 3}));
      const std::vector<double> y = out[0].as_f64().to_vector();
      ASSERT_EQ(y.size(), 9u);
      EXPECT_EQ(y.front(), 1);
      EXPECT_EQ(y.back(), 4);
    });
    EXPECT_EQ(rc, 0) << "child exit code (100 + signal when it crashed)";
  }
}

std::vector<HostTensor> small_inputs() { return {filled({3, 1}, 1), filled({1, 4}, 2)}; }

void expect_small_sum(const std::vector<HostTensor>& out) {
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].shape, (Shape{3, 4}));
  expect_all(out[0], 3);
}

// The compute threads and their OpenMP teams start with the backend: calls
// start none, and go on when no thread can start any more.
TEST(HostileRequests, CallsStartNoThread) {
  const int rc = in_child([] {
    std::shared_ptr<exec::program::Program> p = compile(one_node("Add", {desc("a"), desc("b")}));
    thread_stacks(std::size_t{1} << 30);
    cap_softly(512 * MiB);
    ASSERT_FALSE(thread_starts());
    for (int i = 0; i < 3; ++i) expect_small_sum(p->run(owned(small_inputs())));
  });
  EXPECT_EQ(rc, 0) << "child exit code (100 + signal when it crashed)";
}

// Where a call has to start its compute thread (a forked child has none of
// its parent's) and cannot, that call fails with an error; the session goes
// on once threads can start again.
TEST(HostileRequests, AComputeThreadThatCannotStartFailsOnlyItsCall) {
  const int rc = in_child([] {
    std::shared_ptr<exec::program::Program> p = compile(one_node("Add", {desc("a"), desc("b")}));
    expect_small_sum(p->run(owned(small_inputs())));
    const int inner = in_child([&] {
      const std::size_t stacks = thread_stacks(std::size_t{1} << 30);
      cap_softly(512 * MiB);
      try {
        p->run(owned(small_inputs()));
        ADD_FAILURE() << "a call ran without a compute thread";
      } catch (const Error& e) {
        EXPECT_EQ(e.kind(), Error::Kind::Internal) << e.text();
        EXPECT_NE(e.text().find("could not start"), std::string::npos) << e.text();
        EXPECT_NE(e.text().find("Resource temporarily unavailable"), std::string::npos) << e.text();
      }
      EXPECT_FALSE(p->backend->run_lock.poisoned());
      uncap();
      thread_stacks(stacks);
      for (int i = 0; i < 2; ++i) expect_small_sum(p->run(owned(small_inputs())));
    });
    EXPECT_EQ(inner, 0) << "grandchild exit code (100 + signal when it crashed)";
  });
  EXPECT_EQ(rc, 0) << "child exit code (100 + signal when it crashed)";
}

// The context a call builds its graph in (about 14 MB) is memory like any
// other: a program's first call, short of it, fails with an error and the
// next one runs. A program keeps its last call's context for the next call,
// so one that has run needs no more memory for it.
// (The C library is told to map large blocks anew each time, from one heap
// for all threads, so that the context needs address space of its own.)
TEST(HostileRequests, ACallShortOfMemoryForItsGraphContextFails) {
  const int rc = in_child([] {
    ASSERT_EQ(mallopt(M_ARENA_MAX, 1), 1);
    ASSERT_EQ(mallopt(M_MMAP_THRESHOLD, 1 << 20), 1);
    std::shared_ptr<exec::program::Program> ran = compile(one_node("Add", {desc("a"), desc("b")}));
    expect_small_sum(ran->run(owned(small_inputs())));
    std::shared_ptr<exec::program::Program> p = compile(one_node("Add", {desc("a"), desc("b")}));
    cap_softly(4 * MiB);
    try {
      p->run(owned(small_inputs()));
      ADD_FAILURE() << "a first call ran within 4 MiB";
    } catch (const Error& e) {
      EXPECT_NE(e.text().find("out of memory"), std::string::npos) << e.text();
    }
    expect_small_sum(ran->run(owned(small_inputs())));
    uncap();
    for (int i = 0; i < 2; ++i) expect_small_sum(p->run(owned(small_inputs())));
  });
  EXPECT_EQ(rc, 0) << "child exit code (100 + signal when it crashed)";
}

// A call that fails after its graph got its memory (here reading a 512 MiB
// result back) hands that memory back: the next calls find the address
// space as it was before.
TEST(HostileRequests, AFailedCallHandsBackItsGraphMemory) {
  const int rc = in_child([] {
    std::shared_ptr<exec::program::Program> p = compile(one_node("Add", {desc("a"), desc("b")}));
    expect_small_sum(p->run(owned(small_inputs())));
    const std::uint64_t before = address_space();
    cap_softly(800 * MiB);
    try {
      p->run(owned({filled({11586, 1}, 1), filled({1, 11586}, 2)}));
      ADD_FAILURE() << "a 512 MiB result was computed and read back within 800 MiB";
    } catch (const Error& e) {
      EXPECT_NE(e.text().find("out of memory"), std::string::npos) << e.text();
    }
    const std::uint64_t after = address_space();
    std::printf("address space before the failed call %.0f MiB, after %.0f MiB\n", static_cast<double>(before) / MiB,
                static_cast<double>(after) / MiB);
    EXPECT_LT(after, before + 64 * MiB);
    for (int i = 0; i < 2; ++i) expect_small_sum(p->run(owned(small_inputs())));
  });
  EXPECT_EQ(rc, 0) << "child exit code (100 + signal when it crashed)";
}

// More threads than there are processors are refused with a warning and the
// processor count used: calls run (ggml would start every thread asked for,
// and stop the process when it cannot).
TEST(HostileRequests, ThreadCountsBeyondTheProcessorsAreBounded) {
  for (const std::int32_t threads : {std::int32_t{100000}, std::int32_t{2147483647}}) {
    SCOPED_TRACE(threads);
    const int rc = in_child([&] {
      exec::backend::Options o = quorvel::testing::cpu_options();
      o.threads = threads;
      quorvel::testing::Events ev;
      std::shared_ptr<exec::program::Program> p = compile(one_node("Add", {desc("a"), desc("b")}), o);
      const std::int32_t most = exec::backend::max_threads();
      EXPECT_EQ(p->backend->options.threads, most);
      EXPECT_EQ(ev.field("threads option above the processors available", "value"), std::to_string(threads));
      EXPECT_EQ(ev.field("threads option above the processors available", "using"), std::to_string(most));
      // Bounded in space as well, should thousands of threads be started.
      cap_softly(2048 * MiB);
      for (int i = 0; i < 2; ++i) expect_small_sum(p->run(owned(small_inputs())));
    });
    EXPECT_EQ(rc, 0) << "child exit code (100 + signal when it crashed)";
  }
}

// On the scheduler's path (here a CPU program with profiling on), a graph
// whose buffer cannot be had fails its call: the 537 MB result's buffer from
// the caller fits under the cap, the graph's own buffer for it does not.
// The next calls on the program answer.
TEST(HostileRequests, ASchedulerGraphThatCannotBeAllocatedFailsTheCall) {
  const int rc = in_child([] {
    exec::backend::Options o = quorvel::testing::cpu_options();
    o.profile = true;
    std::shared_ptr<exec::program::Program> p = compile(one_node("Add", {desc("a"), desc("b")}), o);
    ASSERT_EQ(p->galloc, nullptr);
    const auto run = [&](std::vector<HostTensor> inputs) {
      Buffers buffers;
      p->run(owned(std::move(inputs)), buffers);
      return std::move(buffers.out);
    };
    expect_small_sum(run(small_inputs()));
    cap_softly(800 * MiB);
    try {
      run({filled({11586, 1}, 1), filled({1, 11586}, 2)});
      ADD_FAILURE() << "two 537 MB buffers were had within 800 MiB";
    } catch (const Error& e) {
      EXPECT_EQ(e.text().rfind("ggml: scheduler could not allocate a graph of ", 0), 0u) << e.text();
    }
    EXPECT_FALSE(p->backend->run_lock.poisoned());
    for (int i = 0; i < 2; ++i) expect_small_sum(run(small_inputs()));
  });
  EXPECT_EQ(rc, 0) << "child exit code (100 + signal when it crashed)";
}

// x + c1 + c2 + ... with a constant of its own for every Add: 17000 nodes
// and as many leafs, beyond the 32768 tensors of the scheduler the backend
// starts with, which is made anew for 65536 (its context alone takes
// about 1.3 GB of address space, its other tables about 70 MB more).
ir::Graph add_chain(std::size_t n) {
  ir::Graph g;
  g.inputs = {desc("x")};
  g.outputs = {desc("y")};
  std::string prev = "x";
  for (std::size_t i = 0; i < n; ++i) {
    const std::string c = "c" + std::to_string(i), out = i + 1 == n ? "y" : "s" + std::to_string(i);
    g.initializers[c] = quorvel::testing::constant(filled({4}, 1));
    g.nodes.push_back(node("Add", "add" + std::to_string(i), {prev, c}, {out}));
    prev = out;
  }
  return g;
}

// Whatever address space is left when the scheduler is made anew larger,
// the call either runs or fails with the out-of-memory error (ggml takes
// the scheduler's tables and its first graph's context unchecked, and
// stopped the process when one could not be had); with the cap lifted the
// next call on the program answers.
TEST(HostileRequests, ASchedulerMadeAnewLargerFailsShortOfMemory) {
  constexpr std::size_t N = 17000;
  const int rc = in_child([] {
    exec::backend::Options o = quorvel::testing::cpu_options();
    o.profile = true;
    // The scheduler's context for copies between backends at 65536 tensors.
    const std::uint64_t context = std::uint64_t{65536} * 30 * 2 * sizeof(ggml_tensor);
    int failed = 0, ran = 0;
    for (std::uint64_t extra = 0; extra <= 160 * MiB; extra += 16 * MiB) {
      SCOPED_TRACE(extra / MiB);
      std::shared_ptr<exec::program::Program> p = compile(add_chain(N), o);
      ASSERT_EQ(p->backend->scheduler_size(), exec::backend::SCHED_INITIAL_SIZE);
      cap_softly(context + extra);
      try {
        const std::vector<HostTensor> out = p->run(owned({filled({4}, 0.5f)}));
        ASSERT_EQ(out.size(), 1u);
        expect_all(out[0], 0.5f + N);
        ran += 1;
      } catch (const Error& e) {
        EXPECT_NE(e.text().find("out of memory"), std::string::npos) << e.text();
        failed += 1;
      }
      uncap();
      const std::vector<HostTensor> out = p->run(owned({filled({4}, 0.5f)}));
      ASSERT_EQ(out.size(), 1u);
      expect_all(out[0], 0.5f + N);
      EXPECT_EQ(p->backend->scheduler_size(), std::size_t{65536});
    }
    std::printf("calls under the cap: %d failed, %d ran\n", failed, ran);
    EXPECT_GT(failed, 0);
    EXPECT_GT(ran, 0);
  });
  EXPECT_EQ(rc, 0) << "child exit code (100 + signal when it crashed)";
}

TEST(HostileRequests, EmptyTensorsThroughClaimedNodes) {
  // Staged f32 inputs, so the device lowering sees them first.
  struct Empty {
    const char* label;
    std::function<ir::Graph()> graph;
    std::vector<HostTensor> inputs;
    Shape want;
  };
  const std::vector<Empty> cases = {
      {"InstanceNormalization, empty spatial extent",
       [] { return one_node("InstanceNormalization", {desc("x"), desc("s"), desc("b")}); },
       {HostTensor::f32({}, {1, 2, 0}), filled({2}, 1), filled({2}, 0)}, {1, 2, 0}},
      {"Resize, empty axis",
       [] {
         ir::Graph g = one_node("Resize", {desc("x"), desc("r"), desc("s")});
         return g;
       },
       {HostTensor::f32({}, {1, 1, 0, 2}), HostTensor::f32({}, {0}), HostTensor::f32({1, 1, 2, 2}, {4})}, {1, 1, 0, 4}},
  };
  for (const Empty& c : cases) {
    SCOPED_TRACE(c.label);
    const int rc = in_child([&] {
      std::shared_ptr<exec::program::Program> p = compile(c.graph());
      const std::vector<HostTensor> out = p->run(owned(c.inputs));
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].shape, c.want);
    });
    EXPECT_EQ(rc, 0);
  }
}

}  // namespace
