/*
 * Implements the OrtEp table of one provider instance: claiming nodes of a graph for fusion and
 * compiling each fused subgraph into a program. create reads the options, builds the backend and
 * fills the table. get_capability runs claim, which tests each node of the top-level graph against
 * the operator table, value types, attribute import and nested graphs, accepts int8 nodes only
 * where the fusion pass rewrites them, withholds nodes whose sequences cross a claim boundary, and
 * hands ONNX Runtime groups to fuse. compile then imports each fused graph, compiles it on the
 * shared backend and returns one ComputeInfo per graph.
 */
#include "ep/provider.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/ranges.h>

#include "ep/compute.h"
#include "ep/options.h"
#include "error.h"
#include "exec/passes/fusion.h"
#include "exec/passes/legacy_forms.h"
#include "exec/runtime.h"
#include "host/eval.h"
#include "logging.h"
#include "optable.h"
#include "ort/api.h"
#include "ort/graph.h"
#include "version.h"

namespace quorvel::ep::provider {

using error::Error;

namespace {

constexpr const char* kTarget = "quorvel::ep::provider";
constexpr const char* kVersion = quorvel::VERSION;

// (key, count) pairs, highest count first; equal counts keep map order.
template <typename Map>
std::vector<std::pair<std::string, std::size_t>> sorted_counts(const Map& m) {
  // For example {Add: 2, Mul: 5, Relu: 2} gives Mul 5 first, then Add and Relu in the order the
  // map iterated them.
  std::vector<std::pair<std::string, std::size_t>> v(m.begin(), m.end());
  std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return v;
}

// Only the default domain, empty or spelled "ai.onnx", counts; these nodes are decided by
// quant_claimable instead of op_supported.
bool is_quant(const NodeInfo& info) {
  return (info.op_type == "MatMulInteger" || info.op_type == "DynamicQuantizeLinear") &&
         (info.domain.empty() || info.domain == "ai.onnx");
}

// The positions of the MatMulInteger and DynamicQuantizeLinear nodes that
// compilation's int8 fusion rewrites into float products: the fusion is tried
// on the graph's nodes with the constants that the quantised products and the
// scale products read. Any other such node is left to ONNX Runtime (claimed,
// it would fail compilation). A graph the import cannot read gives none.
std::unordered_set<std::size_t> quant_claimable(const OrtGraph* graph, const std::vector<NodeInfo>& nodes) {
  // Graphs without quantised nodes skip the import entirely.
  if (std::none_of(nodes.begin(), nodes.end(), is_quant)) return {};
  ir::Graph g;
  try {
    // Graph inputs and outputs are described so the fusion pass sees the same interface as
    // compilation would.
    for (const OrtValueInfo* v : ort::graph::graph_values(graph, true)) g.inputs.push_back(ort::graph::value_desc(v));
    for (const OrtValueInfo* v : ort::graph::graph_values(graph, false)) g.outputs.push_back(ort::graph::value_desc(v));
    std::unordered_set<std::string> wanted;
    for (const NodeInfo& info : nodes) {
      g.nodes.push_back(ort::graph::import_node(info.node));
      const ir::Node& n = g.nodes.back();
      // Only inputs of MatMulInteger and Mul nodes are collected, so only those initializers are
      // read below.
      if (n.op_type == "MatMulInteger" || n.op_type == "Mul") wanted.insert(n.inputs.begin(), n.inputs.end());
    }
    std::size_t n_init = 0;
    QV_ORT_CALL(Graph_GetNumInitializers, graph, &n_init);
    std::vector<const OrtValueInfo*> inits(n_init, nullptr);
    if (n_init != 0) QV_ORT_CALL(Graph_GetInitializers, graph, inits.data(), n_init);
    for (const OrtValueInfo* info : inits) {
      const char* s = nullptr;
      QV_ORT_CALL(GetValueInfoName, info, &s);
      std::string name = ort::api::cstr(s);
      bool constant = false;
      QV_ORT_CALL(ValueInfo_IsConstantInitializer, info, &constant);
      // Initializers that are not constant, or not read by those nodes, stay out of
      // g.initializers.
      if (!constant || !wanted.contains(name)) continue;
      const OrtValue* value = nullptr;
      QV_ORT_CALL(ValueInfo_GetInitializerValue, info, &value);
      if (value == nullptr) continue;
      g.initializers.insert_or_assign(std::move(name),
                                      std::make_shared<const host::tensor::HostTensor>(ort::graph::read_value(value)));
    }
  } catch (const Error& e) {
    // ONNX Runtime call failures reach the caller's guard; any other import error means no
    // quantised node is claimed.
    if (e.kind() == Error::Kind::Ort) throw;
    return {};
  }
  // Positions refer to g.nodes, which match positions in nodes because each node was pushed in
  // order.
  const std::vector<std::size_t> rewritten = exec::fusion::dynamic_quant_rewritten(g);
  return {rewritten.begin(), rewritten.end()};
}

}  // namespace

// For example name "x" with primary "y" gives "x;version=<kVersion>;ort_api_version=<API
// version>;backend=y".
std::string compat_text(std::string_view name, std::string_view primary) {
  return fmt::format("{};version={};ort_api_version={};backend={}", name, kVersion, ort::api::VERSION, primary);
}

// Options and backend are built before the Provider exists, so a failure there allocates no
// provider. compat is computed before name is moved from.
Provider* Provider::create(std::string name, const OrtSessionOptions* session, const OrtLogger* logger) {
  exec::backend::Options opts = options::from_session(name, session);
  std::shared_ptr<exec::backend::Backend> backend = exec::backend::Backend::make(opts);
  ort::api::log(logger, ort::api::INFO, fmt::format("quorvel {}: primary backend {}", kVersion, backend->primary));

  // Held in a unique_ptr while the table is filled, so a throw frees it; the table is zeroed,
  // leaving unassigned slots null.
  auto p = std::unique_ptr<Provider>(new Provider());
  OrtEp& t = *p;
  t = OrtEp{};
  t.ort_version_supported = ort::api::VERSION;
  t.GetName = get_name;
  t.GetCapability = get_capability;
  t.Compile = compile;
  t.ReleaseNodeComputeInfos = release_node_compute_infos;
  t.CreateAllocator = create_allocator;
  t.CreateSyncStreamForDevice = create_sync_stream;
  t.GetCompiledModelCompatibilityInfo = compat_info;
  t.Sync = sync;
  t.GetDefaultMemoryDevice = default_memory_device;
  t.GetWeightlessSupport = weightless_support;
  p->compat = compat_text(name, backend->primary);
  p->name = std::move(name);
  p->logger = logger;
  p->options = opts;
  p->backend = std::move(backend);
  return p.release();
}

// Null is ignored; any other pointer must come from create.
void Provider::release(OrtEp* ep) noexcept {
  if (ep == nullptr) return;
  delete from(ep);
}

// ---- claiming ----

bool op_supported(std::string_view op_type, std::string_view domain) noexcept {
  // Nodes in any other domain are never claimed.
  if (!domain.empty() && domain != "ai.onnx") return false;
  // The operator table marks as claimed what the host evaluator, the device
  // lowering or the control-flow evaluator runs.
  return optable::claimed(op_type);
}

// Keeps ONNX Runtime's node order; positions in the returned vector are the indices used by every
// claiming helper. The handles are borrowed from the graph.
std::vector<NodeInfo> list_nodes(const OrtGraph* graph) {
  std::size_t n = 0;
  QV_ORT_CALL(Graph_GetNumNodes, graph, &n);
  std::vector<const OrtNode*> handles(n, nullptr);
  if (n != 0) QV_ORT_CALL(Graph_GetNodes, graph, handles.data(), n);
  std::vector<NodeInfo> out;
  out.reserve(n);
  for (const OrtNode* h : handles) {
    NodeInfo info;
    info.node = h;
    const char* s = nullptr;
    QV_ORT_CALL(Node_GetOperatorType, h, &s);
    info.op_type = ort::api::cstr(s);
    s = nullptr;
    QV_ORT_CALL(Node_GetDomain, h, &s);
    info.domain = ort::api::cstr(s);
    out.push_back(std::move(info));
  }
  return out;
}

// Two checks: every non-null input and output must convert through value_desc, and Conv or
// ConvTranspose must be one-dimensional. For example a Conv on an input of known rank 4 is
// refused; with unknown rank, kernel_shape [3] accepts it, and without kernel_shape a rank-3
// weight does.
bool shape_supported(const NodeInfo& info) {
  std::size_t n = 0;
  QV_ORT_CALL(Node_GetNumInputs, info.node, &n);
  std::vector<const OrtValueInfo*> ins(n, nullptr);
  if (n != 0) QV_ORT_CALL(Node_GetInputs, info.node, ins.data(), n);
  std::size_t m = 0;
  QV_ORT_CALL(Node_GetNumOutputs, info.node, &m);
  std::vector<const OrtValueInfo*> outs(m, nullptr);
  if (m != 0) QV_ORT_CALL(Node_GetOutputs, info.node, outs.data(), m);
  // Every value is a tensor of an element type the system has, or a
  // sequence: anything else would fail the compilation.
  try {
    for (const auto* list : {&ins, &outs})
      for (const OrtValueInfo* v : *list)
        if (v != nullptr) ort::graph::value_desc(v);
  } catch (const Error& e) {
    if (e.kind() == Error::Kind::Ort) throw;
    return false;
  }
  if (info.op_type != "Conv" && info.op_type != "ConvTranspose") return true;
  // A convolution needs at least its data and weight inputs, and a present data input.
  if (n < 2 || ins[0] == nullptr) return false;
  try {
    // Only 1-D convolutions: a rank-3 input, or where ONNX Runtime knows no
    // rank (inside If branches), a single kernel dimension or a rank-3 weight.
    if (const std::optional<std::size_t> rank = ort::graph::value_rank(ins[0])) return *rank == 3;
    ir::Node node;
    ort::graph::read_attrs(info.node, node);
    if (const auto kernel = node.attr_ints("kernel_shape")) return kernel->size() == 1;
    return ort::graph::value_rank(ins[1]) == std::optional<std::size_t>(3);
  } catch (const Error& e) {
    if (e.kind() == Error::Kind::Ort) throw;
    return false;  // not a tensor, or an attribute the import cannot read
  }
}

// Rebuilds the node as the import would, with name, attributes, inputs, outputs and opset version,
// so normalise sees the node compilation will see.
bool attrs_supported(const NodeInfo& info) {
  ir::Node node;
  node.op_type = info.op_type;
  node.domain = info.domain;
  int since = 0;
  try {
    const char* s = nullptr;
    QV_ORT_CALL(Node_GetName, info.node, &s);
    node.name = ort::api::cstr(s);
    ort::graph::read_attrs(info.node, node);
    std::size_t n = 0;
    QV_ORT_CALL(Node_GetNumInputs, info.node, &n);
    std::vector<const OrtValueInfo*> values(n, nullptr);
    if (n != 0) QV_ORT_CALL(Node_GetInputs, info.node, values.data(), n);
    node.inputs = ort::graph::names_of(values);
    QV_ORT_CALL(Node_GetNumOutputs, info.node, &n);
    values.assign(n, nullptr);
    if (n != 0) QV_ORT_CALL(Node_GetOutputs, info.node, values.data(), n);
    node.outputs = ort::graph::names_of(values);
    QV_ORT_CALL(Node_GetSinceVersion, info.node, &since);
  } catch (const Error& e) {
    if (e.kind() == Error::Kind::Ort) throw;
    return false;  // an attribute the import cannot read either
  }
  // The import rewrites older operator forms; the rewritten nodes must pass.
  const std::optional<std::vector<ir::Node>> forms = exec::passes::legacy_forms::normalise(node, since);
  // A node the normaliser cannot rewrite is refused; otherwise each resulting node must pass the
  // host evaluator's attribute check.
  if (!forms) return false;
  for (const ir::Node& n : *forms)
    if (!host::eval::attrs_supported(n)) return false;
  return true;
}

// Applies the same tests as claim to every node of every subgraph, recursively, but without the
// int8 path. depth counts the levels above this node and refuses anything nested deeper than
// MAX_NESTING; a node without subgraphs passes at once.
bool nested_supported(const OrtNode* node, std::size_t depth) {
  std::size_t n = 0;
  QV_ORT_CALL(Node_GetNumSubgraphs, node, &n);
  if (n == 0) return true;
  if (depth + 1 > ort::graph::MAX_NESTING) return false;
  std::vector<const OrtGraph*> graphs(n, nullptr);
  QV_ORT_CALL(Node_GetSubgraphs, node, graphs.data(), n, nullptr);
  for (const OrtGraph* g : graphs) {
    for (const NodeInfo& info : list_nodes(g)) {
      if (!op_supported(info.op_type, info.domain) || !shape_supported(info) || !attrs_supported(info)) return false;
      if (!nested_supported(info.node, depth + 1)) return false;
    }
  }
  return true;
}

// Unclaims nodes whose sequences would cross between claimed and unclaimed code and returns their
// positions in withholding order. A claimed node is withheld if it reads a sequence with no
// producer here or an unclaimed one, or writes a sequence that is a graph output or read by an
// unclaimed node. For example claimed A writes s to claimed B, which writes t to unclaimed C: pass
// one withholds B, pass two A.
std::vector<std::size_t> sequence_boundaries(const std::vector<NodeInfo>& nodes, std::vector<bool>& claimed) {
  // A value whose description cannot be read counts as no sequence; ONNX Runtime errors still
  // propagate.
  auto is_sequence = [](const OrtValueInfo* v) {
    try {
      return v != nullptr && ort::graph::value_desc(v).sequence;
    } catch (const Error& e) {
      if (e.kind() == Error::Kind::Ort) throw;
      return false;
    }
  };
  // Per node, the names of the sequences it reads (implicit inputs of its
  // nested graphs included) and writes.
  std::vector<std::vector<std::string>> reads(nodes.size()), writes(nodes.size());
  std::unordered_map<std::string, std::size_t> producer;
  std::unordered_map<std::string, std::vector<std::size_t>> consumers;
  // Set only for sequences a node writes, which are the only names looked up below.
  std::unordered_map<std::string, bool> graph_output;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const OrtNode* h = nodes[i].node;
    std::size_t n = 0;
    QV_ORT_CALL(Node_GetNumInputs, h, &n);
    std::vector<const OrtValueInfo*> ins(n, nullptr);
    if (n != 0) QV_ORT_CALL(Node_GetInputs, h, ins.data(), n);
    std::size_t m = 0;
    QV_ORT_CALL(Node_GetNumImplicitInputs, h, &m);
    if (m != 0) {
      std::vector<const OrtValueInfo*> implicit(m, nullptr);
      QV_ORT_CALL(Node_GetImplicitInputs, h, implicit.data(), m);
      ins.insert(ins.end(), implicit.begin(), implicit.end());
    }
    QV_ORT_CALL(Node_GetNumOutputs, h, &n);
    std::vector<const OrtValueInfo*> outs(n, nullptr);
    if (n != 0) QV_ORT_CALL(Node_GetOutputs, h, outs.data(), n);
    for (const OrtValueInfo* v : ins) {
      if (!is_sequence(v)) continue;
      const std::string name = ort::graph::names_of({v})[0];
      reads[i].push_back(name);
      consumers[name].push_back(i);
    }
    for (const OrtValueInfo* v : outs) {
      if (!is_sequence(v)) continue;
      const std::string name = ort::graph::names_of({v})[0];
      writes[i].push_back(name);
      producer[name] = i;
      bool out = false;
      QV_ORT_CALL(ValueInfo_IsGraphOutput, v, &out);
      graph_output[name] = out;
    }
  }
  std::vector<std::size_t> withheld;
  // Withholding one node can expose its neighbours, so sweeps repeat until one changes nothing.
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (!claimed[i]) continue;
      bool crosses = false;
      for (const std::string& name : reads[i]) {
        const auto p = producer.find(name);
        crosses = crosses || p == producer.end() || !claimed[p->second];
      }
      for (const std::string& name : writes[i]) {
        crosses = crosses || graph_output[name];
        for (std::size_t c : consumers[name]) crosses = crosses || !claimed[c];
      }
      if (crosses) {
        claimed[i] = false;
        withheld.push_back(i);
        changed = true;
      }
    }
  }
  return withheld;
}

