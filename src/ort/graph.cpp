/*
 * Converts an ONNX Runtime graph, read through the C API, into the program's own graph. Inputs and
 * outputs become value descriptions, constant initializers become host tensors, and each node
 * keeps its name, type, domain, attributes and value names. import starts at depth 0. import_node
 * and import_at call each other for nested graphs, with MAX_NESTING bounding the recursion.
 * Initializer bytes are first located and size-checked one by one through the API, then turned
 * into host tensors in parallel. Nodes of the default domain go through the legacy-form
 * normaliser, which returns one or more replacement nodes or none, and none rejects the node's
 * opset.
 */
#include "ort/graph.h"

#include <cstring>
#include <memory>
#include <unordered_set>
#include <utility>

#include <fmt/ranges.h>

#include "error.h"
#include "exec/passes/legacy_forms.h"
#include "logging.h"
#include "ort/api.h"
#include "parallel.h"

namespace quorvel::ort::graph {

using error::Error;
using host::tensor::HostTensor;

namespace {

constexpr const char* kTarget = "quorvel::ort::graph";

// ONNX Runtime's value-kind code of a sequence.
constexpr int kSequence = 2;

// Names only, for the summary logged at the end of import_at.
std::vector<std::string> value_names(const std::vector<ir::ValueDesc>& values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const ir::ValueDesc& v : values) out.push_back(v.name);
  return out;
}

// Releases a type-and-shape information on every path.
struct TypeShape {
  // Owned by this wrapper; null means there is nothing to release.
  OrtTensorTypeAndShapeInfo* info = nullptr;
  TypeShape() = default;
  TypeShape(const TypeShape&) = delete;
  TypeShape& operator=(const TypeShape&) = delete;
  ~TypeShape() {
    if (info == nullptr) return;
    // A failed release, including tables not yet captured, is swallowed because the destructor may
    // run while an earlier error is unwinding.
    try {
      if (auto rel = api::api().ReleaseTensorTypeAndShapeInfo) rel(info);
    } catch (...) {
    }
  }
};

std::vector<std::int64_t> dims_of(const OrtTensorTypeAndShapeInfo* info) {
  std::size_t rank = 0;
  QV_ORT_CALL(GetDimensionsCount, info, &rank);
  std::vector<std::int64_t> dims(rank, 0);
  // Rank 0 is a scalar and leaves nothing to fill, so the second call is skipped. Unknown
  // dimensions come back as negative values.
  if (rank != 0) QV_ORT_CALL(GetDimensions, info, dims.data(), rank);
  return dims;
}

ir::DType element_type(const OrtTensorTypeAndShapeInfo* info) {
  ONNXTensorElementDataType t = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  QV_ORT_CALL(GetTensorElementType, info, &t);
  return ir::DType::from_onnx(static_cast<std::uint32_t>(t));
}

// An empty domain and "ai.onnx" both name the default operator set; only these nodes are
// normalised.
bool is_onnx_domain(std::string_view domain) { return domain.empty() || domain == "ai.onnx"; }

}  // namespace

host::tensor::Shape checked_shape(const std::vector<std::int64_t>& dims, ir::DType dtype, std::size_t* nbytes) {
  host::tensor::Shape shape;
  shape.reserve(dims.size());
  bool empty = false;
  for (std::int64_t d : dims) {
    // Only concrete sizes are accepted. A negative dimension, as reported for an unknown size,
    // fails here.
    if (d < 0) throw Error::shape(fmt::format("negative dimension in {}", host::tensor::shape_text(dims)));
    shape.push_back(static_cast<std::size_t>(d));
    // A zero anywhere makes the tensor empty. For example, shape [0, 1000000000000] gives 0 bytes
    // with no overflow check.
    empty = empty || d == 0;
  }
  std::size_t bytes = 0;
  if (!empty) {
    // An empty tensor has no bytes whatever its other dimensions are.
    std::size_t count = 1;
    bool overflow = false;
    // Element count first, then bytes, each multiplication checked. For example, shape [2, 3] of a
    // 4-byte type gives count 6 and 24 bytes. Once overflow is true, the short-circuit skips the
    // remaining multiplications.
    for (std::size_t d : shape) overflow = overflow || __builtin_mul_overflow(count, d, &count);
    overflow = overflow || __builtin_mul_overflow(count, dtype.size(), &bytes);
    if (overflow)
      throw Error::shape(fmt::format("tensor size overflows for shape {}", host::tensor::shape_text(dims)));
  }
  // nbytes is optional; a null pointer only skips reporting it.
  if (nbytes != nullptr) *nbytes = bytes;
  return shape;
}

