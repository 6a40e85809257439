/*
 * Implements the graph model declared in ir.h. Element-type lookups are driven by one table
 * indexed by DType. Node has typed attribute accessors that fall back to a default, or to nothing,
 * when an attribute is missing or of another kind. Graph has whole-graph queries. Nested graphs
 * held in Graph attributes tie these together: Node::captures asks each nested graph for its
 * free_names, and free_names counts a node's captures as reads. Names read inside If branches or
 * Loop bodies therefore show up as reads by the enclosing node, and consumer_counts and last_use
 * count them alongside ordinary inputs.
 */
#include "ir.h"

#include <algorithm>
#include <unordered_set>

#include "error.h"
#include "host/tensor.h"

namespace quorvel::ir {

namespace {

// One row per element type: its printable name, its size in bytes and its ONNX element type
// number.
struct DTypeInfo {
  std::string_view name;
  std::size_t size;
  std::uint32_t onnx;
};

// Indexed by DType::Value.
constexpr DTypeInfo kInfo[] = {
    {"f32", 4, 1}, {"f16", 2, 10}, {"f64", 8, 11}, {"i64", 8, 7},
    {"i32", 4, 6}, {"i8", 1, 3},   {"u8", 1, 2},   {"bool", 1, 9},
};

// A list of distinct names that remembers the order of first insertion.
class NameSet {
 public:
  // Inserts into the set first; only a name not seen before is appended, so the list keeps
  // first-insertion order with no duplicates.
  void add(std::string_view name) {
    if (seen_.insert(std::string(name)).second) list_.emplace_back(name);
  }
  // Moves the list out but keeps seen_, so a later add of an already seen name still appends
  // nothing.
  std::vector<std::string> take() { return std::move(list_); }