// For example claimed A feeds unclaimed U, which feeds claimed B, and claimed C has no inputs: A,
// U and C get level 0 and B level 1, giving groups {A, C} and {B}.
std::vector<std::vector<std::size_t>> claim_groups(const std::vector<std::vector<std::size_t>>& preds,
                                                    const std::vector<bool>& claimed) {
  // level[i]: the most unclaimed nodes on any path that ends at node i
  // (counting node i's predecessors, not node i). A path from a claimed node
  // a through an unclaimed node to a claimed node b gives b a higher level
  // than a; a path through claimed nodes only never lowers it. So a group of
  // equal level is closed: every path between two members stays inside it.
  const std::size_t n = claimed.size();
  std::vector<std::size_t> level(n, 0);
  // Relax until nothing changes; one sweep suffices for nodes in
  // topological order, n sweeps for any acyclic order.
  for (std::size_t sweep = 0; sweep <= n; ++sweep) {
    bool changed = false;
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t l = 0;
      for (std::size_t p : preds[i]) {
        // Predecessor indices outside the node list are ignored.
        if (p >= n) continue;
        l = std::max(l, level[p] + (claimed[p] ? 0 : 1));
      }
      if (l != level[i]) {
        level[i] = l;
        changed = true;
      }
    }
    if (!changed) break;
  }
  // Groups come out in increasing level order, each with its members in node order; unclaimed
  // nodes belong to no group.
  std::map<std::size_t, std::vector<std::size_t>> by_level;
  for (std::size_t i = 0; i < n; ++i)
    if (claimed[i]) by_level[level[i]].push_back(i);
  std::vector<std::vector<std::size_t>> groups;
  for (auto& [l, members] : by_level) groups.push_back(std::move(members));
  return groups;
}

