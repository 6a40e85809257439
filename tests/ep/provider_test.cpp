/*
 * Tests how the execution provider claims graph nodes and compiles them, against the fake ONNX
 * Runtime. The free functions op_supported and claim_groups are checked on tables of cases.
 * ProviderTest builds graphs with fake::Builder, calls GetCapability through `capability`, and
 * reads back the nodes handed to the support info in each claim call, together with the captured
 * events and the messages sent to the OrtLogger. The Compile fixture adds small Relu graphs and
 * fused nodes, and checks the compute records and shared programs that Compile makes, including
 * what is left when one node fails part way through.
 */
#include "capture.h"
#include "ep/provider.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ep/compute.h"
#include "logging.h"
#include "ort/fake_ort.h"

namespace {

namespace provider = quorvel::ep::provider;
using provider::Provider;

using quorvel::testing::Events;

class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::capture();
    fake::counters = {};
    // Passing the logger sends the creation and claim messages into logger.messages, which the
    // tests read back by position.
    p = Provider::create("ggml", nullptr, &logger);
  }
  void TearDown() override {
    Provider::release(p);
    fake::install();
  }

  // Claims `g` through the table slot; returns the status code (0: success).
  int capability(const OrtGraph& g) {
    // support keeps one entry per claim call, each holding that call's nodes. It is a fixture
    // member, so calls made earlier in the same test stay in it.
    OrtStatus* st = p->GetCapability(p, &g, &support);
    const int code = st ? st->code : 0;
    delete st;
    return code;
  }
  std::vector<std::string> claimed_names(size_t call) const {
    std::vector<std::string> out;
    // at() throws on a call index that was never made, which fails the test instead of reading out
    // of range.
    for (const OrtNode* n : support.calls.at(call)) out.push_back(n->name);
    return out;
  }

  OrtLogger logger;
  Provider* p = nullptr;
  OrtEpGraphSupportInfo support;
  fake::Builder b;
};

TEST(OpSupported, DomainsAndOperators) {
  const struct {
    const char* op;
    const char* domain;
    bool ok;
  } cases[] = {
      {"Add", "", true},       {"Add", "ai.onnx", true},       {"Add", "ai.onnx.ml", false},
      {"LabelEncoder", "ai.onnx.ml", false}, {"If", "", true}, {"SplitToSequence", "", true},
      {"MatMulInteger", "", false},           {"DynamicQuantizeLinear", "", false},
      {"Softplus", "", false},                {"FusedAttention", "com.microsoft", false},
  };
  // An empty domain and ai.onnx both select the default domain. The ai.onnx.ml and com.microsoft
  // operators are refused. MatMulInteger and DynamicQuantizeLinear are refused on their own,
  // because they are claimed only inside a chain that fuses, as the quantised test below shows.
  for (const auto& c : cases) EXPECT_EQ(provider::op_supported(c.op, c.domain), c.ok) << c.op << " " << c.domain;
}

TEST(ClaimGroups, SplitOnlyWhereAnUnclaimedNodeSitsBetween) {
  using Groups = std::vector<std::vector<size_t>>;
  const struct {
    // preds[i] holds the indices of the nodes that node i reads from, and claimed[i] says whether
    // node i can be taken. Groups are index lists in dependency order.
    std::vector<std::vector<size_t>> preds;
    std::vector<bool> claimed;
    Groups groups;
  } cases[] = {
      // a -> s(unclaimed) -> c, a -> c, c -> d
      {{{}, {0}, {1, 0}, {2}}, {true, false, true, true}, {{0}, {2, 3}}},
      // an unclaimed side branch changes nothing: a -> u, a -> b
      {{{}, {0}, {0}}, {true, false, true}, {{0, 2}}},
      // everything claimed: one group
      {{{}, {0}, {1}}, {true, true, true}, {{0, 1, 2}}},
      // nodes not in dependency order: c(0) reads s(1), s reads a(2)
      {{{1, 2}, {2}, {}}, {true, false, true}, {{2}, {0}}},
      // two unclaimed nodes in a row, then a claimed one
      {{{}, {0}, {1}, {2}}, {true, false, false, true}, {{0}, {3}}},
  };
  // In the first case c reads a both directly and through the unclaimed s. So a and c cannot share
  // a group, while d joins c.
  for (const auto& c : cases) EXPECT_EQ(provider::claim_groups(c.preds, c.claimed), c.groups);
}