namespace {

// A tensor value's element type, shape and bytes (still ONNX Runtime's).
struct RawValue {
  ir::DType dtype = ir::DType::F32;
  host::tensor::Shape shape;
  // Points into ONNX Runtime's memory, so it is valid only while the value lives. Empty when the
  // tensor has no bytes.
  std::span<const std::uint8_t> bytes;
};

RawValue raw_value(const OrtValue* value) {
  TypeShape ts;
  // ts releases the information when raw_value returns or throws.
  QV_ORT_CALL(GetTensorTypeAndShape, value, &ts.info);
  const ir::DType dtype = element_type(ts.info);
  const std::vector<std::int64_t> dims = dims_of(ts.info);
  std::size_t nbytes = 0;
  host::tensor::Shape shape = checked_shape(dims, dtype, &nbytes);
  void* data = nullptr;
  // The C API offers only the mutable accessor; the bytes are only read through a const span here.
  QV_ORT_CALL(GetTensorMutableData, const_cast<OrtValue*>(value), &data);
  // Null data is allowed only when the tensor has no bytes.
  if (nbytes != 0 && data == nullptr) throw Error::internal("tensor value without data");
  std::span<const std::uint8_t> bytes;
  if (nbytes != 0) bytes = {static_cast<const std::uint8_t*>(data), nbytes};
  return RawValue{dtype, std::move(shape), bytes};
}

}  // namespace

HostTensor read_value(const OrtValue* value) {
  RawValue r = raw_value(value);
  return HostTensor::from_bytes(r.dtype, std::move(r.shape), r.bytes);
}

std::vector<std::uint8_t> read_sized(const OrtOpAttr* attr, OrtOpAttrType type) {
  auto read = api::api().ReadOpAttr;
  if (read == nullptr) throw api::ort_error("ReadOpAttr missing");
  std::size_t size = 0;
  // The size query reports the size through a status that says the buffer
  // is too small; only the size matters.
  if (OrtStatus* st = read(attr, type, nullptr, 0, &size)) {
    if (auto rel = api::api().ReleaseStatus) rel(st);
  }
  // A size of 0 gives an empty result and skips the second call.
  std::vector<std::uint8_t> buf(size, 0);
  if (size != 0) {
    std::size_t again = 0;
    api::check(read(attr, type, buf.data(), size, &again), "ReadOpAttr");
  }
  return buf;
}

std::optional<ir::Attr> read_attr(const OrtOpAttr* attr) {
  OrtOpAttrType type = ORT_OP_ATTR_UNDEFINED;
  QV_ORT_CALL(OpAttr_GetType, attr, &type);
  // Switches on the numeric attribute type code. Each case's reading shows its kind: 1 a single
  // int64, 3 a single float, 2 and 4 their lists, 5 text, 6 a string list, 8 a tensor.
  switch (static_cast<int>(type)) {
    case 1: {
      // A fixed buffer sized for one value. memcpy moves it into the typed variable without any
      // alignment demand on the buffer.
      std::uint8_t buf[8] = {};
      std::size_t out = 0;
      QV_ORT_CALL(ReadOpAttr, attr, type, buf, sizeof buf, &out);
      std::int64_t v = 0;
      std::memcpy(&v, buf, sizeof v);
      return ir::Attr::of_int(v);
    }
    case 3: {
      std::uint8_t buf[4] = {};
      std::size_t out = 0;
      QV_ORT_CALL(ReadOpAttr, attr, type, buf, sizeof buf, &out);
      float v = 0;
      std::memcpy(&v, buf, sizeof v);
      return ir::Attr::of_float(v);
    }
    case 2: {
      const std::vector<std::uint8_t> bytes = read_sized(attr, type);
      // Only whole 8-byte elements are kept; for example, 20 bytes give 2 values.
      std::vector<std::int64_t> v(bytes.size() / 8);
      if (!v.empty()) std::memcpy(v.data(), bytes.data(), v.size() * 8);
      return ir::Attr::of_ints(std::move(v));
    }
    case 4: {
      const std::vector<std::uint8_t> bytes = read_sized(attr, type);
      std::vector<float> v(bytes.size() / 4);
      if (!v.empty()) std::memcpy(v.data(), bytes.data(), v.size() * 4);
      return ir::Attr::of_floats(std::move(v));
    }
    case 5: {
      const std::vector<std::uint8_t> bytes = read_sized(attr, type);
      std::string text = api::lossy_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      while (!text.empty() && text.back() == '\0') text.pop_back();
      return ir::Attr::of_str(std::move(text));
    }
    case 6: throw Error::unsupported("string-list attributes");
    case 8: {
      OrtValue* value = nullptr;
      QV_ORT_CALL(OpAttr_GetTensorAttributeAsOrtValue, attr, &value);
      // A tensor attribute without a value is skipped, like an unknown attribute type.
      if (value == nullptr) return std::nullopt;
      // Releases the value when the case returns or read_value throws; read_value runs before this
      // destructor.
      struct Release {
        OrtValue* v;
        ~Release() {
          try {
            if (auto rel = api::api().ReleaseValue) rel(v);
          } catch (...) {
          }
        }
      } release{value};
      return ir::Attr::of_tensor(std::make_shared<const HostTensor>(read_value(value)));
    }
    // Any other type gives nullopt, which read_attrs logs at debug level and skips.
    default: return std::nullopt;
  }
}

