// Older operator forms rewritten to the forms the host evaluator implements:
// each rewrite is run through the evaluator and must compute what the old
// form defines; forms without a rewrite are refused.
#include "exec/passes/legacy_forms.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/eval.h"

namespace quorvel::exec::passes::legacy_forms {
namespace {

using host::tensor::HostTensor;
using host::tensor::Shape;

HostTensor f32(std::vector<float> v, Shape s) { return HostTensor::f32(std::move(v), std::move(s)); }

// The node is always named n. Attributes are set in list order, and a repeated key keeps its last
// value.
ir::Node node_of(std::string_view op, std::vector<std::string_view> ins, std::vector<std::string_view> outs,
                 std::vector<std::pair<std::string, ir::Attr>> attrs = {}) {
  ir::Node n = ir::Node::make(op, "n", ins, outs);
  for (auto& [k, v] : attrs) n.attrs.insert_or_assign(k, v);
  return n;
}

// Evaluates the nodes in order on the named values and returns them all.
std::map<std::string, HostTensor> run(const std::vector<ir::Node>& nodes, std::map<std::string, HostTensor> values) {
  // An unbound input name makes values.at throw. The inputs come back along with every output, so
  // expected names may be any of them.
  for (const ir::Node& n : nodes) {
    std::vector<const HostTensor*> ins;
    // An empty name stands for an absent optional input and is passed as nullptr.
    for (const std::string& name : n.inputs) ins.push_back(name.empty() ? nullptr : &values.at(name));
    host::eval::Outputs outs = host::eval::eval(n, ins);
    // Outputs beyond those the node names, and outputs whose name is empty, are dropped.
    for (std::size_t k = 0; k < outs.size() && k < n.outputs.size(); ++k)
      if (!n.outputs[k].empty()) values.insert_or_assign(n.outputs[k], std::move(outs[k]));
  }
  return values;
}

// normalise takes a node and the opset version it was written for, and returns the nodes that
// replace it. Every replacement must carry only attributes the evaluator supports, and running the
// replacements must give exactly the expected dtype, shape and values.
TEST(LegacyForms, RewritesComputeTheOldForms) {
  using A = ir::Attr;
  struct Case {
    const char* label;
    ir::Node node;
    int since;
    std::map<std::string, HostTensor> inputs;
    std::map<std::string, HostTensor> want;
  };
  // Pad 2 with pads {0, 1, 0, 2} on [1, 2] adds one element before and two after the second axis,
  // giving [1, 5] filled with 9.5. Softmax 11 with axis 0 flattens [2, 2] into one row of four, so
  // each zero gets 0.25 where a softmax along axis 0 would give 0.5.
  const std::vector<Case> cases{
      {"Pad 2: pads and value attributes",
       node_of("Pad", {"x"}, {"y"}, {{"pads", A::of_ints({0, 1, 0, 2})}, {"value", A::of_float(9.5f)}}), 2,
       {{"x", f32({1, 2}, {1, 2})}}, {{"y", f32({9.5f, 1, 2, 9.5f, 9.5f}, {1, 5})}}},
      {"Pad 1: paddings, edge mode",
       node_of("Pad", {"x"}, {"y"}, {{"paddings", A::of_ints({1, 0})}, {"mode", A::of_str("edge")}}), 1,
       {{"x", f32({1, 2}, {2})}}, {{"y", f32({1, 1, 2}, {3})}}},
      {"Slice 1 with axes",
       node_of("Slice", {"x"}, {"y"},
               {{"starts", A::of_ints({1})}, {"ends", A::of_ints({3})}, {"axes", A::of_ints({1})}}),
       1, {{"x", f32({0, 1, 2, 3, 4, 5, 6, 7}, {2, 4})}}, {{"y", f32({1, 2, 5, 6}, {2, 2})}}},
      {"Slice 1 without axes", node_of("Slice", {"x"}, {"y"}, {{"starts", A::of_ints({1})}, {"ends", A::of_ints({-1})}}),
       1, {{"x", f32({0, 1, 2, 3}, {4})}}, {{"y", f32({1, 2}, {2})}}},
      {"TopK 1: k attribute", node_of("TopK", {"x"}, {"v", "i"}, {{"k", A::of_int(2)}}), 1,
       {{"x", f32({3, 9, 1, 7}, {4})}}, {{"v", f32({9, 7}, {2})}, {"i", HostTensor::i64({1, 3}, {2})}}},
      {"Split 2: split attribute", node_of("Split", {"x"}, {"a", "b"}, {{"split", A::of_ints({1, 3})}}), 2,
       {{"x", f32({0, 1, 2, 3}, {4})}}, {{"a", f32({0}, {1})}, {"b", f32({1, 2, 3}, {3})}}},
      {"Split 11 without sizes stays even", node_of("Split", {"x"}, {"a", "b"}), 11, {{"x", f32({0, 1, 2, 3}, {4})}},
       {{"a", f32({0, 1}, {2})}, {"b", f32({2, 3}, {2})}}},
      {"Reshape 1: shape attribute", node_of("Reshape", {"x"}, {"y"}, {{"shape", A::of_ints({2, -1})}}), 1,
       {{"x", f32({0, 1, 2, 3}, {4})}}, {{"y", f32({0, 1, 2, 3}, {2, 2})}}},
      {"Concat 1: axis defaults to 1", node_of("Concat", {"a", "b"}, {"y"}), 1,
       {{"a", f32({1, 2}, {1, 2})}, {"b", f32({3}, {1, 1})}}, {{"y", f32({1, 2, 3}, {1, 3})}}},
      {"Softmax 11 over the flattened axes", node_of("Softmax", {"x"}, {"y"}, {{"axis", A::of_int(0)}}), 11,
       {{"x", f32({0, 0, 0, 0}, {2, 2})}}, {{"y", f32({0.25f, 0.25f, 0.25f, 0.25f}, {2, 2})}}},
      {"Constant value_ints", node_of("Constant", {}, {"c"}, {{"value_ints", A::of_ints({4, 5})}}), 13, {},
       {{"c", HostTensor::i64({4, 5}, {2})}}},
      {"Constant value_float", node_of("Constant", {}, {"c"}, {{"value_float", A::of_float(0.5f)}}), 13, {},
       {{"c", f32({0.5f}, {})}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto forms = normalise(c.node, c.since);
    ASSERT_TRUE(forms.has_value());
    for (const ir::Node& n : *forms) EXPECT_TRUE(host::eval::attrs_supported(n)) << n.text();
    const auto got = run(*forms, c.inputs);
    for (const auto& [name, want] : c.want) {
      ASSERT_TRUE(got.count(name)) << name;
      const HostTensor& g = got.at(name);
      EXPECT_EQ(g.dtype(), want.dtype()) << name;
      EXPECT_EQ(g.shape, want.shape) << name;
      // Compared exactly, with no tolerance; every expected value here, such as 0.25 and 9.5, is
      // exact in f32.
      EXPECT_EQ(g.as_f64().to_vector(), want.as_f64().to_vector()) << name;
    }
  }
}

// Nodes already in a current form, or in another domain, come back as one node with the same
// inputs and the same number of attributes. This includes Add 6 with broadcast but no axis,
// whereas the same Add with an axis is refused below. A Pad carrying a pads attribute at version 1
// is left alone once its domain is another.
TEST(LegacyForms, CurrentFormsAndOtherDomainsPassUnchanged) {
  const std::vector<std::pair<ir::Node, int>> cases{
      {node_of("Pad", {"x", "p"}, {"y"}), 11},
      {node_of("Slice", {"x", "s", "e"}, {"y"}), 10},
      {node_of("Softmax", {"x"}, {"y"}), 13},
      {node_of("Add", {"a", "b"}, {"y"}, {{"broadcast", ir::Attr::of_int(1)}}), 6},
      [] {
        ir::Node n = node_of("Pad", {"x"}, {"y"}, {{"pads", ir::Attr::of_ints({1, 1})}});
        n.domain = "com.example";
        return std::pair<ir::Node, int>{n, 1};
      }(),
  };
  for (const auto& [node, since] : cases) {
    SCOPED_TRACE(node.text() + " since " + std::to_string(since));
    const auto forms = normalise(node, since);
    ASSERT_TRUE(forms.has_value());
    ASSERT_EQ(forms->size(), 1u);
    EXPECT_EQ((*forms)[0].inputs, node.inputs);
    EXPECT_EQ((*forms)[0].attrs.size(), node.attrs.size());
  }
}

// A refused form gives nullopt. Pad 2 without pads, Slice 1 with starts but no ends, and TopK 1
// without k each lack an attribute their old form carries. Resize 10, Add with both broadcast and
// axis, and a value_string Constant are refused as well.
TEST(LegacyForms, FormsWithoutARewriteAreRefused) {
  using A = ir::Attr;
  const std::vector<std::pair<ir::Node, int>> cases{
      {node_of("Resize", {"x", "scales"}, {"y"}), 10},
      {node_of("Add", {"a", "b"}, {"y"}, {{"broadcast", A::of_int(1)}, {"axis", A::of_int(1)}}), 6},
      {node_of("Pad", {"x"}, {"y"}), 2},
      {node_of("Slice", {"x"}, {"y"}, {{"starts", A::of_ints({0})}}), 1},
      {node_of("TopK", {"x"}, {"v", "i"}), 1},
      {node_of("Constant", {}, {"c"}, {{"value_string", A::of_str("text")}}), 13},
  };
  for (const auto& [node, since] : cases) {
    SCOPED_TRACE(node.text() + " since " + std::to_string(since));
    EXPECT_FALSE(normalise(node, since).has_value());
  }
}

}  // namespace
}  // namespace quorvel::exec::passes::legacy_forms
