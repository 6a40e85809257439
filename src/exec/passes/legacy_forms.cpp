#include "exec/passes/legacy_forms.h"

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "host/tensor.h"

namespace quorvel::exec::passes::legacy_forms {

namespace {

using host::tensor::HostTensor;

bool onnx_domain(std::string_view domain) { return domain.empty() || domain == "ai.onnx"; }

// A name for a value the rewrite adds: the node's first output (or its own
// name) with a suffix.
std::string derived(const ir::Node& node, std::string_view suffix) {
  const std::string base = node.outputs.empty() || node.outputs[0].empty() ? node.name : node.outputs[0];
  return base + "__" + std::string(suffix);
}

ir::Node constant(const ir::Node& node, std::string_view suffix, HostTensor value) {
  const std::string out = derived(node, suffix);
  ir::Node c = ir::Node::make("Constant", node.name + "__" + std::string(suffix), {}, {out});
  c.domain = node.domain;
  c.attrs.insert_or_assign("value", ir::Attr::of_tensor(std::make_shared<const HostTensor>(std::move(value))));
  return c;
}

HostTensor ints_tensor(std::vector<std::int64_t> v) {
  const std::size_t n = v.size();
  return HostTensor::i64(std::move(v), {n});
}

// Moves integer-list attributes into inputs: `params` pairs an attribute with
// its input position. Absent attributes leave their inputs absent; an
// attribute in `required` that is missing refuses the form.
std::optional<std::vector<ir::Node>> attrs_to_inputs(const ir::Node& node,
                                                     std::initializer_list<std::pair<std::string_view, std::size_t>> params,
                                                     std::initializer_list<std::string_view> required) {
  std::vector<ir::Node> out;
  ir::Node rewritten = node;
  for (const auto& [attr, pos] : params) {
    rewritten.attrs.erase(std::string(attr));
    const auto values = node.attr_ints(attr);
    if (!values) {
      for (std::string_view r : required)
        if (r == attr) return std::nullopt;
      continue;
    }
    ir::Node c = constant(node, attr, ints_tensor(*values));
    if (rewritten.inputs.size() <= pos) rewritten.inputs.resize(pos + 1);
    rewritten.inputs[pos] = c.outputs[0];
    out.push_back(std::move(c));
  }
  out.push_back(std::move(rewritten));
  return out;
}

// Softmax before opset 13 normalises over all axes from `axis` on (default
// 1) of the input seen as a matrix: Shape, Flatten, Softmax over the last
// axis, Reshape back.
std::vector<ir::Node> softmax_v1(const ir::Node& node) {
  const std::string x = node.inputs.empty() ? std::string() : node.inputs[0];
  const std::string y = node.outputs.empty() ? std::string() : node.outputs[0];
  const std::string base = y.empty() ? node.name : y;
  const std::string shape = base + "__softmax_shape", flat = base + "__softmax_flat", soft = base + "__softmax_2d";
  const std::int64_t axis = node.attr_i("axis", 1);

  std::vector<ir::Node> out;
  ir::Node s = ir::Node::make("Shape", node.name + "__shape", {x}, {shape});
  s.domain = node.domain;
  out.push_back(std::move(s));
  ir::Node f = ir::Node::make("Flatten", node.name + "__flatten", {x}, {flat});
  f.domain = node.domain;
  f.attrs.insert_or_assign("axis", ir::Attr::of_int(axis));
  out.push_back(std::move(f));
  ir::Node m = ir::Node::make("Softmax", node.name, {flat}, {soft});
  m.domain = node.domain;
  m.attrs.insert_or_assign("axis", ir::Attr::of_int(-1));
  out.push_back(std::move(m));
  ir::Node r = ir::Node::make("Reshape", node.name + "__reshape", {soft, shape}, {y});
  r.domain = node.domain;
  out.push_back(std::move(r));
  return out;
}

// Pad before opset 11: pads ("paddings" in opset 1) and the constant value
// as attributes.
std::optional<std::vector<ir::Node>> pad_v2(const ir::Node& node) {
  auto pads = node.attr_ints("pads");
  if (!pads) pads = node.attr_ints("paddings");
  if (!pads || node.inputs.empty()) return std::nullopt;
  ir::Node p = node;
  p.attrs.erase("pads");
  p.attrs.erase("paddings");
  p.attrs.erase("value");
  std::vector<ir::Node> out;
  out.push_back(constant(node, "pads", ints_tensor(*pads)));
  out.push_back(constant(node, "value", HostTensor::scalar_f32(node.attr_f("value", 0.0f))));
  p.inputs = {node.inputs[0], out[0].outputs[0], out[1].outputs[0]};
  out.push_back(std::move(p));
  return out;
}

// A Constant's value given as one of the typed attributes.
std::optional<std::vector<ir::Node>> constant_value(const ir::Node& node) {
  if (node.attr("value") != nullptr) {
    if (node.attr("value")->kind() != ir::Attr::Tensor) return std::nullopt;
    return std::vector<ir::Node>{node};
  }
  std::optional<HostTensor> value;
  if (const ir::Attr* a = node.attr("value_float"); a && a->kind() == ir::Attr::Float) {
    value = HostTensor::scalar_f32(std::get<float>(a->value));
  } else if (const ir::Attr* a = node.attr("value_floats"); a && a->kind() == ir::Attr::Floats) {
    const auto& v = std::get<std::vector<float>>(a->value);
    value = HostTensor::f32(v, {v.size()});
  } else if (const ir::Attr* a = node.attr("value_int"); a && a->kind() == ir::Attr::Int) {
    value = HostTensor::const_i64(std::get<std::int64_t>(a->value));
  } else if (const ir::Attr* a = node.attr("value_ints"); a && a->kind() == ir::Attr::Ints) {
    value = ints_tensor(std::get<std::vector<std::int64_t>>(a->value));
  }
  if (!value) return std::nullopt;  // strings, sparse tensors, or no value at all
  ir::Node c = ir::Node::make("Constant", node.name, {}, {});
  c.domain = node.domain;
  c.outputs = node.outputs;
  c.attrs.insert_or_assign("value", ir::Attr::of_tensor(std::make_shared<const HostTensor>(std::move(*value))));
  return std::vector<ir::Node>{std::move(c)};
}

// Element-wise operators whose opset-1 to opset-6 forms broadcast B into A
// from the dimension `axis` on, which numpy-style broadcasting does not do.
constexpr std::array<std::string_view, 10> kLegacyBroadcast = {"Add",     "Sub",  "Mul",  "Div",  "Pow",
                                                               "Greater", "Less", "Equal", "And", "Or"};

}  // namespace

std::optional<std::vector<ir::Node>> normalise(const ir::Node& node, int since) {
  if (!onnx_domain(node.domain)) return std::vector<ir::Node>{node};
  const std::string_view op = node.op_type;
  if (op == "Softmax" && since < 13) return softmax_v1(node);
  if (op == "Pad" && since < 11) return pad_v2(node);
  if (op == "Slice" && since < 10) return attrs_to_inputs(node, {{"starts", 1}, {"ends", 2}, {"axes", 3}}, {"starts", "ends"});
  if (op == "TopK" && since < 10) {
    const std::int64_t k = node.attr_i("k", -1);
    if (k < 0 || node.inputs.empty()) return std::nullopt;
    std::vector<ir::Node> out;
    out.push_back(constant(node, "k", ints_tensor({k})));
    ir::Node t = node;
    t.attrs.erase("k");
    t.inputs = {node.inputs[0], out[0].outputs[0]};
    out.push_back(std::move(t));
    return out;
  }
  if (op == "Split" && since < 13) {
    if (node.inputs.size() > 1 && !node.inputs[1].empty()) return std::vector<ir::Node>{node};
    return attrs_to_inputs(node, {{"split", 1}}, {});
  }
  if (op == "Reshape" && since < 5) return attrs_to_inputs(node, {{"shape", 1}}, {"shape"});
  if (op == "Concat" && since < 4 && node.attr("axis") == nullptr) {
    ir::Node c = node;
    c.attrs.insert_or_assign("axis", ir::Attr::of_int(1));
    return std::vector<ir::Node>{std::move(c)};
  }
  // Resize of opset 10 takes the scales as input 1 and has its own
  // coordinate rules.
  if (op == "Resize" && since < 11) return std::nullopt;
  if (since < 7 && node.attr("axis") != nullptr && node.attr_i("broadcast", 0) != 0)
    for (std::string_view b : kLegacyBroadcast)
      if (op == b) return std::nullopt;
  if (op == "Constant") return constant_value(node);
  return std::vector<ir::Node>{node};
}

}  // namespace quorvel::exec::passes::legacy_forms