std::vector<const OrtValueInfo*> graph_values(const OrtGraph* graph, bool inputs) {
  std::size_t n = 0;
  if (inputs) {
    QV_ORT_CALL(Graph_GetNumInputs, graph, &n);
  } else {
    QV_ORT_CALL(Graph_GetNumOutputs, graph, &n);
  }
  std::vector<const OrtValueInfo*> out(n, nullptr);
  if (n != 0) {
    if (inputs) {
      QV_ORT_CALL(Graph_GetInputs, graph, out.data(), n);
    } else {
      QV_ORT_CALL(Graph_GetOutputs, graph, out.data(), n);
    }
  }
  return out;
}

ir::ValueDesc value_desc(const OrtValueInfo* info) {
  ir::ValueDesc desc;
  const char* name = nullptr;
  QV_ORT_CALL(GetValueInfoName, info, &name);
  desc.name = api::cstr(name);
  const OrtTypeInfo* type = nullptr;
  QV_ORT_CALL(GetValueInfoTypeInfo, info, &type);
  const OrtTensorTypeAndShapeInfo* tensor = nullptr;
  QV_ORT_CALL(CastTypeInfoToTensorInfo, type, &tensor);
  // A value that is not a tensor must be a sequence. It gets the placeholder type F32 and no
  // dimensions.
  if (tensor == nullptr) {
    ONNXType kind = ONNX_TYPE_UNKNOWN;
    QV_ORT_CALL(GetOnnxTypeFromTypeInfo, type, &kind);
    if (static_cast<int>(kind) != kSequence)
      throw Error::unsupported(fmt::format("value '{}' is not a tensor or sequence", desc.name));
    desc.sequence = true;
    desc.dtype = ir::DType::F32;
    return desc;
  }
  desc.dtype = element_type(tensor);
  // Negative dimensions become unknown entries; for example, [-1, 3] becomes [unknown, 3].
  for (std::int64_t d : dims_of(tensor)) desc.dims.push_back(d >= 0 ? std::optional<std::int64_t>(d) : std::nullopt);
  // Without shape information ONNX Runtime reports no dimensions, as it
  // does for a declared scalar; only the shape's presence tells them apart.
  const auto has_shape = api::api().TensorTypeAndShape_HasShape;
  // Without the HasShape query, non-empty dimensions mean a known rank, so a declared scalar then
  // reads as rank unknown.
  desc.rank_known = has_shape != nullptr ? has_shape(tensor) : !desc.dims.empty();
  return desc;
}

// Any missing piece gives nullopt: a null info, no type information, or a non-tensor value such as
// a sequence.
std::optional<std::size_t> value_rank(const OrtValueInfo* info) {
  if (info == nullptr) return std::nullopt;
  const OrtTypeInfo* type = nullptr;
  QV_ORT_CALL(GetValueInfoTypeInfo, info, &type);
  if (type == nullptr) return std::nullopt;
  const OrtTensorTypeAndShapeInfo* tensor = nullptr;
  QV_ORT_CALL(CastTypeInfoToTensorInfo, type, &tensor);
  if (tensor == nullptr) return std::nullopt;
  // Without shape information ONNX Runtime reports no dimensions, which
  // would read as a scalar.
  if (auto has_shape = api::api().TensorTypeAndShape_HasShape; has_shape != nullptr && !has_shape(tensor))
    return std::nullopt;
  std::size_t rank = 0;
  QV_ORT_CALL(GetDimensionsCount, tensor, &rank);
  return rank;
}