TEST_F(ProviderTest, CreationLogsTheBackendAndMakesTheCompatibilityText) {
  EXPECT_STREQ(p->GetName(p), "ggml");
  // The compatibility text joins the name with the provider version, the ONNX Runtime API version
  // and the primary backend.
  EXPECT_STREQ(p->GetCompiledModelCompatibilityInfo(p, nullptr), "ggml;version=0.2.0;ort_api_version=29;backend=CPU");
  ASSERT_FALSE(logger.messages.empty());
  // The first message, with severity 1, is written at creation and names the primary backend.
  EXPECT_EQ(logger.messages[0], (std::pair<int, std::string>{1, "quorvel 0.2.0: primary backend CPU"}));
  EXPECT_EQ(p->ort_version_supported, 29u);
  // Each out pointer is preset to a non-null sentinel, showing that the slot clears it while
  // returning success.
  OrtSyncStreamImpl* stream = reinterpret_cast<OrtSyncStreamImpl*>(1);
  EXPECT_EQ(p->CreateSyncStreamForDevice(p, nullptr, &stream), nullptr);
  EXPECT_EQ(stream, nullptr);
  const OrtMemoryDevice* dev = reinterpret_cast<const OrtMemoryDevice*>(1);
  EXPECT_EQ(p->GetDefaultMemoryDevice(p, &dev), nullptr);
  EXPECT_EQ(dev, nullptr);
  OrtWeightlessSupport ws = OrtWeightlessSupport_EXTERNAL_ONLY;
  EXPECT_EQ(p->GetWeightlessSupport(p, &ws), nullptr);
  EXPECT_EQ(ws, OrtWeightlessSupport_NONE);
}

TEST_F(ProviderTest, FiveSupportedNodesAreClaimedInOneCall) {
  std::vector<const OrtNode*> ns;
  for (int k = 0; k < 5; ++k) ns.push_back(&b.node("Relu", "n" + std::to_string(k), {}, {}));
  Events ev;
  // Five unconnected supported nodes have no path between them, so they go to ONNX Runtime in a
  // single claim call.
  EXPECT_EQ(capability(b.graph(ns)), 0);
  ASSERT_EQ(support.calls.size(), 1u);
  EXPECT_EQ(support.calls[0].size(), 5u);
  auto claimed = ev.with("nodes claimed for fusion");
  ASSERT_EQ(claimed.size(), 1u);
  EXPECT_EQ(claimed[0]->field("claimed")->value, "5");
  EXPECT_EQ(claimed[0]->field("total")->value, "5");
  EXPECT_EQ(logger.messages.back(), (std::pair<int, std::string>{1, "quorvel: claimed 5 of 5 nodes"}));
}

TEST_F(ProviderTest, AnUnsupportedNodeWithholdsTheClaimUnlessPartial) {
  std::vector<const OrtNode*> ns;
  for (int k = 0; k < 4; ++k) ns.push_back(&b.node("Relu", "n" + std::to_string(k), {}, {}));
  // The unsupported node sits in the middle. Without partial the whole graph is left to the CPU
  // provider, and the warning counts that operator under its domain.
  ns.insert(ns.begin() + 2, &b.node("LabelEncoder", "le", {}, {}, "ai.onnx.ml"));
  const OrtGraph& g = b.graph(ns);
  const std::string text = "1 of 5 nodes use ops this provider lacks: ai.onnx.ml::LabelEncoder x1";
  Events ev;
  EXPECT_EQ(capability(g), 0);
  EXPECT_TRUE(support.calls.empty());
  auto warn = ev.with("claiming nothing; the CPU provider runs this graph");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]->field("msg")->value, text);
  EXPECT_EQ(logger.messages.back(),
            (std::pair<int, std::string>{2, "quorvel: " + text + "; claiming nothing (set partial=1 to override)"}));

  // Setting the option on the provider directly lets the next claim skip just the unsupported
  // node.
  p->options.partial = true;
  EXPECT_EQ(capability(g), 0);
  ASSERT_EQ(support.calls.size(), 1u);  // no paths between the nodes: one group
  EXPECT_EQ(claimed_names(0), (std::vector<std::string>{"n0", "n1", "n2", "n3"}));
  const size_t n = logger.messages.size();
  // The warning with severity 2 comes just before the summary with severity 1.
  EXPECT_EQ(logger.messages[n - 2], (std::pair<int, std::string>{2, "quorvel: " + text + "; partial claim"}));
  EXPECT_EQ(logger.messages[n - 1], (std::pair<int, std::string>{1, "quorvel: claimed 4 of 5 nodes"}));
}

