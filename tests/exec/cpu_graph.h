// Test support: one ggml graph built over f32 leaves and computed on ggml's
// CPU backend, for the row reductions and normalisations whose device forms
// (chunked sums and maxima, written-out norms and soft-max) are asked for by
// a flag and so can be tried without a GPU.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml.h>

namespace quorvel::testing {

struct CpuGraphResult {
  std::vector<float> values;        // the result's elements in ggml order
  std::map<ggml_op, int> op_count;  // the graph's nodes by operation
  int count(ggml_op op) const {
    const auto it = op_count.find(op);
    return it == op_count.end() ? 0 : it->second;
  }
};

// Makes one f32 leaf of extents `ne` (ggml order) per entry of `leaves`,
// holding that entry's values, builds the result with `build` and computes
// it on the CPU backend.
inline CpuGraphResult compute_on_cpu(
    const std::vector<std::pair<std::vector<std::int64_t>, std::vector<float>>>& leaves,
    const std::function<ggml_tensor*(ggml_context*, const std::vector<ggml_tensor*>&)>& build) {
  CpuGraphResult out;
  ggml_init_params p{1024 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(p);
  ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
  EXPECT_NE(ctx, nullptr);
  EXPECT_NE(cpu, nullptr);
  if (ctx == nullptr || cpu == nullptr) return out;
  std::vector<ggml_tensor*> in;
  for (const auto& [ne, v] : leaves) {
    ggml_tensor* t = ggml_new_tensor(ctx, GGML_TYPE_F32, static_cast<int>(ne.size()), ne.data());
    ggml_set_input(t);
    EXPECT_EQ(static_cast<std::size_t>(ggml_nelements(t)), v.size());
    in.push_back(t);
  }
  // A real node even when `build` gives a view.
  ggml_tensor* r = ggml_scale(ctx, ggml_cont(ctx, build(ctx, in)), 1.0f);
  ggml_set_output(r);
  ggml_cgraph* graph = ggml_new_graph(ctx);
  ggml_build_forward_expand(graph, r);
  for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) ++out.op_count[ggml_graph_node(graph, i)->op];
  ggml_gallocr_t ga = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
  EXPECT_TRUE(ggml_gallocr_alloc_graph(ga, graph));
  for (std::size_t k = 0; k < in.size(); ++k)
    if (in[k]->buffer != nullptr) ggml_backend_tensor_set(in[k], leaves[k].second.data(), 0, ggml_nbytes(in[k]));
  EXPECT_EQ(ggml_backend_graph_compute(cpu, graph), GGML_STATUS_SUCCESS);
  out.values.resize(static_cast<std::size_t>(ggml_nelements(r)));
  ggml_backend_tensor_get(r, out.values.data(), 0, ggml_nbytes(r));
  ggml_gallocr_free(ga);
  ggml_backend_free(cpu);
  ggml_free(ctx);
  return out;
}

}  // namespace quorvel::testing
