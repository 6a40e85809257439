// The compile-time passes over a program's constants: folding of constant
// subexpressions (first), pre-transposition of matrix weights (after the
// fusions) and pruning of unread constants (last). They belong to the
// program's module; `Program::compile` runs them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ir.h"

namespace quorvel::exec::program {

// A node whose results would take more than this many bytes is not folded:
// it stays a node and computes at run time.
inline constexpr std::uint64_t FOLD_MAX_BYTES = 64ull << 20;  // 64 MiB

// Evaluates on the host every node whose inputs are all constants (random
// generators, producers of graph outputs and results over FOLD_MAX_BYTES
// excepted); returns the count.
std::size_t fold_constants(ir::Graph& graph);
// Transposed copies of constant matrix weights ("{}__T", "{}__ct") and the
// markers "transB", "__b_transposed", "__w_prepacked"; returns the number of
// nodes rewritten. Throws the error of a failed host transposition.
std::size_t pretranspose_weights(ir::Graph& graph);
// Drops constants that no node input, capture or graph output names.
void prune_constants(ir::Graph& graph);

}  // namespace quorvel::exec::program