// x -> DynamicQuantizeLinear -> MatMulInteger(B) -> Cast -> Mul by a scale:
// the activation scale times a constant weight scale (fuses), or a constant
// alone (does not: the rewrite would drop the activation scale).
struct QuantChain {
  // The constant weight values, attached to the graph as initializers by each test.
  std::vector<const OrtNode*> nodes;
  std::vector<const OrtValueInfo*> inits;
  const OrtValueInfo* x = nullptr;
  const OrtValueInfo* y = nullptr;
};

// Builds either chain. With `fuses`, the final Mul takes the product of the activation scale xs
// and the weight scale ws. Otherwise the final Mul takes ws alone, and a Relu over xs gives the
// graph its output.
QuantChain quant_chain(fake::Builder& b, bool fuses) {
  QuantChain c;
  // Stores the data in b.values and makes a value info pointing at it, recording the info so the
  // test can attach it as an initializer.
  auto constant = [&](const std::string& name, int elem, std::vector<int64_t> dims, std::vector<uint8_t> bytes) {
    OrtValue& v = b.values.emplace_back();
    v.info.elem = elem;
    v.info.dims = dims;
    v.data = std::move(bytes);
    OrtValueInfo* info = b.info(name, elem, dims);
    info->init = &v;
    c.inits.push_back(info);
    return info;
  };
  OrtValueInfo* w = constant("w", 2, {2, 2}, {1, 2, 3, 4});
  OrtValueInfo* ws = constant("ws", 1, {}, fake::bytes_of_floats({0.5f}));
  OrtValueInfo* x = b.info("x");
  OrtValueInfo *xq = b.info("xq", 2), *xs = b.info("xs", 1, {}), *xz = b.info("xz", 2, {});
  OrtValueInfo *i = b.info("i", 6), *f = b.info("f"), *s = b.info("s", 1, {}), *y = b.info("y");
  c.nodes = {&b.node("DynamicQuantizeLinear", "dq", {x}, {xq, xs, xz}), &b.node("MatMulInteger", "mi", {xq, w, xz}, {i}),
             &b.node("Cast", "cast", {i}, {f})};
  if (fuses) {
    c.nodes.push_back(&b.node("Mul", "p", {xs, ws}, {s}));
    c.nodes.push_back(&b.node("Mul", "m", {f, s}, {y}));
  } else {
    c.nodes.push_back(&b.node("Mul", "m", {f, ws}, {y}));
    c.nodes.push_back(&b.node("Relu", "r", {xs}, {s}));
  }
  c.x = x;
  // The graph output is the Relu result s in the non-fusing variant.
  c.y = fuses ? y : s;
  return c;
}

TEST_F(ProviderTest, QuantisedNodesAreClaimedOnlyWhenTheirChainFuses) {
  {
    const QuantChain c = quant_chain(b, true);
    OrtGraph& g = b.graph(c.nodes, {c.x}, {c.y});
    // Attaching the initializers is what makes w and ws constants of this graph.
    g.inits = c.inits;
    EXPECT_EQ(capability(g), 0);
    ASSERT_EQ(support.calls.size(), 1u);
    // Both quantised nodes are claimed together with the rest of the chain in one call.
    EXPECT_EQ(claimed_names(0), (std::vector<std::string>{"dq", "mi", "cast", "p", "m"}));
  }
  {
    Events ev;
    const QuantChain c = quant_chain(b, false);
    OrtGraph& g = b.graph(c.nodes, {c.x}, {c.y});
    g.inits = c.inits;
    EXPECT_EQ(capability(g), 0);
    // The single call is still the one from the first block, since support persists, so the second
    // graph added none.
    EXPECT_EQ(support.calls.size(), 1u);  // nothing more claimed
    const std::string msg = ev.field("claiming nothing; the CPU provider runs this graph", "msg");
    // Both quantised operators are reported as missing, because their chain did not fuse.
    EXPECT_NE(msg.find("MatMulInteger x1"), std::string::npos) << msg;
    EXPECT_NE(msg.find("DynamicQuantizeLinear x1"), std::string::npos) << msg;
  }
}

