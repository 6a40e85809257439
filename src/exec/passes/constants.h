// The compile-time passes over a program's constants: folding of constant
// subexpressions (first), pre-transposition of matrix weights (after the
// fusions) and pruning of unread constants (last). They belong to the
// program's module; `Program::compile` runs them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "host/tensor.h"
#include "ir.h"

namespace quorvel::exec::program {

// A node whose results would take more than this many bytes is not folded:
// it stays a node and computes at run time.
inline constexpr std::uint64_t FOLD_MAX_BYTES = 64ull << 20;  // 64 MiB

// Evaluates on the host every node whose inputs are all constants (random
// generators, producers of graph outputs and results over FOLD_MAX_BYTES
// excepted); returns the count.
std::size_t fold_constants(ir::Graph& graph);
// Transposed copies of matrix weights not made yet: copy name -> the f32
// matrix it is the transpose of.
using Transposes = std::unordered_map<std::string, std::shared_ptr<const host::tensor::HostTensor>>;

// Transposed copies of constant matrix weights ("{}__T", "{}__ct") and the
// markers "transB", "__b_transposed", "__w_prepacked"; returns the number of
// nodes rewritten. Throws the error of a failed host transposition. With
// `deferred`, the copies of 2-D f32 MatMul and Gemm weights are not made:
// they are listed there instead of joining the graph's constants (the
// weight upload transposes them on the way; `make_transposes` makes the
// host copies still needed).
std::size_t pretranspose_weights(ir::Graph& graph, Transposes* deferred = nullptr);
// Makes the host copies of the deferred transposes not named in `skip` and
// adds them to the graph's constants; empties `deferred`.
void make_transposes(ir::Graph& graph, Transposes& deferred, const std::unordered_set<std::string>& skip);
// Drops constants that no node input, capture or graph output names.
void prune_constants(ir::Graph& graph);

}  // namespace quorvel::exec::program
