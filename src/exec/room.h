// Checks made before ggml takes memory without checking that it got it.
// ggml's scheduler and its graph allocator make tables sized by the graph
// (and by the scheduler's graph size) with plain allocations, and stop the
// process when one fails: each check asks for the same blocks first, all
// together, and gives them back, so that a need that cannot be had is an
// error instead. The sizes of ggml's private records these tables hold are
// copied from the ggml version the build fetches.
#pragma once

#include <cstddef>

namespace quorvel::exec::room {

// Makes sure that a scheduler over `backends` backends for graphs of `size`
// nodes and leafs, and its first graph, can be made. Throws
// error::out_of_memory.
void for_scheduler(std::size_t size, std::size_t backends);

// Makes sure that the memory the scheduler and its graph allocator take for
// a graph of `nodes` nodes and `leafs` leafs over `backends` backends can be
// had. Throws error::out_of_memory.
void for_graph(std::size_t nodes, std::size_t leafs, std::size_t backends);

// The graphs checked on one scheduler. Every block a graph needs grows with
// its nodes and with its leafs, each on its own: a graph needs no new check
// when it has no more nodes and no more leafs than one checked before.
class GraphRoom {
 public:
  // As for_graph, unless a graph checked before needed as much.
  void check(std::size_t nodes, std::size_t leafs, std::size_t backends);

 private:
  std::size_t nodes_ = 0;  // the graph last checked
  std::size_t leafs_ = 0;
};

}  // namespace quorvel::exec::room
