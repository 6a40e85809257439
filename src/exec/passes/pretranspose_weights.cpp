// Weight pre-transposition: constant matrix weights get a copy in the layout
// of the device's matrix product, made once at compile time.
#include <cstdint>
#include <functional>
#include <algorithm>
#include <map>
#include <new>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "error.h"
#include "exec/passes/constants.h"
#include "host/eval_shape.h"
#include "host/tensor.h"
#include "logging.h"
#include "parallel.h"

namespace quorvel::exec::program {

namespace {

constexpr std::string_view TARGET = "quorvel::exec::program";

using host::tensor::HostTensor;
using host::tensor::TensorPtr;

bool is_float_data(const HostTensor& t) noexcept {
  return t.data.index() == host::tensor::F32 || t.data.index() == host::tensor::F64;
}

// The transpose of a 2-D matrix: f32 data in 32 x 32 tiles (rows of the
// result split across threads when `threads`); other element types through
// the host's general transposition.
HostTensor transpose_2d(const HostTensor& b, bool threads) {
  static constexpr std::int64_t SWAP[] = {1, 0};
  const std::vector<float>* src = b.get_if<float>();
  if (src == nullptr || b.rank() != 2) return host::eval_shape::transpose(b, SWAP);
  const std::size_t rows = b.shape[0], cols = b.shape[1];
  std::vector<float> out;
  try {
    out.resize(src->size());
  } catch (const std::bad_alloc&) {
    throw error::Error::shape("transpose: output too large to allocate");
  }
  const float* in = src->data();
  float* dst = out.data();
  constexpr std::size_t TILE = 32;
  // Result row r is input column r.
  const auto tiles = [&](std::size_t tb, std::size_t te) {
    for (std::size_t r0 = tb * TILE; r0 < std::min(cols, te * TILE); r0 += TILE) {
      const std::size_t r1 = std::min(cols, r0 + TILE);
      for (std::size_t c0 = 0; c0 < rows; c0 += TILE) {
        const std::size_t c1 = std::min(rows, c0 + TILE);
        for (std::size_t r = r0; r < r1; ++r)
          for (std::size_t c = c0; c < c1; ++c) dst[r * rows + c] = in[c * cols + r];
      }
    }
  };
  const std::size_t n_tiles = (cols + TILE - 1) / TILE;
  if (threads) quorvel::parallel::for_ranges(n_tiles, 8, tiles);
  else tiles(0, n_tiles);
  return HostTensor(host::tensor::Data(std::move(out)), {cols, rows});
}

}  // namespace

std::size_t pretranspose_weights(ir::Graph& graph, Transposes* deferred) {
  // Every name the graph already uses: a copy must not take one of them, or
  // it would stand in for (or be shadowed by) a value that is not its own.
  std::unordered_set<std::string> taken;
  for (const auto& [k, v] : graph.initializers) taken.insert(k);
  for (const auto& d : graph.inputs) taken.insert(d.name);
  for (const auto& d : graph.outputs) taken.insert(d.name);
  for (const auto& n : graph.nodes) {
    for (const auto& s : n.inputs) taken.insert(s);
    for (const auto& s : n.outputs) taken.insert(s);
    for (auto& s : n.captures()) taken.insert(std::move(s));
  }

  // Copies to make: name, builder, result. Names are chosen in node order;
  // the copies are built afterwards, several at a time.
  struct Pending {
    std::string name;
    std::function<HostTensor(bool)> build;  // argument: split the work across threads
    TensorPtr result;
    TensorPtr source;  // a 2-D f32 matrix whose plain transpose this is: the copy may be deferred
  };
  std::vector<Pending> pending;
  std::map<std::pair<std::string, std::string>, std::string> made;  // (weight, suffix) -> copy name

  // The copy of `weight` for `suffix`, made by `build` the first time.
  const auto copy_of = [&](const std::string& weight, const char* suffix, const auto& build,
                           bool plain = false) -> std::string {
    const auto key = std::make_pair(weight, std::string(suffix));
    if (auto it = made.find(key); it != made.end()) return it->second;
    std::string name = weight + suffix;
    for (std::size_t k = 1; taken.count(name) != 0; ++k) name = fmt::format("{}{}_{}", weight, suffix, k);
    TensorPtr source;
    if (plain) {
      const TensorPtr& w = graph.initializers.at(weight);
      if (w->rank() == 2 && w->get_if<float>() != nullptr) source = w;
    }
    pending.push_back(Pending{name, build, nullptr, std::move(source)});
    taken.insert(name);
    made.emplace(key, name);
    return name;
  };
  const auto constant = [&](const ir::Node& node) -> const HostTensor* {
    if (node.inputs.size() < 2 || node.inputs[1].empty()) return nullptr;
    const auto it = graph.initializers.find(node.inputs[1]);
    return it == graph.initializers.end() ? nullptr : it->second.get();
  };
  std::size_t count = 0;
  for (ir::Node& node : graph.nodes) {
    if (node.op_type == "Gemm") {
      const HostTensor* b = constant(node);
      if (node.attr_i("transB", 0) != 0 || b == nullptr || b->rank() != 2) continue;
      node.inputs[1] =
          copy_of(node.inputs[1], "__T", [b](bool threads) { return transpose_2d(*b, threads); }, true);
      node.set_attr_i("transB", 1);
      ++count;
    } else if (node.op_type == "MatMul") {
      const HostTensor* b = constant(node);
      // A MatMul already marked reads a transposed weight; transposing that
      // again would undo it.
      if (node.attr_i("__b_transposed", 0) != 0 || b == nullptr || b->rank() != 2 || !is_float_data(*b)) continue;
      node.inputs[1] =
          copy_of(node.inputs[1], "__T", [b](bool threads) { return transpose_2d(*b, threads); }, true);
      node.set_attr_i("__b_transposed", 1);
      ++count;
    } else if (node.op_type == "ConvTranspose") {
      const HostTensor* w = constant(node);
      if (w == nullptr || w->rank() != 3 || node.attr_i("group", 1) != 1) continue;
      const std::string packed = copy_of(node.inputs[1], "__ct", [w](bool threads) {
        const HostTensor flat = w->reshaped({w->shape[0], w->shape[1] * w->shape[2]});
        return transpose_2d(flat, threads);
      });
      node.inputs.resize(3);
      node.inputs.push_back(packed);
      node.set_attr_i("__w_prepacked", 1);
      ++count;
    }
  }

  if (deferred != nullptr) {
    std::vector<Pending> now;
    for (auto& p : pending) {
      if (p.source != nullptr) deferred->insert_or_assign(p.name, std::move(p.source));
      else now.push_back(std::move(p));
    }
    pending = std::move(now);
  }
  // Many copies: one thread per copy; few: each copy split across threads.
  const bool across = pending.size() >= quorvel::parallel::workers();
  quorvel::parallel::for_ranges(pending.size(), 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i)
      pending[i].result = std::make_shared<const HostTensor>(pending[i].build(!across));
  });
  for (auto& p : pending) graph.initializers[p.name] = std::move(p.result);
  if (count > 0) QV_INFO(TARGET, "weights pre-transposed for mul_mat", {"n", count});
  return count;
}

void make_transposes(ir::Graph& graph, Transposes& deferred, const std::unordered_set<std::string>& skip) {
  std::vector<std::pair<std::string, TensorPtr>> todo;
  for (auto& [name, source] : deferred)
    if (skip.count(name) == 0) todo.emplace_back(name, source);
  deferred.clear();
  std::vector<TensorPtr> made(todo.size());
  const bool across = todo.size() >= quorvel::parallel::workers();
  quorvel::parallel::for_ranges(todo.size(), 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) made[i] = std::make_shared<const HostTensor>(transpose_2d(*todo[i].second, !across));
  });
  for (std::size_t i = 0; i < todo.size(); ++i) graph.initializers[todo[i].first] = std::move(made[i]);
}

}  // namespace quorvel::exec::program
