#include "exec/room.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string_view>
#include <vector>

#include <ggml.h>

#include "error.h"

namespace quorvel::exec::room {

namespace {

// ggml's scheduler and graph allocator, as the sizes of their tables are
// worked out below: sizes of ggml's private structures (ggml-backend.cpp,
// ggml-alloc.c), copied from the ggml version below. The build fails when
// it fetches another version: check these against its sources, then
// change the version here.
constexpr std::string_view SIZES_OF_GGML = "0.23.0";
static_assert(std::string_view(QUORVEL_GGML_VERSION) == SIZES_OF_GGML,
              "ggml's version changed: check the sizes copied from its private structures in exec/room.cpp");
constexpr std::size_t SPLIT_INPUTS = 30;  // inputs per split, copies both ways
constexpr std::size_t TENSOR_ALLOC = 32;  // the graph allocator's record of one tensor
constexpr std::size_t HASH_NODE = 40;     // the graph allocator's hash entry
constexpr std::size_t SPLIT = 192;        // the scheduler's record of one split (with its graph view)
// The scheduler's own record, its split list and its graph allocator.
constexpr std::size_t SCHED_SMALL = std::size_t{1} << 20;

// At least ggml's hash table size for `n` entries (the next prime after a
// power of two, at most 2n + 1).
std::size_t hash_entries(std::size_t n) noexcept { return 2 * n + 1; }

// Takes every block of `sizes` at once, then gives them back: the memory
// ggml is about to take without checking that it got it. Throws
// error::out_of_memory with their sum when one cannot be had.
void need_room(std::initializer_list<std::size_t> sizes) {
  std::uint64_t total = 0;
  for (std::size_t s : sizes) total += s;
  std::vector<void*> taken;
  taken.reserve(sizes.size());
  bool ok = true;
  for (std::size_t s : sizes) {
    void* p = std::malloc(s == 0 ? 1 : s);
    if (p == nullptr) {
      ok = false;
      break;
    }
    taken.push_back(p);
  }
  for (void* p : taken) std::free(p);
  if (!ok) throw error::out_of_memory(total);
}

}  // namespace

// ggml makes the scheduler's tables (among them a context for copies
// between backends in proportion to `size`) and its first graph's context.
void for_scheduler(std::size_t size, std::size_t backends) {
  const std::size_t hash = hash_entries(size);
  const std::size_t ids = (size + size * SPLIT_INPUTS * 2) * sizeof(int);
  need_room({hash * sizeof(ggml_tensor*), hash / 8 + 8, hash * sizeof(int), hash * backends * sizeof(ggml_tensor*),
             ids, ids, ids, ids,
             size * SPLIT_INPUTS * 2 * sizeof(ggml_tensor) + ggml_graph_overhead_custom(size, false), SCHED_SMALL});
}

void for_graph(std::size_t nodes, std::size_t leafs, std::size_t backends) {
  const std::size_t tensors = nodes + leafs;
  // The scheduler copies a tensor to each other backend at most once.
  const std::size_t copies = tensors * (backends - 1);
  const std::size_t graph = std::max(nodes, leafs) + 3 * copies;  // its own graph of the splits
  const std::size_t hash = hash_entries(tensors + 2 * copies + (tensors + 2 * copies) / 4);
  // With copies, a split at most per node, each with its list of inputs
  // (the split list grows by doubling).
  const std::size_t splits = copies > 0 ? nodes + 1 : 1;
  need_room({graph * sizeof(ggml_tensor*), graph * sizeof(ggml_tensor*), hash * sizeof(ggml_tensor*), hash / 8 + 8,
             hash * HASH_NODE, (nodes + copies) * (1 + GGML_MAX_SRC) * TENSOR_ALLOC, (leafs + copies) * TENSOR_ALLOC,
             2 * splits * SPLIT, copies > 0 ? splits * SPLIT_INPUTS * sizeof(ggml_tensor*) + 2 * copies * sizeof(ggml_tensor*) : 0});
}

void GraphRoom::check(std::size_t nodes, std::size_t leafs, std::size_t backends) {
  if (nodes <= nodes_ && leafs <= leafs_) return;
  for_graph(nodes, leafs, backends);
  nodes_ = nodes;
  leafs_ = leafs;
}

}  // namespace quorvel::exec::room