std::vector<std::string> names_of(const std::vector<const OrtValueInfo*>& infos) {
  std::vector<std::string> out;
  out.reserve(infos.size());
  for (const OrtValueInfo* info : infos) {
    // A null entry keeps its slot as an empty name, so the positions of later inputs and outputs
    // stay unchanged.
    if (info == nullptr) {
      out.emplace_back();
      continue;
    }
    const char* name = nullptr;
    QV_ORT_CALL(GetValueInfoName, info, &name);
    out.push_back(api::cstr(name));
  }
  return out;
}

void read_attrs(const OrtNode* node, ir::Node& out) {
  std::size_t n_attr = 0;
  QV_ORT_CALL(Node_GetNumAttributes, node, &n_attr);
  std::vector<const OrtOpAttr*> attrs(n_attr, nullptr);
  if (n_attr != 0) QV_ORT_CALL(Node_GetAttributes, node, attrs.data(), n_attr);
  for (const OrtOpAttr* a : attrs) {
    const char* an = nullptr;
    QV_ORT_CALL(OpAttr_GetName, a, &an);
    std::string attr_name = api::cstr(an);
    std::optional<ir::Attr> value = read_attr(a);
    if (value) {
      // insert_or_assign makes a repeated attribute name keep the last value read.
      out.attrs.insert_or_assign(std::move(attr_name), std::move(*value));
    } else {
      QV_DEBUG(kTarget, "attribute type skipped", {"node", out.name}, {"attr", attr_name});
    }
  }
}

ir::Node import_node(const OrtNode* node, std::size_t depth) {
  ir::Node out;
  const char* s = nullptr;
  QV_ORT_CALL(Node_GetName, node, &s);
  out.name = api::cstr(s);
  s = nullptr;
  QV_ORT_CALL(Node_GetOperatorType, node, &s);
  out.op_type = api::cstr(s);
  s = nullptr;
  QV_ORT_CALL(Node_GetDomain, node, &s);
  out.domain = api::cstr(s);

  std::size_t n_in = 0, n_out = 0;
  QV_ORT_CALL(Node_GetNumInputs, node, &n_in);
  std::vector<const OrtValueInfo*> ins(n_in, nullptr);
  if (n_in != 0) QV_ORT_CALL(Node_GetInputs, node, ins.data(), n_in);
  QV_ORT_CALL(Node_GetNumOutputs, node, &n_out);
  std::vector<const OrtValueInfo*> outs(n_out, nullptr);
  if (n_out != 0) QV_ORT_CALL(Node_GetOutputs, node, outs.data(), n_out);

  read_attrs(node, out);

  std::size_t n_sub = 0;
  QV_ORT_CALL(Node_GetNumSubgraphs, node, &n_sub);
  if (n_sub != 0) {
    // The subgraphs would be imported at depth + 1. Checking here gives an error that names the
    // node; import_at checks the same bound again for direct callers.
    if (depth + 1 > MAX_NESTING)
      throw Error::model(fmt::format("{}({}): nested graphs deeper than {} levels", out.op_type, out.name, MAX_NESTING));
    std::vector<const OrtGraph*> subs(n_sub, nullptr);
    std::vector<const char*> sub_names(n_sub, nullptr);
    QV_ORT_CALL(Node_GetSubgraphs, node, subs.data(), n_sub, sub_names.data());
    for (std::size_t i = 0; i < n_sub; ++i) {
      std::string attr_name = api::cstr(sub_names[i]);
      auto g = std::make_shared<ir::Graph>(import_at(subs[i], depth + 1));
      // Each subgraph is stored under its attribute name, replacing any plain attribute read under
      // that name by read_attrs.
      out.attrs.insert_or_assign(std::move(attr_name), ir::Attr::of_graph(std::move(g)));
    }
  }

  // Input and output names are resolved last, after attributes and subgraphs.
  out.inputs = names_of(ins);
  out.outputs = names_of(outs);
  return out;
}

ir::Graph import(const OrtGraph* graph) { return import_at(graph, 0); }

