// Small graphs for the pass tests: a builder, and the whole graph evaluated
// node by node on the host evaluator.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/eval.h"
#include "host/tensor.h"
#include "ir.h"

namespace quorvel::testing::graphs {

using host::tensor::HostTensor;
using Shape = std::vector<std::size_t>;
using Feeds = std::map<std::string, HostTensor>;

struct Builder {
  ir::Graph g;

  // An input without shape information: its rank is unknown.
  Builder& input(std::string name) {
    ir::ValueDesc d;
    d.name = std::move(name);
    g.inputs.push_back(std::move(d));
    return *this;
  }
  // An input of a declared shape ({} for a scalar).
  Builder& input(std::string name, std::vector<std::optional<std::int64_t>> dims) {
    input(std::move(name));
    g.inputs.back().dims = std::move(dims);
    g.inputs.back().rank_known = true;
    return *this;
  }
  Builder& output(std::string name) {
    ir::ValueDesc d;
    d.name = std::move(name);
    g.outputs.push_back(std::move(d));
    return *this;
  }
  Builder& constant(const std::string& name, HostTensor t) {
    g.initializers.insert_or_assign(name, std::make_shared<const HostTensor>(std::move(t)));
    return *this;
  }
  Builder& scalar(const std::string& name, float v, Shape shape = {}) {
    return constant(name, HostTensor::f32(std::vector<float>(host::tensor::numel_of(shape), v), shape));
  }
  ir::Node& node(std::string_view op, std::string_view name, std::vector<std::string_view> in,
                 std::vector<std::string_view> out) {
    g.nodes.push_back(ir::Node::make(op, name, in, out));
    return g.nodes.back();
  }
};

inline std::vector<std::string> ops(const ir::Graph& g) {
  std::vector<std::string> out;
  for (const ir::Node& n : g.nodes) out.push_back(n.op_type);
  return out;
}

inline const ir::Node* find_op(const ir::Graph& g, std::string_view op) {
  for (const ir::Node& n : g.nodes)
    if (n.op_type == op) return &n;
  return nullptr;
}

// The graph outputs, evaluated node by node on the host from `feeds` and
// the initializers.
inline std::vector<HostTensor> evaluate(const ir::Graph& g, const Feeds& feeds) {
  std::map<std::string, HostTensor> env(feeds.begin(), feeds.end());
  for (const auto& [name, t] : g.initializers) env.insert_or_assign(name, *t);
  for (const ir::Node& n : g.nodes) {
    std::vector<const HostTensor*> ins;
    for (const std::string& i : n.inputs) {
      if (i.empty()) {
        ins.push_back(nullptr);
        continue;
      }
      const auto it = env.find(i);
      if (it == env.end()) throw std::runtime_error("unbound value " + i + " read by " + n.text());
      ins.push_back(&it->second);
    }
    host::eval::Outputs outs = host::eval::eval(n, ins);
    for (std::size_t k = 0; k < outs.size() && k < n.outputs.size(); ++k)
      if (!n.outputs[k].empty()) env.insert_or_assign(n.outputs[k], std::move(outs[k]));
  }
  std::vector<HostTensor> out;
  for (const ir::ValueDesc& d : g.outputs) out.push_back(env.at(d.name));
  return out;
}

// Every output of `after` equals the matching output of `before` within
// `tol` (NaN matches NaN), shapes included.
inline void expect_same_values(const ir::Graph& before, const ir::Graph& after, const Feeds& feeds,
                               double tol = 1e-5) {

  const auto want = evaluate(before, feeds);
  const auto got = evaluate(after, feeds);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t k = 0; k < got.size(); ++k) {
    EXPECT_EQ(got[k].shape, want[k].shape) << "output " << k;
    const auto a = got[k].as_f64(), b = want[k].as_f64();
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (std::isnan(b[i])) {
        EXPECT_TRUE(std::isnan(a[i])) << "output " << k << " element " << i;
      } else {
        EXPECT_NEAR(a[i], b[i], tol * std::max(1.0, std::fabs(b[i]))) << "output " << k << " element " << i;
      }
    }
  }
}

// As `expect_same_values`, for a graph that a pass was to rewrite: fails
// when `after` has the same nodes as `before`, which would only be compared
// with itself.
inline void expect_rewritten_same_values(const ir::Graph& before, const ir::Graph& after, const Feeds& feeds,
                                         double tol = 1e-5) {
  ASSERT_NE(ops(before), ops(after)) << "nothing was rewritten";
  expect_same_values(before, after, feeds, tol);
}

// Deterministic values in [-2, 2).
inline HostTensor wave(const Shape& shape, float phase = 0.0f) {
  std::vector<float> v(host::tensor::numel_of(shape));
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = 2.0f * std::sin(0.7f * static_cast<float>(i) + phase);
  return HostTensor::f32(std::move(v), shape);
}

}  // namespace quorvel::testing::graphs