// Edges run from each node to the nodes producing its explicit and implicit inputs within this
// graph. Graph inputs, initializers and outer values have no producer here and add no edge;
// self-edges are dropped, and a producer read twice appears twice.
std::vector<std::vector<std::size_t>> predecessors(const std::vector<NodeInfo>& nodes) {
  std::unordered_map<const OrtNode*, std::size_t> index;
  for (std::size_t i = 0; i < nodes.size(); ++i) index.emplace(nodes[i].node, i);
  std::vector<std::vector<std::size_t>> preds(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const OrtNode* h = nodes[i].node;
    std::vector<const OrtValueInfo*> values;
    std::size_t n = 0;
    QV_ORT_CALL(Node_GetNumInputs, h, &n);
    values.assign(n, nullptr);
    if (n != 0) QV_ORT_CALL(Node_GetInputs, h, values.data(), n);
    std::size_t m = 0;
    QV_ORT_CALL(Node_GetNumImplicitInputs, h, &m);
    if (m != 0) {
      std::vector<const OrtValueInfo*> implicit(m, nullptr);
      QV_ORT_CALL(Node_GetImplicitInputs, h, implicit.data(), m);
      values.insert(values.end(), implicit.begin(), implicit.end());
    }
    for (const OrtValueInfo* v : values) {
      if (v == nullptr) continue;
      const OrtNode* producer = nullptr;
      QV_ORT_CALL(ValueInfo_GetValueProducer, v, &producer, nullptr);
      if (producer == nullptr) continue;
      auto it = index.find(producer);
      if (it != index.end() && it->second != i) preds[i].push_back(it->second);
    }
  }
  return preds;
}