TEST_F(ProviderTest, PartialClaimSplitsAroundAnUnsupportedNodeOnAPath) {
  p->options.partial = true;
  OrtValueInfo* x = b.info("x");
  OrtValueInfo* a = b.info("a");
  OrtValueInfo* s = b.info("s");
  OrtValueInfo* c = b.info("c");
  OrtNode& na = b.node("Relu", "a", {x}, {a});
  OrtNode& ns = b.node("Softplus", "s", {a}, {s});
  OrtNode& nc = b.node("Add", "c", {s, a}, {c});
  // c reads a directly and also through Softplus, so a path between a and c passes an unsupported
  // node, and the two are claimed in separate calls.
  EXPECT_EQ(capability(b.graph({&na, &ns, &nc}, {x}, {c})), 0);
  ASSERT_EQ(support.calls.size(), 2u);
  EXPECT_EQ(claimed_names(0), (std::vector<std::string>{"a"}));
  EXPECT_EQ(claimed_names(1), (std::vector<std::string>{"c"}));
}

TEST_F(ProviderTest, ImplicitInputsCountAsPaths) {
  // u(unsupported) feeds an If only through its branch (an implicit input).
  p->options.partial = true;
  OrtValueInfo* x = b.info("x");
  OrtValueInfo* a = b.info("a");
  OrtValueInfo* u = b.info("u");
  OrtValueInfo* cond = b.info("cond", 9, {});
  OrtValueInfo* r = b.info("r");
  OrtNode& na = b.node("Relu", "a", {x}, {a});
  OrtNode& nu = b.node("Softplus", "u", {a}, {u});
  // The branch reads u, so the only path from u to the If runs through its implicit input.
  OrtNode& branch_node = b.node("Neg", "neg", {u}, {});
  OrtGraph& branch = b.graph({&branch_node});
  OrtNode& iff = b.node("If", "if", {cond}, {r});
  iff.implicit = {u};
  iff.subgraphs = {{"then_branch", &branch}, {"else_branch", &branch}};
  EXPECT_EQ(capability(b.graph({&na, &nu, &iff})), 0);
  ASSERT_EQ(support.calls.size(), 2u);
  // The If depends on a through the unsupported u, so it cannot join a's group and is claimed in a
  // second call.
  EXPECT_EQ(claimed_names(1), (std::vector<std::string>{"if"}));
}

TEST_F(ProviderTest, MissingOperatorsAreCountedHighestFirst) {
  std::vector<const OrtNode*> ns = {&b.node("Bar", "b", {}, {}), &b.node("Foo", "f1", {}, {}),
                                    &b.node("Foo", "f2", {}, {}), &b.node("Frob", "x", {}, {}, "ai.onnx")};
  Events ev;
  capability(b.graph(ns));
  const std::string msg = ev.with("claiming nothing; the CPU provider runs this graph")[0]->field("msg")->value;
  // Missing operators are counted by domain and name, the most frequent first. An empty domain
  // prints no prefix, while ai.onnx prints one.
  EXPECT_EQ(msg.rfind("4 of 4 nodes use ops this provider lacks: Foo x2, ", 0), 0u) << msg;
  EXPECT_NE(msg.find("ai.onnx::Frob x1"), std::string::npos);
  EXPECT_NE(msg.find("Bar x1"), std::string::npos);
}

TEST_F(ProviderTest, AControlFlowNodeIsClaimedOnlyWithItsNestedGraphs) {
  OrtGraph& good = b.graph({&b.node("Neg", "n", {}, {})});
  OrtGraph& bad = b.graph({&b.node("Softplus", "s", {}, {})});
  OrtNode& iff = b.node("If", "if", {}, {});
  // An If is supported only when every nested graph is, so one Softplus branch makes it count as a
  // missing operator.
  iff.subgraphs = {{"then_branch", &good}, {"else_branch", &bad}};
  Events ev;
  capability(b.graph({&iff}));
  EXPECT_TRUE(support.calls.empty());
  EXPECT_NE(ev.with("claiming nothing; the CPU provider runs this graph")[0]->field("msg")->value.find("If x1"),
            std::string::npos);
  iff.subgraphs = {{"then_branch", &good}, {"else_branch", &good}};
  capability(b.graph({&iff}));
  // The first claim made no call, so this single call comes from the If with two supported
  // branches.
  EXPECT_EQ(support.calls.size(), 1u);
}

TEST_F(ProviderTest, NestedAndEmptyGraphsAreNotClaimed) {
  OrtGraph& nested = b.graph({&b.node("Relu", "r", {}, {})});
  // A parent node marks the graph as nested, and the provider leaves it for the control-flow node
  // that owns it.
  nested.parent = &b.node("If", "owner", {}, {});
  Events ev;
  EXPECT_EQ(capability(nested), 0);
  // An empty graph is also success without a claim, and logs its own event once.
  EXPECT_EQ(capability(b.graph({})), 0);
  EXPECT_TRUE(support.calls.empty());
  EXPECT_EQ(ev.with("empty graph, nothing to claim").size(), 1u);
  EXPECT_EQ(ev.with("leaving nested graph intact for its owning control-flow operator").size(), 1u);
}