 private:
  std::unordered_set<std::string> seen_;
  std::vector<std::string> list_;
};

}  // namespace

// Reverse of the onnx column of kInfo; any other number throws an unsupported error instead of
// guessing a type.
DType DType::from_onnx(std::uint32_t onnx) {
  switch (onnx) {
    case 1: return F32;
    case 2: return U8;
    case 3: return I8;
    case 6: return I32;
    case 7: return I64;
    case 9: return Bool;
    case 10: return F16;
    case 11: return F64;
    default: break;
  }
  throw error::Error::unsupported(fmt::format("tensor element type {}", onnx));
}

// Values past Bool cannot index kInfo, so they yield 0, "?" and 0 instead of reading past the
// table.
std::uint32_t DType::onnx() const noexcept { return v_ <= Bool ? kInfo[v_].onnx : 0; }
std::string_view DType::name() const noexcept { return v_ <= Bool ? kInfo[v_].name : std::string_view("?"); }
std::size_t DType::size() const noexcept { return v_ <= Bool ? kInfo[v_].size : 0; }

Node Node::make(std::string_view op_type, std::string_view name, const std::vector<std::string_view>& inputs,
                const std::vector<std::string_view>& outputs) {
  Node n;
  n.op_type = std::string(op_type);
  n.name = std::string(name);
  n.inputs.reserve(inputs.size());
  for (std::string_view s : inputs) n.inputs.emplace_back(s);
  n.outputs.reserve(outputs.size());
  for (std::string_view s : outputs) n.outputs.emplace_back(s);
  return n;
}

std::optional<std::string_view> Node::input(std::size_t pos) const {
  // An empty string marks an absent optional input, so it reports nothing, just as a position past
  // the end does.
  if (pos >= inputs.size() || inputs[pos].empty()) return std::nullopt;
  return std::string_view(inputs[pos]);
}

const Attr* Node::attr(std::string_view name) const {
  // The map is keyed by std::string without a transparent hash.
  auto it = attrs.find(std::string(name));
  return it == attrs.end() ? nullptr : &it->second;
}

// A one-element Ints also counts as an integer, so [3] gives 3; a missing attribute, another kind
// or a list of any other length gives def.
std::int64_t Node::attr_i(std::string_view name, std::int64_t def) const {
  const Attr* a = attr(name);
  if (a == nullptr) return def;
  if (const auto* v = std::get_if<Attr::Int>(&a->value)) return *v;
  if (const auto* v = std::get_if<Attr::Ints>(&a->value); v != nullptr && v->size() == 1) return (*v)[0];
  return def;
}

// An Int is converted to float, so 2 gives 2.0f; any other kind gives def.
float Node::attr_f(std::string_view name, float def) const {
  const Attr* a = attr(name);
  if (a == nullptr) return def;
  if (const auto* v = std::get_if<Attr::Float>(&a->value)) return *v;
  if (const auto* v = std::get_if<Attr::Int>(&a->value)) return static_cast<float>(*v);
  return def;
}

std::optional<std::string_view> Node::attr_str(std::string_view name) const {
  const Attr* a = attr(name);
  if (a == nullptr) return std::nullopt;
  if (const auto* v = std::get_if<Attr::Str>(&a->value)) return std::string_view(*v);
  return std::nullopt;
}

// A single Int is widened to a one-element list, mirroring attr_i; the result is a copy.
std::optional<std::vector<std::int64_t>> Node::attr_ints(std::string_view name) const {
  const Attr* a = attr(name);
  if (a == nullptr) return std::nullopt;
  if (const auto* v = std::get_if<Attr::Ints>(&a->value)) return *v;
  if (const auto* v = std::get_if<Attr::Int>(&a->value)) return std::vector<std::int64_t>{*v};
  return std::nullopt;
}

const host::tensor::HostTensor* Node::attr_tensor(std::string_view name) const {
  const Attr* a = attr(name);
  if (a == nullptr) return nullptr;
  if (const auto* v = std::get_if<Attr::Tensor>(&a->value)) return v->get();
  return nullptr;
}

// Replaces any attribute of that name, whatever its previous kind.
void Node::set_attr_i(std::string_view name, std::int64_t value) {
  attrs.insert_or_assign(std::string(name), Attr::of_int(value));
}

// Graph attributes holding a null pointer are skipped. The order follows the attribute map's
// iteration, then each nested graph's own order, with duplicates across graphs dropped.
std::vector<std::string> Node::captures() const {
  NameSet set;
  for (const auto& [key, a] : attrs) {
    const auto* g = std::get_if<Attr::Graph>(&a.value);
    if (g == nullptr || *g == nullptr) continue;
    for (const std::string& n : (*g)->free_names()) set.add(n);
  }
  return set.take();
}

std::string Node::text() const { return fmt::format("{}({})", op_type, name); }

// A name is defined by a graph input, an initializer or any node output, and all of these are
// collected before any read is checked, so node order plays no part: reading a name a later node
// produces is not free. Empty names are never free. Example: a Loop body reads x and y, neither
// defined inside it, and the enclosing graph has input x; via the Loop node's captures, the
// enclosing graph reports only y.
std::vector<std::string> Graph::free_names() const {
  // The views point into this graph's own strings, which stay alive for the whole call.
  std::unordered_set<std::string_view> defined;
  for (const ValueDesc& v : inputs) defined.insert(v.name);
  for (const auto& [key, t] : initializers) defined.insert(key);
  for (const Node& n : nodes)
    for (const std::string& o : n.outputs) defined.insert(o);

  NameSet free;
  auto consider = [&](std::string_view name) {
    if (!name.empty() && !defined.contains(name)) free.add(name);
  };
  for (const Node& n : nodes) {
    for (const std::string& i : n.inputs) consider(i);
    for (const std::string& c : n.captures()) consider(c);
  }
  for (const ValueDesc& v : outputs) consider(v.name);
  return free.take();
}

// Every non-empty input slot counts, so Add(x, x) gives x two. Captures count once per node since
// they are deduplicated, and each graph output adds one more.
std::unordered_map<std::string, std::size_t> Graph::consumer_counts() const {
  std::unordered_map<std::string, std::size_t> counts;
  for (const Node& n : nodes) {
    for (std::string& c : n.captures()) ++counts[std::move(c)];
    for (const std::string& i : n.inputs)
      if (!i.empty()) ++counts[i];
  }
  for (const ValueDesc& v : outputs) ++counts[v.name];
  return counts;
}

// Later nodes overwrite earlier ones, leaving the highest index that reads the name. Graph outputs
// are set to NEVER afterwards so they outlive every node.
std::unordered_map<std::string, std::size_t> Graph::last_use() const {
  std::unordered_map<std::string, std::size_t> last;
  for (std::size_t idx = 0; idx < nodes.size(); ++idx) {
    const Node& n = nodes[idx];
    for (std::string& c : n.captures()) last[std::move(c)] = idx;
    for (const std::string& i : n.inputs)
      if (!i.empty()) last[i] = idx;
  }
  for (const ValueDesc& v : outputs) last[v.name] = NEVER;
  return last;
}

// If two nodes write the same name, the later index wins; empty output names are skipped.
std::unordered_map<std::string_view, std::size_t> Graph::producers() const {
  std::unordered_map<std::string_view, std::size_t> prod;
  for (std::size_t idx = 0; idx < nodes.size(); ++idx)
    for (const std::string& o : nodes[idx].outputs)
      if (!o.empty()) prod[o] = idx;
  return prod;
}

// Sorted by count, largest first, with ties broken by ascending op name, so equal graphs give the
// same order whatever the hash map's iteration.
std::vector<std::pair<std::string, std::size_t>> Graph::op_histogram() const {
  std::unordered_map<std::string, std::size_t> counts;
  for (const Node& n : nodes) ++counts[n.op_type];
  std::vector<std::pair<std::string, std::size_t>> out(counts.begin(), counts.end());
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;  // bytewise: char_traits<char> compares as unsigned char
  });
  return out;
}

}  // namespace quorvel::ir
