// Device-versus-host tables of the shape and extra emitters: one-node
// programs whose every output is a graph output, run with the device
// lowering and compared with the host evaluator, with the run's statistics.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <ggml-backend.h>

#include <fmt/format.h>

#include "child.h"
#include "exec/device_compare.h"
#include "exec/run_support.h"

namespace quorvel::testing {

struct OpCase {
  std::string label;
  ir::Node node;
  std::vector<Named> inputs;  // graph inputs (f32 data)
  std::vector<Named> consts;  // initializers (parameters)
  double tol = 0.0;           // allowed |device - host| relative to max(1, |host|)
};

inline ir::Node op_node(std::string_view op, std::vector<std::string> in, std::vector<std::string> out = {"y"}) {
  std::vector<std::string_view> i(in.begin(), in.end());
  std::vector<std::string_view> o(out.begin(), out.end());
  return ir::Node::make(op, "n", i, o);
}

// A case over data inputs x0, x1, ... of the given shapes (values in
// [-2, 2)), then constant parameters p1, p2, ... appended as node inputs;
// an empty parameter leaves its slot absent.
inline OpCase op_case(std::string_view op, std::vector<Shape> data, std::vector<std::optional<HostTensor>> params = {},
                      std::vector<std::string> outputs = {"y"}) {
  OpCase c;
  std::vector<std::string> names;
  c.label = std::string(op);
  for (std::size_t i = 0; i < data.size(); ++i) {
    names.push_back(fmt::format("x{}", i));
    c.inputs.push_back({names.back(), uniform(data[i], -2.0f, 2.0f, 31 * i + data[i].size() + 7)});
    c.label += " " + host::tensor::shape_text(data[i]);
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (!params[i]) {
      names.push_back("");
      continue;
    }
    names.push_back(fmt::format("p{}", i + 1));
    c.label += " " + params[i]->brief();
    c.consts.push_back({names.back(), *params[i]});
  }
  c.node = op_node(op, names, std::move(outputs));
  return c;
}

inline OpCase attr(OpCase c, const std::string& name, ir::Attr a) {
  c.label += " " + name;
  c.node.attrs[name] = std::move(a);
  return c;
}

inline OpCase tol(OpCase c, double t) {
  c.tol = t;
  return c;
}

inline HostTensor ints(std::vector<std::int64_t> v) {
  const std::size_t n = v.size();
  return HostTensor::i64(std::move(v), {n});
}

// Runs the case's node with every output a graph output; the device must
// take it (one device node, no fallback) and agree with the host.
inline void expect_on_device(const OpCase& c, const exec::backend::Options& o = device_options()) {
  SCOPED_TRACE(c.label);
  std::vector<const HostTensor*> ptrs;
  for (const auto& name : c.node.inputs) {
    const HostTensor* p = nullptr;
    for (const auto& v : c.inputs)
      if (v.name == name) p = &v.value;
    for (const auto& v : c.consts)
      if (v.name == name) p = &v.value;
    ptrs.push_back(p);
  }
  const auto want = host::eval::eval(c.node, ptrs);

  ir::Graph g = one_node_graph(c.node, c.inputs, c.consts);
  g.outputs.clear();
  for (const auto& out : c.node.outputs) g.outputs.push_back(desc(out));
  RunResult got;
  Events ev;
  try {
    const auto program = exec::program::Program::compile("test", std::move(g), exec::backend::Backend::make(o));
    std::vector<exec::input::InputRef> refs;
    for (const auto& in : c.inputs) refs.push_back(exec::input::InputRef::owned(in.value));
    got = run_with_stats(*program, std::move(refs));
  } catch (const error::Error& e) {
    FAIL() << e.text();
  }
  for (const auto* rec : ev.with("device emitter declined, using host"))
    ADD_FAILURE() << "declined: " << (rec->field("msg") ? rec->field("msg")->value : "");
  EXPECT_EQ(got.stats.device_ops, 1u);
  EXPECT_EQ(got.stats.fallbacks, 0u);
  ASSERT_EQ(got.out.size(), want.size());
  for (std::size_t k = 0; k < want.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_LE(max_abs_diff(got.out[k], want[k]), c.tol * std::max(1.0, max_abs(want[k])));
  }
}

// Runs `cases` in a child with the software Vulkan device visible and
// chosen as the device: each must stay on the device and agree with the host
// (to `tol` at least). Returns the child's exit code, CHILD_SKIP when the
// machine lists no Vulkan device.
inline int expect_on_vulkan(const std::function<std::vector<OpCase>()>& cases, double tol) {
  return in_child([&]() -> int {
    if (!show_vulkan_devices()) return CHILD_SKIP;
    exec::backend::Options o = device_options();
    o.apply("device", "gpu");
    for (OpCase c : cases()) {
      c.tol = std::max(c.tol, tol);
      expect_on_device(c, o);
    }
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
}

}  // namespace quorvel::testing
