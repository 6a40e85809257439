// The provider of one inference session: ONNX Runtime's OrtEp table followed
// by its options, its compute backend and the programs it compiled. It
// claims the nodes it can run and compiles the fused nodes ONNX Runtime
// makes of them.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <onnxruntime_c_api.h>

#include "exec/backend.h"
#include "exec/lock.h"
#include "exec/program.h"

namespace quorvel::ep::provider {

struct Provider : OrtEp {
  std::string name;
  std::string compat;
  const OrtLogger* logger = nullptr;  // borrowed
  exec::backend::Options options;
  std::shared_ptr<exec::backend::Backend> backend;
  exec::lock::PoisonMutex programs_lock{"programs lock poisoned"};
  std::vector<std::shared_ptr<exec::program::Program>> programs;

  // Reads the options, builds the backend and fills the table. Throws
  // error::Error.
  static Provider* create(std::string name, const OrtSessionOptions* session, const OrtLogger* logger);
  // Frees a provider made by create (null: nothing).
  static void release(OrtEp* ep) noexcept;

  static Provider* from(OrtEp* ep) noexcept { return static_cast<Provider*>(ep); }
  static const Provider* from(const OrtEp* ep) noexcept { return static_cast<const Provider*>(ep); }

 private:
  Provider() = default;
};

// "{name};version={VERSION};ort_api_version=29;backend={primary}".
std::string compat_text(std::string_view name, std::string_view primary);

// ---- node claiming ----

struct NodeInfo {
  std::string op_type;
  std::string domain;
  const OrtNode* node = nullptr;
};

std::vector<NodeInfo> list_nodes(const OrtGraph* graph);
bool op_supported(std::string_view op_type, std::string_view domain) noexcept;
// Every input and output is a tensor of an element type the system has (or
// a sequence). Convolutions run in one dimension only: a Conv or
// ConvTranspose is taken
// when its input 0 has rank 3 or, where ONNX Runtime knows no rank for it,
// when its `kernel_shape` has one entry or (without one) its weight has
// rank 3; every other node passes.
bool shape_supported(const NodeInfo& info);
// The node, rewritten from an older operator form as the import rewrites it
// (exec::passes::legacy_forms), has a form and attributes the host
// evaluator takes (see host::eval::attrs_supported). An attribute that
// cannot be read leaves the node unclaimed; ONNX Runtime call failures
// propagate.
bool attrs_supported(const NodeInfo& info);
// Sequences cannot cross the boundary of a fused node. Unclaims (in
// `claimed`) and returns the claimed nodes that would carry one across: a
// sequence read that no claimed node of the graph writes (a graph input, or
// an unclaimed node's output), or a sequence written that is a graph output
// or read by an unclaimed node; repeated until nothing changes, since leaving
// a node out can expose its neighbours.
std::vector<std::size_t> sequence_boundaries(const std::vector<NodeInfo>& nodes, std::vector<bool>& claimed);
// Every node of every nested graph of `node` is accepted, recursively; false
// for nesting deeper than the graph import takes.
bool nested_supported(const OrtNode* node, std::size_t depth = 0);

// The claimed nodes split into groups that ONNX Runtime can each fuse into
// one node: two claimed nodes share a group only when no path between them
// passes an unclaimed node. `preds[i]` lists the nodes whose outputs node i
// reads. Groups come in dependency order, members in node order.
std::vector<std::vector<std::size_t>> claim_groups(const std::vector<std::vector<std::size_t>>& preds,
                                                    const std::vector<bool>& claimed);
// For each node, the indices of the nodes in `nodes` that produce its
// inputs, implicit inputs included.
std::vector<std::vector<std::size_t>> predecessors(const std::vector<NodeInfo>& nodes);

// ---- table slots ----

const char* ORT_API_CALL get_name(const OrtEp* self) noexcept;
OrtStatus* ORT_API_CALL get_capability(OrtEp* self, const OrtGraph* graph, OrtEpGraphSupportInfo* info) noexcept;
OrtStatus* ORT_API_CALL compile(OrtEp* self, const OrtGraph** graphs, const OrtNode** fused, std::size_t count,
                                OrtNodeComputeInfo** infos, OrtNode** ep_context_nodes) noexcept;
void ORT_API_CALL release_node_compute_infos(OrtEp* self, OrtNodeComputeInfo** infos, std::size_t count) noexcept;
OrtStatus* ORT_API_CALL create_allocator(OrtEp* self, const OrtMemoryInfo* info, OrtAllocator** out) noexcept;
OrtStatus* ORT_API_CALL create_sync_stream(OrtEp* self, const OrtMemoryDevice* device, OrtSyncStreamImpl** out) noexcept;
const char* ORT_API_CALL compat_info(OrtEp* self, const OrtGraph* graph) noexcept;
OrtStatus* ORT_API_CALL sync(OrtEp* self) noexcept;
OrtStatus* ORT_API_CALL default_memory_device(const OrtEp* self, const OrtMemoryDevice** out) noexcept;
OrtStatus* ORT_API_CALL weightless_support(const OrtEp* self, OrtWeightlessSupport* out) noexcept;

// The bodies of the working slots, without the guard. Throw error::Error.
void claim(Provider& p, const OrtGraph* graph, OrtEpGraphSupportInfo* info);
void compile_all(Provider& p, const OrtGraph** graphs, const OrtNode** fused, std::size_t count,
                 OrtNodeComputeInfo** infos, OrtNode** ep_context_nodes);

}  // namespace quorvel::ep::provider