// Only the top-level graph is claimed; nodes of nested graphs go with their control-flow node,
// whose subgraphs nested_supported tests as a whole.
void claim(Provider& p, const OrtGraph* graph, OrtEpGraphSupportInfo* support) {
  logging::Span span(logging::Level::Info, kTarget, "capability");
  const OrtNode* parent = nullptr;
  QV_ORT_CALL(Graph_GetParentNode, graph, &parent);
  if (parent != nullptr) {
    QV_DEBUG(kTarget, "leaving nested graph intact for its owning control-flow operator");
    return;
  }
  const std::vector<NodeInfo> nodes = list_nodes(graph);
  if (nodes.empty()) {
    QV_INFO(kTarget, "empty graph, nothing to claim");
    return;
  }
  std::unordered_map<std::string, std::size_t> histogram;
  std::unordered_map<std::string, std::size_t> missing;
  std::vector<bool> claimed(nodes.size(), false);
  std::size_t n_claimed = 0, n_missing = 0;
  // Computed once before the loop because it imports the whole graph.
  const std::unordered_set<std::size_t> quant = quant_claimable(graph, nodes);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const NodeInfo& info = nodes[i];
    ++histogram[info.op_type];
    // Quantised nodes are claimed exactly when the fusion rewrites them; every other node must
    // pass all four tests.
    if (is_quant(info) ? quant.contains(i)
                       : op_supported(info.op_type, info.domain) && shape_supported(info) && attrs_supported(info) &&
                             nested_supported(info.node)) {
      claimed[i] = true;
      ++n_claimed;
    } else {
      // Missing ops are counted by op_type, or "domain::op_type" outside the default domain, such
      // as "custom::Foo".
      ++missing[info.domain.empty() ? info.op_type : fmt::format("{}::{}", info.domain, info.op_type)];
      ++n_missing;
    }
  }
  // Withheld nodes move from the claimed to the missing counts, so they also trigger the partial
  // check below.
  for (std::size_t i : sequence_boundaries(nodes, claimed)) {
    const NodeInfo& info = nodes[i];
    ++missing[info.domain.empty() ? info.op_type : fmt::format("{}::{}", info.domain, info.op_type)];
    ++n_missing;
    --n_claimed;
  }
  QV_DEBUG(kTarget, "op histogram", {"ops", fmt::format("{}", sorted_counts(histogram))});

  if (!missing.empty()) {
    std::vector<std::string> parts;
    for (const auto& [key, count] : sorted_counts(missing)) parts.push_back(fmt::format("{} x{}", key, count));
    const std::string text = fmt::format("{} of {} nodes use ops this provider lacks: {}", n_missing, nodes.size(),
                                         fmt::join(parts, ", "));
    // Without partial=1 any missing node makes the provider claim nothing, leaving the whole graph
    // to other providers.
    if (!p.options.partial) {
      QV_WARN(kTarget, "claiming nothing; the CPU provider runs this graph", {"msg", text});
      ort::api::log(p.logger, ort::api::WARNING,
                    fmt::format("quorvel: {}; claiming nothing (set partial=1 to override)", text));
      return;
    }
    QV_WARN(kTarget, "claiming the supported nodes only (partial=1); expect copies at every boundary", {"msg", text});
    ort::api::log(p.logger, ort::api::WARNING, fmt::format("quorvel: {}; partial claim", text));
  }
  // Reached with missing nodes only under partial=1; if everything was withheld or refused there
  // is nothing to fuse.
  if (n_claimed == 0) return;

  // Without unclaimed nodes everything is one group; otherwise ONNX Runtime
  // can only fuse sets that no unclaimed node sits between.
  std::vector<std::vector<std::size_t>> groups;
  // With nothing missing, one group lists every node in graph order; otherwise claim_groups splits
  // the claimed nodes by level.
  if (n_missing == 0) {
    groups.emplace_back();
    for (std::size_t i = 0; i < nodes.size(); ++i) groups.back().push_back(i);
  } else {
    groups = claim_groups(predecessors(nodes), claimed);
  }
  OrtNodeFusionOptions fusion{};
  fusion.ort_version_supported = ort::api::VERSION;
  fusion.drop_constant_initializers = true;
  for (const std::vector<std::size_t>& group : groups) {
    std::vector<const OrtNode*> handles;
    handles.reserve(group.size());
    for (std::size_t i : group) handles.push_back(nodes[i].node);
    // Each group becomes its own fused node, and so its own graph in compile and its own
    // ComputeInfo.
    QV_ORT_EP_CALL(EpGraphSupportInfo_AddNodesToFuse, support, handles.data(), handles.size(), &fusion);
  }
  QV_INFO(kTarget, "nodes claimed for fusion", {"claimed", n_claimed}, {"total", nodes.size()},
          {"groups", groups.size()});
  ort::api::log(p.logger, ort::api::INFO, fmt::format("quorvel: claimed {} of {} nodes", n_claimed, nodes.size()));
}

