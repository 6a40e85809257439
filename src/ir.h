// The graph model: element types, graph input/output descriptions, attribute
// values, nodes and graphs with the queries the compiler and passes use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace quorvel::host::tensor {
class HostTensor;
}

namespace quorvel::ir {

// Element type. Behaves like an enum (`DType::F32`, `switch (t)`) with the
// queries of the graph model attached.
class DType {
 public:
  enum Value : std::uint8_t { F32, F16, F64, I64, I32, I8, U8, Bool };

  constexpr DType() noexcept : v_(F32) {}
  constexpr DType(Value v) noexcept : v_(v) {}  // NOLINT: implicit by design
  constexpr operator Value() const noexcept { return v_; }

  // ONNX element type number to DType; "tensor element type {}" otherwise.
  static DType from_onnx(std::uint32_t onnx);
  std::uint32_t onnx() const noexcept;
  std::string_view name() const noexcept;
  std::size_t size() const noexcept;
  bool is_float() const noexcept { return v_ == F32 || v_ == F16 || v_ == F64; }

 private:
  Value v_;
};

// One graph input or output.
struct ValueDesc {
  std::string name;
  std::vector<std::optional<std::int64_t>> dims;  // nullopt: symbolic
  // Set when `dims` is the value's whole shape, so that no dimensions is a
  // scalar; unset, no dimensions says nothing of the rank.
  bool rank_known = false;
  bool sequence = false;
  DType dtype = DType::F32;
};

struct Graph;

// One attribute value. The variant's alternatives are in the order of `Kind`.
struct Attr {
  enum Kind { Int, Ints, Float, Floats, Str, Strs, Tensor, Graph };
  using TensorPtr = std::shared_ptr<const host::tensor::HostTensor>;
  using GraphPtr = std::shared_ptr<ir::Graph>;
  using Storage = std::variant<std::int64_t, std::vector<std::int64_t>, float, std::vector<float>, std::string,
                               std::vector<std::string>, TensorPtr, GraphPtr>;

  Storage value;

  Kind kind() const noexcept { return static_cast<Kind>(value.index()); }

  static Attr of_int(std::int64_t v) { return Attr{Storage{std::in_place_index<Int>, v}}; }
  static Attr of_ints(std::vector<std::int64_t> v) { return Attr{Storage{std::in_place_index<Ints>, std::move(v)}}; }
  static Attr of_float(float v) { return Attr{Storage{std::in_place_index<Float>, v}}; }
  static Attr of_floats(std::vector<float> v) { return Attr{Storage{std::in_place_index<Floats>, std::move(v)}}; }
  static Attr of_str(std::string v) { return Attr{Storage{std::in_place_index<Str>, std::move(v)}}; }
  static Attr of_strs(std::vector<std::string> v) { return Attr{Storage{std::in_place_index<Strs>, std::move(v)}}; }
  static Attr of_tensor(TensorPtr v) { return Attr{Storage{std::in_place_index<Tensor>, std::move(v)}}; }
  static Attr of_graph(GraphPtr v) { return Attr{Storage{std::in_place_index<Graph>, std::move(v)}}; }
};

// One operation.
struct Node {
  std::string name;
  std::string op_type;
  std::string domain;
  std::vector<std::string> inputs;   // "" marks an absent optional input
  std::vector<std::string> outputs;
  std::unordered_map<std::string, Attr> attrs;

  // A node with the empty domain and no attributes.
  static Node make(std::string_view op_type, std::string_view name, const std::vector<std::string_view>& inputs,
                   const std::vector<std::string_view>& outputs);

  // The input name at `pos`, or nothing when beyond the list or empty.
  std::optional<std::string_view> input(std::size_t pos) const;

  std::int64_t attr_i(std::string_view name, std::int64_t def) const;
  float attr_f(std::string_view name, float def) const;
  std::optional<std::string_view> attr_str(std::string_view name) const;
  std::optional<std::vector<std::int64_t>> attr_ints(std::string_view name) const;
  const host::tensor::HostTensor* attr_tensor(std::string_view name) const;
  const Attr* attr(std::string_view name) const;

  void set_attr_i(std::string_view name, std::int64_t value);

  // Names the node's nested graphs read from the enclosing scope (a set).
  std::vector<std::string> captures() const;

  // "{op_type}({name})", the form every message uses.
  std::string text() const;
};

// One graph: the claimed subgraph, an If branch or a Loop body.
struct Graph {
  std::string name;
  std::vector<ValueDesc> inputs;
  std::vector<ValueDesc> outputs;
  std::vector<Node> nodes;
  std::unordered_map<std::string, std::shared_ptr<const host::tensor::HostTensor>> initializers;

  static constexpr std::size_t NEVER = static_cast<std::size_t>(-1);

  std::vector<std::string> free_names() const;
  std::unordered_map<std::string, std::size_t> consumer_counts() const;
  // Graph outputs map to NEVER.
  std::unordered_map<std::string, std::size_t> last_use() const;
  // Keys view into this graph's node output names.
  std::unordered_map<std::string_view, std::size_t> producers() const;
  std::vector<std::pair<std::string, std::size_t>> op_histogram() const;
};

}  // namespace quorvel::ir

template <>
struct fmt::formatter<quorvel::ir::DType> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(quorvel::ir::DType t, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(t.name(), ctx);
  }
};

template <>
struct fmt::formatter<quorvel::ir::Node> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const quorvel::ir::Node& n, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(n.text(), ctx);
  }
};

template <>
struct fmt::formatter<quorvel::ir::DType::Value> : fmt::formatter<quorvel::ir::DType> {
  template <typename Ctx>
  auto format(quorvel::ir::DType::Value t, Ctx& ctx) const {
    return fmt::formatter<quorvel::ir::DType>::format(quorvel::ir::DType(t), ctx);
  }
};
