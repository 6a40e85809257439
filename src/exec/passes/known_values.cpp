// What the graph tells of its values before anything runs: element types,
// dimensions (each known or not) and the values of short integer vectors,
// from the graph inputs and initializers through the common operators. Only
// what the operators' definitions imply is recorded; anything else stays
// unknown, so a fusion that asks gets "unknown" rather than a guess.
#include <algorithm>
#include <array>
#include <string_view>

#include "exec/passes/fusion.h"
#include "host/tensor.h"

namespace quorvel::exec::fusion {

namespace {

using host::tensor::HostTensor;

// Integer vectors up to this length keep their values (shapes, axes).
constexpr std::size_t kIntsKept = 8;

Known of_tensor(const HostTensor& t) {
  Known k;
  k.dtype = t.dtype();
  Dims d;
  for (std::size_t s : t.shape) d.emplace_back(static_cast<std::int64_t>(s));
  k.dims = std::move(d);
  const bool integer = t.dtype() == ir::DType::I64 || t.dtype() == ir::DType::I32;
  if (integer && t.rank() <= 1 && t.numel() <= kIntsKept) k.ints = t.as_i64().to_vector();
  return k;
}

// The numpy broadcast of two shapes; nothing when a rank is unknown or the
// known sizes cannot broadcast.
std::optional<Dims> broadcast(const std::optional<Dims>& a, const std::optional<Dims>& b) {
  if (!a || !b) return std::nullopt;
  const std::size_t r = std::max(a->size(), b->size());
  Dims out(r);
  for (std::size_t i = 0; i < r; ++i) {
    const std::size_t pa = r - a->size(), pb = r - b->size();
    const std::optional<std::int64_t> da = i < pa ? std::optional<std::int64_t>(1) : (*a)[i - pa];
    const std::optional<std::int64_t> db = i < pb ? std::optional<std::int64_t>(1) : (*b)[i - pb];
    if (da && db) {
      if (*da == *db || *db == 1) {
        out[i] = da;
      } else if (*da == 1) {
        out[i] = db;
      } else {
        return std::nullopt;
      }
    } else if (da && *da != 1) {
      out[i] = da;  // the other is 1 or the same
    } else if (db && *db != 1) {
      out[i] = db;
    }
  }
  return out;
}

// The dimensions of a numpy matrix product.
std::optional<Dims> matmul_dims(const std::optional<Dims>& a, const std::optional<Dims>& b) {
  if (!a || !b || a->empty() || b->empty()) return std::nullopt;
  const bool av = a->size() == 1, bv = b->size() == 1;
  const Dims la(a->begin(), a->end() - (av ? 1 : 2));
  const Dims lb(b->begin(), b->end() - (bv ? 1 : 2));
  std::optional<Dims> out = broadcast(la, lb);
  if (!out) return std::nullopt;
  if (!av) out->push_back((*a)[a->size() - 2]);
  if (!bv) out->push_back(b->back());
  return out;
}

// Operators whose output 0 has input 0's element type and shape.
constexpr std::array<std::string_view, 30> kSameAsInput = {
    "Identity", "Neg",      "Abs",        "Sqrt",     "Exp",     "Log",
    "Sin",      "Cos",      "Tan",        "Tanh",     "Sigmoid", "Relu",
    "LeakyRelu", "Elu",     "Selu",       "Erf",      "GeluErf", "Reciprocal",
    "Softmax",  "LogSoftmax", "Floor",    "Ceil",     "Round",   "Clip",
    "Dropout",  "LayerNormalization", "InstanceNormalization", "Atan", "Softplus", "Sign"};
// Element-wise operators over broadcast inputs, of input 0's element type.
constexpr std::array<std::string_view, 9> kBroadcast = {"Add", "Sub", "Mul", "Div", "Pow", "Max", "Min", "Sum", "Mean"};
// Element-wise comparisons and logic over broadcast inputs, giving bool.
constexpr std::array<std::string_view, 8> kCompare = {"Equal", "Less", "Greater", "LessOrEqual", "GreaterOrEqual",
                                                      "And",   "Or",   "Xor"};
// Operators whose outputs hold input 0's element type, whatever their shape.
constexpr std::array<std::string_view, 20> kTypeOfInput = {
    "Reshape", "Squeeze",   "Unsqueeze", "Slice",  "Concat",         "Split",           "Expand",
    "Flatten", "Pad",       "Resize",    "Gather", "Tile",           "ReduceMean",      "ReduceSum",
    "ReduceMax", "ReduceMin", "CumSum",  "GatherElements", "ScatterElements", "Transpose"};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& list, std::string_view op) {
  return std::find(list.begin(), list.end(), op) != list.end();
}

std::optional<ir::DType> onnx_type(std::int64_t code) {
  switch (code) {
    case 1: return ir::DType::F32;
    case 10: return ir::DType::F16;
    case 11: return ir::DType::F64;
    case 7: return ir::DType::I64;
    case 6: return ir::DType::I32;
    case 3: return ir::DType::I8;
    case 2: return ir::DType::U8;
    case 9: return ir::DType::Bool;
    default: return std::nullopt;
  }
}

// What the node's outputs are known to be, from what its inputs are.
std::vector<Known> infer(const ir::Node& n, const std::unordered_map<std::string, Known>& known) {
  static const Known unknown;
  const auto in = [&](std::size_t i) -> const Known& {
    const auto name = n.input(i);
    if (!name) return unknown;
    const auto it = known.find(std::string(*name));
    return it == known.end() ? unknown : it->second;
  };
  const std::string& op = n.op_type;
  std::vector<Known> out(n.outputs.size());
  if (out.empty()) return out;
  Known& y = out[0];

  if (among(kSameAsInput, op)) {
    y.dtype = in(0).dtype;
    y.dims = in(0).dims;
    if (op == "Identity") y.ints = in(0).ints;
  } else if (op == "Cast") {
    y.dtype = onnx_type(n.attr_i("to", 1));
    y.dims = in(0).dims;
    if (y.dtype == ir::DType::I64 || y.dtype == ir::DType::I32) y.ints = in(0).ints;
  } else if (among(kBroadcast, op) || op == "Where" || among(kCompare, op)) {
    const std::size_t first = op == "Where" ? 1 : 0;
    y.dtype = among(kCompare, op) ? std::optional<ir::DType>(ir::DType::Bool) : in(first).dtype;
    if (!n.inputs.empty()) {
      y.dims = in(0).dims;
      for (std::size_t i = 1; i < n.inputs.size() && y.dims; ++i) y.dims = broadcast(y.dims, in(i).dims);
    }
  } else if (op == "Not" || op == "IsNaN" || op == "IsInf") {
    y.dtype = ir::DType::Bool;
    y.dims = in(0).dims;
  } else if (op == "MatMul") {
    y.dtype = in(0).dtype;
    y.dims = matmul_dims(in(0).dims, in(1).dims);
  } else if (op == "Shape") {
    y.dtype = ir::DType::I64;
    if (const auto& d = in(0).dims) {
      const auto r = static_cast<std::int64_t>(d->size());
      const auto clamp = [r](std::int64_t v) { return std::clamp(v < 0 ? v + r : v, std::int64_t{0}, r); };
      const std::int64_t start = clamp(n.attr_i("start", 0)), end = clamp(n.attr_i("end", r));
      const std::int64_t len = std::max<std::int64_t>(0, end - start);
      y.dims = Dims{len};
      std::vector<std::int64_t> v;
      for (std::int64_t i = start; i < start + len; ++i)
        if ((*d)[static_cast<std::size_t>(i)]) v.push_back(*(*d)[static_cast<std::size_t>(i)]);
      if (static_cast<std::int64_t>(v.size()) == len && v.size() <= kIntsKept) y.ints = std::move(v);
    }
  } else if (op == "ConstantOfShape") {
    const HostTensor* value = n.attr_tensor("value");
    y.dtype = value != nullptr ? value->dtype() : ir::DType(ir::DType::F32);
    if (const auto& s = in(0).ints) {
      Dims d;
      for (std::int64_t v : *s) {
        if (v < 0) return out;
        d.emplace_back(v);
      }
      y.dims = std::move(d);
    } else if (const auto& sd = in(0).dims; sd && sd->size() == 1 && (*sd)[0]) {
      y.dims = Dims(static_cast<std::size_t>(*(*sd)[0]));
    }
  } else if (op == "Reshape") {
    y.dtype = in(0).dtype;
    if (const auto& s = in(1).ints) {
      const bool allowzero = n.attr_i("allowzero", 0) != 0;
      const auto& xd = in(0).dims;
      Dims d;
      for (std::size_t i = 0; i < s->size(); ++i) {
        const std::int64_t v = (*s)[i];
        if (v > 0 || (v == 0 && allowzero)) {
          d.emplace_back(v);
        } else if (v == 0 && xd && i < xd->size()) {
          d.push_back((*xd)[i]);
        } else {
          d.emplace_back();
        }
      }
      y.dims = std::move(d);
    }
  } else if (op == "Transpose") {
    y.dtype = in(0).dtype;
    if (const auto& xd = in(0).dims) {
      const std::size_t r = xd->size();
      std::vector<std::int64_t> perm;
      if (const auto p = n.attr_ints("perm")) {
        perm = *p;
      } else {
        for (std::size_t i = 0; i < r; ++i) perm.push_back(static_cast<std::int64_t>(r - 1 - i));
      }
      std::vector<bool> seen(r, false);
      Dims d;
      for (std::int64_t p : perm) {
        if (perm.size() != r || p < 0 || p >= static_cast<std::int64_t>(r) || seen[static_cast<std::size_t>(p)])
          return out;
        seen[static_cast<std::size_t>(p)] = true;
        d.push_back((*xd)[static_cast<std::size_t>(p)]);
      }
      y.dims = std::move(d);
    }
  } else if (among(kTypeOfInput, op)) {
    for (Known& k : out) k.dtype = in(0).dtype;
  }
  return out;
}

}  // namespace

std::unordered_map<std::string, Known> known_values(const ir::Graph& graph) {
  std::unordered_map<std::string, Known> known;
  for (const auto& [name, t] : graph.initializers)
    if (t != nullptr) known.insert_or_assign(name, of_tensor(*t));
  for (const ir::ValueDesc& d : graph.inputs) {
    Known k;
    if (!d.sequence) {
      k.dtype = d.dtype;
      // No dimensions is a scalar only when the shape was declared;
      // without shape information the rank stays unknown.
      if (d.rank_known || !d.dims.empty()) k.dims = d.dims;
    }
    known.insert_or_assign(d.name, std::move(k));
  }
  for (const ir::Node& n : graph.nodes) {
    std::vector<Known> outs = infer(n, known);
    for (std::size_t i = 0; i < outs.size(); ++i)
      if (!n.outputs[i].empty()) known.insert_or_assign(n.outputs[i], std::move(outs[i]));
  }
  return known;
}

}  // namespace quorvel::exec::fusion