// ---- compilation ----

void compile_all(Provider& p, const OrtGraph** graphs, const OrtNode** fused, std::size_t count,
                 OrtNodeComputeInfo** infos, OrtNode** ep_context_nodes) {
  // infos[i] corresponds to graphs[i] and fused[i], and the fused node's name names both the
  // program and its record.
  for (std::size_t i = 0; i < count; ++i) {
    const char* s = nullptr;
    QV_ORT_CALL(Node_GetName, fused[i], &s);
    std::string name = ort::api::cstr(s);
    QV_INFO(kTarget, "compiling subgraph", {"index", i}, {"count", count}, {"fused", name});
    ir::Graph g = ort::graph::import(graphs[i]);
    std::shared_ptr<exec::program::Program> program = exec::program::Program::compile(name, std::move(g), p.backend);
    // The provider keeps its own reference to each program, under programs_lock, alongside the one
    // in the compute record.
    p.programs_lock.with([&] { p.programs.push_back(program); });
    infos[i] = compute::ComputeInfo::create(std::move(program), std::move(name));
    // No EP context nodes are produced.
    if (ep_context_nodes != nullptr) ep_context_nodes[i] = nullptr;
  }
}

// ---- table slots ----

const char* ORT_API_CALL get_name(const OrtEp* self) noexcept { return Provider::from(self)->name.c_str(); }