TEST_F(ProviderTest, ClaimFailuresBecomeStatuses) {
  OrtGraph& g = b.graph({&b.node("Relu", "r", {}, {})});
  // The fake support info rejects the claim, and the provider returns that as status code 11.
  support.fail = "graph changed";
  EXPECT_EQ(capability(g), 11);
  // Without this function the provider cannot tell nested graphs apart, so it fails with a message
  // naming it.
  fake::table.Graph_GetParentNode = nullptr;
  OrtStatus* st = p->GetCapability(p, &g, &support);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->msg, "onnxruntime: OrtApi::Graph_GetParentNode is not available");
  delete st;
}

// ---- compilation ----

class Compile : public ProviderTest {
 protected:
  // One fused graph: y = Relu(x), x of shape [2].
  const OrtGraph* relu_graph(const std::string& name) {
    OrtValueInfo* x = b.info("x");
    OrtValueInfo* y = b.info("y");
    OrtGraph& g = b.graph({&b.node("Relu", "relu", {x}, {y})}, {x}, {y});
    g.name = name;
    return &g;
  }
  // Makes a node that carries only a name, which Compile copies into the compute record.
  const OrtNode* fused(const std::string& name) { return &b.node("", name, {}, {}); }
};

TEST_F(Compile, EachFusedNodeGetsAComputeRecordAndAProgram) {
  const OrtGraph* graphs[] = {relu_graph("g0"), relu_graph("g1")};
  const OrtNode* nodes[] = {fused("fused0"), fused("")};
  OrtNodeComputeInfo* infos[2] = {};
  // The EP-context slots are preset to a non-null sentinel, showing that Compile clears each of
  // them.
  OrtNode* ctx_nodes[2] = {reinterpret_cast<OrtNode*>(1), reinterpret_cast<OrtNode*>(1)};
  Events ev;
  OrtStatus* st = p->Compile(p, graphs, nodes, 2, infos, ctx_nodes);
  ASSERT_EQ(st, nullptr) << st->msg;
  EXPECT_EQ(p->programs.size(), 2u);
  EXPECT_EQ(ctx_nodes[0], nullptr);
  EXPECT_EQ(ctx_nodes[1], nullptr);
  auto compiling = ev.with("compiling subgraph");
  ASSERT_EQ(compiling.size(), 2u);
  EXPECT_EQ(compiling[1]->field("index")->value, "1");
  EXPECT_EQ(compiling[1]->field("count")->value, "2");
  // A fused node with an empty name is still compiled and is logged with an empty name.
  EXPECT_EQ(compiling[1]->field("fused")->value, "");
  auto* first = quorvel::ep::compute::ComputeInfo::from(infos[0]);
  EXPECT_EQ(first->name, "fused0");
  EXPECT_EQ(first->ort_version_supported, 29u);
  // The record and the provider share the same program, one program per fused node.
  EXPECT_EQ(first->program, p->programs[0]);

  p->ReleaseNodeComputeInfos(p, infos, 2);
  auto released = ev.with("compute infos released");
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0]->field("n")->value, "2");
  EXPECT_EQ(p->programs.size(), 2u);
  // Releasing the records drops their references, so the provider holds the only remaining
  // reference to each program.
  EXPECT_EQ(p->programs[0].use_count(), 1);
}

TEST_F(Compile, AFailingNodeStopsTheCallAfterTheEarlierOnes) {
  OrtValueInfo* seq = b.info("s");
  seq->type.kind = 3;  // a map: not importable
  OrtGraph& broken = b.graph({}, {seq}, {});
  const OrtGraph* graphs[] = {relu_graph("g0"), &broken};
  const OrtNode* nodes[] = {fused("fused0"), fused("fused1")};
  OrtNodeComputeInfo* infos[2] = {};
  // Compile stops at the second graph and returns its status. The first record stays filled for
  // the caller to release, and the provider keeps only the first program.
  OrtStatus* st = p->Compile(p, graphs, nodes, 2, infos, nullptr);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->code, 9);
  EXPECT_EQ(st->msg, "unsupported: value 's' is not a tensor or sequence");
  delete st;
  EXPECT_NE(infos[0], nullptr);
  EXPECT_EQ(infos[1], nullptr);
  EXPECT_EQ(p->programs.size(), 1u);
  quorvel::ep::compute::ComputeInfo::release(infos[0]);
}

}  // namespace