ir::Graph import_at(const OrtGraph* graph, std::size_t depth) {
  // Guards direct callers of import_at as well as the recursion through import_node.
  if (depth > MAX_NESTING) throw Error::model(fmt::format("nested graphs deeper than {} levels", MAX_NESTING));
  ir::Graph g;
  const char* name = nullptr;
  QV_ORT_CALL(Graph_GetName, graph, &name);
  g.name = api::cstr(name);

  // Inputs are described before initializers are read, because the overridable-initializer test
  // below searches them.
  for (const OrtValueInfo* v : graph_values(graph, true)) g.inputs.push_back(value_desc(v));
  for (const OrtValueInfo* v : graph_values(graph, false)) g.outputs.push_back(value_desc(v));

  std::size_t n_init = 0;
  QV_ORT_CALL(Graph_GetNumInitializers, graph, &n_init);
  std::vector<const OrtValueInfo*> inits(n_init, nullptr);
  if (n_init != 0) QV_ORT_CALL(Graph_GetInitializers, graph, inits.data(), n_init);
  // The values are located one by one through the API, then copied out of
  // ONNX Runtime's memory several at a time.
  std::vector<std::pair<std::string, RawValue>> raws;
  raws.reserve(inits.size());
  for (const OrtValueInfo* info : inits) {
    const char* iname = nullptr;
    QV_ORT_CALL(GetValueInfoName, info, &iname);
    std::string value_name = api::cstr(iname);
    // An initializer the caller may override only supplies the default of a
    // graph input: it is no constant, so nothing may bake its value in.
    bool constant = true;
    QV_ORT_CALL(ValueInfo_IsConstantInitializer, info, &constant);
    if (!constant) {
      bool listed = false;
      // Keeps the graph inputs free of duplicates when the initializer's name is already declared
      // as an input.
      for (const ir::ValueDesc& in : g.inputs) listed = listed || in.name == value_name;
      if (!listed) g.inputs.push_back(value_desc(info));
      QV_DEBUG(kTarget, "overridable initializer kept as a graph input", {"name", value_name});
      continue;
    }
    const OrtValue* value = nullptr;
    QV_ORT_CALL(ValueInfo_GetInitializerValue, info, &value);
    if (value == nullptr) throw Error::model(fmt::format("initializer '{}' has no value", value_name));
    raws.emplace_back(std::move(value_name), raw_value(value));
  }
  // Indexed like raws, so each parallel task writes only its own slots.
  std::vector<std::shared_ptr<const HostTensor>> tensors(raws.size());
  parallel::for_ranges(raws.size(), 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      RawValue& r = raws[i].second;
      // The shape is moved out of raws while the names stay in place for the sequential loop
      // below.
      tensors[i] = std::make_shared<const HostTensor>(HostTensor::from_bytes(r.dtype, std::move(r.shape), r.bytes));
    }
  });
  std::uint64_t init_bytes = 0;
  // Initializers are merged in order on one thread. A repeated name keeps the last tensor.
  for (std::size_t i = 0; i < raws.size(); ++i) {
    init_bytes += tensors[i]->nbytes();
    QV_TRACE(kTarget, "initializer", {"name", raws[i].first}, {"tensor", tensors[i]->brief()});
    g.initializers.insert_or_assign(std::move(raws[i].first), std::move(tensors[i]));
  }

  std::size_t n_nodes = 0;
  QV_ORT_CALL(Graph_GetNumNodes, graph, &n_nodes);
  std::vector<const OrtNode*> nodes(n_nodes, nullptr);
  if (n_nodes != 0) QV_ORT_CALL(Graph_GetNodes, graph, nodes.data(), n_nodes);
  for (const OrtNode* h : nodes) {
    ir::Node node = import_node(h, depth);
    // Nodes of other domains are kept as imported, without normalisation.
    if (!is_onnx_domain(node.domain)) {
      g.nodes.push_back(std::move(node));
      continue;
    }
    // Older operator forms become the forms the evaluator implements.
    int since = 0;
    QV_ORT_CALL(Node_GetSinceVersion, h, &since);
    // The node's opset version selects the conversion. nullopt means that form has no
    // implementation and the import fails.
    std::optional<std::vector<ir::Node>> forms = exec::passes::legacy_forms::normalise(node, since);
    if (!forms)
      throw Error::unsupported(fmt::format("{}: the form of opset {} is not implemented", node.text(), since));
    for (ir::Node& n : *forms) g.nodes.push_back(std::move(n));
  }

  QV_INFO(kTarget, "graph imported", {"graph", g.name}, {"nodes", g.nodes.size()},
          {"initializers", g.initializers.size()}, {"initializer_bytes", logging::bytes(init_bytes)},
          {"inputs", fmt::format("{}", value_names(g.inputs))}, {"outputs", fmt::format("{}", value_names(g.outputs))});
  return g;
}

}  // namespace quorvel::ort::graph