OrtStatus* ORT_API_CALL get_capability(OrtEp* self, const OrtGraph* graph, OrtEpGraphSupportInfo* info) noexcept {
  return ort::api::guard("GetCapability", [&] { claim(*Provider::from(self), graph, info); });
}

OrtStatus* ORT_API_CALL compile(OrtEp* self, const OrtGraph** graphs, const OrtNode** fused, std::size_t count,
                                OrtNodeComputeInfo** infos, OrtNode** ep_context_nodes) noexcept {
  return ort::api::guard("Compile",
                         [&] { compile_all(*Provider::from(self), graphs, fused, count, infos, ep_context_nodes); });
}

void ORT_API_CALL release_node_compute_infos(OrtEp*, OrtNodeComputeInfo** infos, std::size_t count) noexcept {
  // Null entries are skipped by ComputeInfo::release; the log after the frees is wrapped so this
  // noexcept slot cannot throw.
  for (std::size_t i = 0; i < count; ++i) compute::ComputeInfo::release(infos[i]);
  try {
    QV_DEBUG(kTarget, "compute infos released", {"n", count});
  } catch (...) {
  }
}

OrtStatus* ORT_API_CALL create_allocator(OrtEp*, const OrtMemoryInfo*, OrtAllocator** out) noexcept {
  // No allocator of its own: a null allocator with success.
  if (out != nullptr) *out = nullptr;
  return nullptr;
}

OrtStatus* ORT_API_CALL create_sync_stream(OrtEp*, const OrtMemoryDevice*, OrtSyncStreamImpl** out) noexcept {
  // No synchronisation stream: a null result with success.
  if (out != nullptr) *out = nullptr;
  return nullptr;
}

// The same text for every graph, built once in create from the name and primary backend.
const char* ORT_API_CALL compat_info(OrtEp* self, const OrtGraph*) noexcept { return Provider::from(self)->compat.c_str(); }

// Nothing to wait for: always success.
OrtStatus* ORT_API_CALL sync(OrtEp*) noexcept { return nullptr; }

OrtStatus* ORT_API_CALL default_memory_device(const OrtEp*, const OrtMemoryDevice** out) noexcept {
  // No memory device of its own: null with success.
  if (out != nullptr) *out = nullptr;
  return nullptr;
}

OrtStatus* ORT_API_CALL weightless_support(const OrtEp*, OrtWeightlessSupport* out) noexcept {
  // Reports no weightless support.
  if (out != nullptr) *out = OrtWeightlessSupport_NONE;
  return nullptr;
}

}  // namespace quorvel::ep::provider
