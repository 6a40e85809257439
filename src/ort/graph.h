// Import of an ONNX Runtime graph into the graph model, and the readers of
// node attributes and tensor values that the import and the kernel reader
// share. Everything read is copied; no ONNX Runtime handle is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <onnxruntime_c_api.h>

#include "host/tensor.h"
#include "ir.h"

namespace quorvel::ort::graph {

// Nested graphs (If branches, Loop bodies) deeper than this are refused.
inline constexpr std::size_t MAX_NESTING = 64;

// The whole graph: name, inputs, outputs, constant initializers (an
// initializer the caller may override is a graph input instead) and nodes,
// with nested graphs as graph attributes. Throws error::Error.
ir::Graph import(const OrtGraph* graph);
// The same at a nesting depth (0 for the fused node's graph).
ir::Graph import_at(const OrtGraph* graph, std::size_t depth);

// The graph's inputs (true) or outputs (false).
std::vector<const OrtValueInfo*> graph_values(const OrtGraph* graph, bool inputs);
ir::ValueDesc value_desc(const OrtValueInfo* info);
// One node with its attributes and nested graphs, which are imported at
// `depth` + 1.
ir::Node import_node(const OrtNode* node, std::size_t depth = 0);
// The node's attributes (nested graphs aside) read into `out.attrs`.
void read_attrs(const OrtNode* node, ir::Node& out);
// The rank of a tensor value; nothing when ONNX Runtime knows no shape for
// it (inside If branches, say) or the value is no tensor.
std::optional<std::size_t> value_rank(const OrtValueInfo* info);
// Value names; a null handle gives "".
std::vector<std::string> names_of(const std::vector<const OrtValueInfo*>& infos);

// One attribute; nothing for graphs and attribute kinds that are not read.
std::optional<ir::Attr> read_attr(const OrtOpAttr* attr);
// The payload of a variable-size attribute.
std::vector<std::uint8_t> read_sized(const OrtOpAttr* attr, OrtOpAttrType type);
// A copy of a tensor value. Negative dimensions and sizes that overflow are
// shape errors.
host::tensor::HostTensor read_value(const OrtValue* value);

// A tensor's shape from ONNX Runtime's dimensions: a negative dimension is
// the shape error "negative dimension in {}"; the element count and the byte
// count (for `dtype`) must fit in 64 bits, else "tensor size overflows for
// shape {}".
host::tensor::Shape checked_shape(const std::vector<std::int64_t>& dims, ir::DType dtype, std::size_t* nbytes);

}  // namespace quorvel::ort::graph
