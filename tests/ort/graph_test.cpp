/*
 * Tests the ONNX Runtime graph reader against the fake API objects: attribute decoding, tensor
 * value copying, value descriptions and whole-graph import. Each case builds fake objects in the
 * Graph fixture's deques and passes pointers to a graph:: function. It then checks the returned ir
 * values, the thrown error text caught by error_text, the events recorded by Events, and
 * fake::counters, which show that every object the reader obtained was released. Cases that empty
 * or replace table entries rely on the fixture's TearDown to refill the table.
 */
#include "capture.h"
#include "ort/graph.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "logging.h"
#include "ort/fake_ort.h"
#include "errors.h"

namespace {

using quorvel::testing::error_text;
using quorvel::error::Error;
using quorvel::host::tensor::HostTensor;
namespace graph = quorvel::ort::graph;
namespace ir = quorvel::ir;

using quorvel::testing::Events;

// Byte image of v in host layout, used as an attribute payload; raw<int64_t>({-7}) gives 8 bytes.
template <typename T>
std::vector<uint8_t> raw(const std::vector<T>& v) {
  std::vector<uint8_t> b(v.size() * sizeof(T));
  if (!v.empty()) std::memcpy(b.data(), v.data(), b.size());
  return b;
}

// Unlike fake::Builder, node() here takes const pointers and sets no producer on its outputs.
class Graph : public fake::Test {
 protected:
  // Storage that keeps the fake objects alive and their addresses stable.
  std::deque<OrtValueInfo> infos;
  std::deque<OrtNode> nodes;
  std::deque<OrtGraph> graphs;
  std::deque<OrtOpAttr> attrs;
  std::deque<OrtValue> values;

  const OrtValueInfo* info(std::string name, int elem = 1, std::vector<int64_t> dims = {2}) {
    return &infos.emplace_back(fake::tensor_info(std::move(name), elem, std::move(dims)));
  }
  OrtNode& node(std::string op, std::string name, std::vector<const OrtValueInfo*> in,
                std::vector<const OrtValueInfo*> out) {
    OrtNode& n = nodes.emplace_back();
    n.op = std::move(op);
    n.name = std::move(name);
    n.inputs = std::move(in);
    n.outputs = std::move(out);
    return n;
  }
  const OrtOpAttr* attr(std::string name, int type, std::vector<uint8_t> payload) {
    OrtOpAttr& a = attrs.emplace_back();
    a.name = std::move(name);
    a.type = type;
    a.payload = std::move(payload);
    return &a;
  }
  OrtValue* value(OrtValue v) { return &values.emplace_back(std::move(v)); }
};

// ---- attributes ----

TEST_F(Graph, AttributesOfEveryReadKind) {
  // Each call pairs an attribute type number with a payload laid out for it; the std::get
  // alternative checked shows what read_attr produces.
  auto i = graph::read_attr(attr("i", 1, raw<int64_t>({-7})));
  ASSERT_TRUE(i);
  EXPECT_EQ(std::get<int64_t>(i->value), -7);
  auto f = graph::read_attr(attr("f", 3, raw<float>({2.5f})));
  EXPECT_EQ(std::get<float>(f->value), 2.5f);
  // A 20-byte integer list keeps two whole integers.
  std::vector<uint8_t> twenty = raw<int64_t>({1, -2, 3});
  // 24 bytes cut to 20 give 20 / 8 = 2 whole integers; the remaining 4 bytes are dropped.
  twenty.resize(20);
  auto ints = graph::read_attr(attr("ints", 2, twenty));
  EXPECT_EQ(std::get<std::vector<int64_t>>(ints->value), (std::vector<int64_t>{1, -2}));
  auto floats = graph::read_attr(attr("floats", 4, raw<float>({0.5f, -1.0f})));
  EXPECT_EQ(std::get<std::vector<float>>(floats->value), (std::vector<float>{0.5f, -1.0f}));
  // Trailing NUL bytes are trimmed from a string payload.
  auto s = graph::read_attr(attr("s", 5, {'a', 'b', 'c', 0, 0}));
  EXPECT_EQ(std::get<std::string>(s->value), "abc");
  auto bad = graph::read_attr(attr("s", 5, {'a', 0xFF}));
  // A byte that is not valid UTF-8 becomes the replacement character U+FFFD, encoded as EF BF BD.
  EXPECT_EQ(std::get<std::string>(bad->value), "a\xEF\xBF\xBD");
  // These types yield an empty result, so the attribute is skipped, while type 6 below throws.
  EXPECT_FALSE(graph::read_attr(attr("g", 7, {})));
  EXPECT_FALSE(graph::read_attr(attr("x", 0, {})));
  EXPECT_FALSE(graph::read_attr(attr("x", 9, {})));
  EXPECT_EQ(error_text([&] { graph::read_attr(attr("strs", 6, {})); }), "unsupported: string-list attributes");
}

TEST_F(Graph, EmptyListsNeedOnlyTheSizeQuery) {
  // With an empty payload, read_attr stops once the size query reports 0.
  auto ints = graph::read_attr(attr("ints", 2, {}));
  EXPECT_TRUE(std::get<std::vector<int64_t>>(ints->value).empty());
  auto empty = graph::read_attr(attr("s", 5, {}));
  EXPECT_EQ(std::get<std::string>(empty->value), "");
  // The size query's status is released unread.
  EXPECT_EQ(fake::counters.read_attr, 2);
  // In the fake, a size query with a null buffer returns a failing status; two reads give two
  // released statuses.
  EXPECT_EQ(fake::counters.statuses_released, 2);
}

TEST_F(Graph, TensorAttributesAreCopiedAndReleased) {
  // Built by hand because attr() does not set tensor.
  OrtOpAttr& a = attrs.emplace_back();
  a.name = "value";
  a.type = 8;
  a.tensor = value(fake::tensor_f32({2}, {1.0f, 2.0f}));
  auto t = graph::read_attr(&a);
  ASSERT_TRUE(t);
  const auto& tensor = *std::get<ir::Attr::TensorPtr>(t->value);
  EXPECT_EQ(tensor.shape, (quorvel::host::tensor::Shape{2}));
  EXPECT_EQ(tensor.as_f32().to_vector(), (std::vector<float>{1.0f, 2.0f}));
  // The copy from OpAttr_GetTensorAttributeAsOrtValue is released once it has been read.
  EXPECT_EQ(fake::counters.values_released, 1);
  // A string tensor fails, and the value is released all the same.
  a.tensor->info.elem = 8;
  EXPECT_EQ(error_text([&] { graph::read_attr(&a); }), "unsupported: tensor element type 8");
  EXPECT_EQ(fake::counters.values_released, 2);
  // Each read obtains one type-and-shape info and releases it, on failure as on success.
  EXPECT_EQ(fake::counters.infos_released, 2);
  // No tensor from ONNX Runtime: skipped.
  a.tensor = nullptr;
  // A nullptr tensor with a success status is treated as a skip, not an error.
  EXPECT_FALSE(graph::read_attr(&a));
}

TEST_F(Graph, PayloadReaderNeedsReadOpAttr) {
  fake::table.ReadOpAttr = nullptr;
  // The list path and the scalar path report the missing entry with different text.
  EXPECT_EQ(error_text([&] { graph::read_attr(attr("ints", 2, {})); }), "onnxruntime: ReadOpAttr missing");
  EXPECT_EQ(error_text([&] { graph::read_attr(attr("i", 1, raw<int64_t>({1}))); }),
            "onnxruntime: OrtApi::ReadOpAttr is not available");
}

// ---- tensor values ----

TEST_F(Graph, TensorValues) {
  // Empty dims make a scalar of one element.
  OrtValue scalar = fake::tensor_f32({}, {4.5f});
  EXPECT_EQ(graph::read_value(&scalar).as_f32().to_vector(), (std::vector<float>{4.5f}));

  // A zero dimension with no data reads as an empty tensor.
  OrtValue empty = fake::tensor_f32({3, 0}, {});
  HostTensor e = graph::read_value(&empty);
  EXPECT_EQ(e.shape, (quorvel::host::tensor::Shape{3, 0}));
  EXPECT_EQ(e.numel(), 0u);

  OrtValue half;
  half.info.elem = 10;
  half.info.dims = {2};
  // The 16-bit payload is converted, so the result has dtype F32.
  half.data = raw<uint16_t>({0x3C00, 0xC000});  // 1.0, -2.0
  HostTensor h = graph::read_value(&half);
  EXPECT_EQ(h.dtype(), ir::DType::F32);
  EXPECT_EQ(h.as_f32().to_vector(), (std::vector<float>{1.0f, -2.0f}));

  OrtValue flags;
  flags.info.elem = 9;
  flags.info.dims = {3};
  // Each nonzero byte reads as 1, and the result is read as I64.
  flags.data = {0, 1, 2};
  HostTensor b = graph::read_value(&flags);
  EXPECT_EQ(b.as_i64().to_vector(), (std::vector<int64_t>{0, 1, 1}));
  // One info is released per read_value call above.
  EXPECT_EQ(fake::counters.infos_released, 4);
}

TEST_F(Graph, MalformedTensorValuesAreErrors) {
  const int64_t big = std::numeric_limits<int64_t>::max();
  // Each case throws with exactly the given text. A single dimension of 2^62 fits in int64, yet it
  // is still reported as overflowing.
  const struct {
    int elem;
    std::vector<int64_t> dims;
    const char* text;
  } cases[] = {
      {1, {2, -1}, "shape: negative dimension in [2, -1]"},
      {1, {big, big}, "shape: tensor size overflows for shape [9223372036854775807, 9223372036854775807]"},
      {1, {int64_t{1} << 62}, "shape: tensor size overflows for shape [4611686018427387904]"},
      {8, {1}, "unsupported: tensor element type 8"},
  };
  for (const auto& c : cases) {
    OrtValue v;
    v.info.elem = c.elem;
    v.info.dims = c.dims;
    EXPECT_EQ(error_text([&] { graph::read_value(&v); }), c.text);
  }
  // The info is released on these error paths too, once per case.
  EXPECT_EQ(fake::counters.infos_released, 4);
  // An overflowing product with a zero dimension is simply empty.
  OrtValue zero;
  // big * big would overflow, but the zero dimension makes the tensor empty instead of an error.
  zero.info.dims = {big, big, 0};
  EXPECT_EQ(graph::read_value(&zero).numel(), 0u);
}

// ---- import ----

TEST_F(Graph, ValueDescriptions) {
  // -1 becomes an unknown dimension (nullopt), while 0 stays a known 0.
  const OrtValueInfo* x = info("x", 1, {-1, 3, 0});
  ir::ValueDesc d = graph::value_desc(x);
  EXPECT_EQ(d.name, "x");
  EXPECT_EQ(d.dims, (std::vector<std::optional<int64_t>>{std::nullopt, 3, 0}));
  EXPECT_EQ(d.dtype, ir::DType::F32);

  EXPECT_TRUE(d.rank_known);

  // A declared scalar has a known rank of 0; a value without shape
  // information has no dimensions either, and an unknown rank.
  fake::counters.get_dimensions = 0;
  // The counter was reset above, so this shows that a rank-0 shape never calls GetDimensions.
  const ir::ValueDesc s = graph::value_desc(info("s", 7, {}));
  EXPECT_TRUE(s.dims.empty());
  EXPECT_TRUE(s.rank_known);
  EXPECT_EQ(fake::counters.get_dimensions, 0);
  OrtValueInfo& unshaped = infos.emplace_back(fake::tensor_info("u", 1, {}));
  // has_shape false is what makes the rank unknown; an empty dims list alone means rank 0.
  unshaped.type.tensor.has_shape = false;
  const ir::ValueDesc u = graph::value_desc(&unshaped);
  EXPECT_TRUE(u.dims.empty());
  EXPECT_FALSE(u.rank_known);

  OrtValueInfo& seq = infos.emplace_back();
  seq.name = "seq";
  // kind 2 is a sequence, whose description carries no dims.
  seq.type.kind = 2;
  ir::ValueDesc sd = graph::value_desc(&seq);
  EXPECT_TRUE(sd.sequence);
  EXPECT_TRUE(sd.dims.empty());

  OrtValueInfo& map = infos.emplace_back();
  map.name = "m";
  map.type.kind = 3;
  // A map is neither tensor nor sequence, and the error names the value.
  EXPECT_EQ(error_text([&] { graph::value_desc(&map); }), "unsupported: value 'm' is not a tensor or sequence");
  EXPECT_EQ(error_text([&] { graph::value_desc(info("c", 14)); }), "unsupported: tensor element type 14");
}

TEST_F(Graph, ImportsNodesAttributesAndInitializers) {
  const OrtValueInfo* x = info("x");
  const OrtValueInfo* w = info("w");
  const OrtValueInfo* y = info("y");
  const OrtValueInfo* z = info("z");
  // wi and dup share the name "w"; the later initializer wins, so the one kept holds 9.0.
  OrtValueInfo& wi = infos.emplace_back(fake::tensor_info("w", 1, {2}));
  wi.init = value(fake::tensor_f32({2}, {1.0f, 2.0f}));
  OrtValueInfo& dup = infos.emplace_back(fake::tensor_info("w", 1, {1}));
  dup.init = value(fake::tensor_f32({1}, {9.0f}));
  // A null input slot is imported as the empty name, which keeps the later inputs in their
  // positions.
  OrtNode& clip = node("Clip", "", {x, nullptr, w}, {y});
  // Of the two "k" attributes, the later value 2 wins; "odd" has type 0 and is skipped with an
  // event.
  clip.attrs = {attr("k", 1, raw<int64_t>({1})), attr("k", 1, raw<int64_t>({2})), attr("odd", 0, {})};
  OrtNode& add = node("Add", "add", {y, w}, {z});
  add.domain = "ai.onnx";
  OrtGraph& g = graphs.emplace_back();
  g.name = "main";
  g.inputs = {x};
  g.outputs = {z};
  g.inits = {&wi, &dup};
  g.nodes = {&clip, &add};

  Events ev;
  ir::Graph out = graph::import(&g);
  EXPECT_EQ(out.name, "main");
  ASSERT_EQ(out.nodes.size(), 2u);
  EXPECT_EQ(out.nodes[0].name, "");
  EXPECT_EQ(out.nodes[0].inputs, (std::vector<std::string>{"x", "", "w"}));
  EXPECT_EQ(out.nodes[0].attr_i("k", 0), 2);
  EXPECT_EQ(out.nodes[0].attrs.count("odd"), 0u);
  EXPECT_EQ(out.nodes[1].domain, "ai.onnx");
  ASSERT_EQ(out.initializers.size(), 1u);
  EXPECT_EQ(out.initializers.at("w")->as_f32().to_vector(), (std::vector<float>{9.0f}));
  auto skipped = ev.with("attribute type skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]->field("attr")->value, "odd");
  auto imported = ev.with("graph imported");
  ASSERT_EQ(imported.size(), 1u);
  EXPECT_EQ(imported[0]->field("nodes")->value, "2");
  EXPECT_EQ(imported[0]->field("initializers")->value, "1");
  // The byte total counts both initializers, 8 + 4 = 12, although only one is kept.
  EXPECT_EQ(imported[0]->field("initializer_bytes")->value, "12 B");
  EXPECT_EQ(imported[0]->field("inputs")->value, "[\"x\"]");
  EXPECT_EQ(imported[0]->field("outputs")->value, "[\"z\"]");
}

// With zero counts reported, import never asks for the initializer or node arrays.
TEST_F(Graph, AnEmptyGraphAsksForNoArrays) {
  OrtGraph& g = graphs.emplace_back();
  Events ev;
  ir::Graph out = graph::import(&g);
  EXPECT_EQ(out.name, "");
  EXPECT_EQ(fake::counters.get_initializers, 0);
  EXPECT_EQ(fake::counters.get_nodes, 0);
  EXPECT_EQ(ev.with("graph imported")[0]->field("initializer_bytes")->value, "0 B");
}

// A non-constant initializer stays a graph input. scale, already declared as an input, is not
// repeated, and hidden is appended after the declared inputs.
TEST_F(Graph, AnOverridableInitializerIsAGraphInputNotAConstant) {
  const OrtValueInfo* x = info("x");
  OrtValueInfo& scale = infos.emplace_back(fake::tensor_info("scale", 1, {2}));
  scale.constant = false;
  scale.init = value(fake::tensor_f32({2}, {2.0f, 3.0f}));
  OrtValueInfo& hidden = infos.emplace_back(fake::tensor_info("hidden", 1, {2}));
  hidden.constant = false;
  hidden.init = value(fake::tensor_f32({2}, {4.0f, 5.0f}));
  OrtGraph& g = graphs.emplace_back();
  g.inputs = {x, &scale};
  g.inits = {&scale, &hidden};
  ir::Graph out = graph::import(&g);
  EXPECT_TRUE(out.initializers.empty());
  ASSERT_EQ(out.inputs.size(), 3u);
  EXPECT_EQ(out.inputs[1].name, "scale");
  EXPECT_EQ(out.inputs[2].name, "hidden");
}

TEST_F(Graph, NestedGraphsBecomeGraphAttributes) {
  const OrtValueInfo* c = info("c", 9, {});
  const OrtValueInfo* x = info("x");
  const OrtValueInfo* r = info("r");
  const OrtValueInfo* a = info("a");
  const OrtValueInfo* b = info("b");
  OrtGraph& then_g = graphs.emplace_back();
  then_g.name = "then";
  then_g.outputs = {a};
  then_g.nodes = {&node("Neg", "n", {x}, {a})};
  OrtGraph& else_g = graphs.emplace_back();
  else_g.name = "else";
  else_g.outputs = {b};
  else_g.nodes = {&node("Abs", "m", {x}, {b})};
  OrtNode& iff = node("If", "if", {c}, {r});
  // The type-7 attributes are skipped, giving two events, and the node's subgraph list supplies
  // the graph attributes instead.
  iff.attrs = {attr("then_branch", 7, {}), attr("else_branch", 7, {})};
  iff.subgraphs = {{"then_branch", &then_g}, {"else_branch", &else_g}};
  OrtGraph& g = graphs.emplace_back();
  g.name = "main";
  g.nodes = {&iff};

  Events ev;
  ir::Graph out = graph::import(&g);
  const ir::Node& n = out.nodes.at(0);
  ASSERT_EQ(n.attrs.at("then_branch").kind(), ir::Attr::Graph);
  EXPECT_EQ(std::get<ir::Attr::GraphPtr>(n.attrs.at("else_branch").value)->nodes.at(0).op_type, "Abs");
  // x is used inside the branches but produced in neither, so the If records it as a capture.
  EXPECT_EQ(n.captures(), (std::vector<std::string>{"x"}));
  EXPECT_EQ(ev.with("attribute type skipped").size(), 2u);
  auto imported = ev.with("graph imported");
  // Each nested graph logs its import before its parent, so main comes last.
  ASSERT_EQ(imported.size(), 3u);
  EXPECT_EQ(imported[0]->field("graph")->value, "then");
  EXPECT_EQ(imported[2]->field("graph")->value, "main");
}

TEST_F(Graph, NestingDeeperThanTheLimitIsRefused) {
  // Graph k holds one If whose branch is graph k + 1; the innermost If
  // ("if0") is the one past the limit.
  auto chain = [&](size_t levels) {
    // The chain builds that many If levels; 64 import, and 65 is refused at the innermost If.
    const OrtValueInfo* c = info("c", 9, {});
    OrtGraph* inner = &graphs.emplace_back();
    for (size_t k = 0; k < levels; ++k) {
      OrtNode& n = node("If", "if" + std::to_string(k), {c}, {});
      n.subgraphs = {{"then_branch", inner}};
      OrtGraph& outer = graphs.emplace_back();
      outer.nodes = {&n};
      inner = &outer;
    }
    return inner;
  };
  EXPECT_NO_THROW(graph::import(chain(64)));
  EXPECT_EQ(error_text([&] { graph::import(chain(65)); }), "model: If(if0): nested graphs deeper than 64 levels");
}

TEST_F(Graph, SoftmaxBeforeOpset13FlattensAtItsAxis) {
  const OrtValueInfo* x = info("x", 1, {2, 3, 4});
  const OrtValueInfo* y = info("y", 1, {2, 3, 4});
  OrtNode& old = node("Softmax", "sm", {x}, {y});
  // Since version 11 is below 13, so the node is rewritten as four nodes.
  old.since = 11;
  OrtGraph& g = graphs.emplace_back();
  g.nodes = {&old};
  ir::Graph out = graph::import(&g);
  std::vector<std::string> ops;
  for (const ir::Node& n : out.nodes) ops.push_back(n.op_type);
  EXPECT_EQ(ops, (std::vector<std::string>{"Shape", "Flatten", "Softmax", "Reshape"}));
  EXPECT_EQ(out.nodes[1].attr_i("axis", 0), 1);  // the old default
  EXPECT_EQ(out.nodes[2].attr_i("axis", 0), -1);
  // Reshape restores the original shape, which the first node recorded.
  EXPECT_EQ(out.nodes[3].inputs.at(1), out.nodes[0].outputs.at(0));
  EXPECT_EQ(out.nodes[3].outputs, (std::vector<std::string>{"y"}));

  // From since version 13, Softmax is imported unchanged.
  old.since = 13;
  ir::Graph now = graph::import(&g);
  ASSERT_EQ(now.nodes.size(), 1u);
  EXPECT_EQ(now.nodes[0].op_type, "Softmax");
}

TEST_F(Graph, MissingAndFailingFunctionsEndTheImport) {
  OrtGraph& g = graphs.emplace_back();
  g.nodes = {&node("Relu", "r", {}, {})};
  // The count reports one subgraph while the fetch entry is absent, which forces the
  // missing-function error.
  fake::table.Node_GetSubgraphs = nullptr;
  fake::table.Node_GetNumSubgraphs = [](const OrtNode*, size_t* n) noexcept -> OrtStatus* {
    *n = 1;
    return nullptr;
  };
  EXPECT_EQ(error_text([&] { graph::import(&g); }), "onnxruntime: OrtApi::Node_GetSubgraphs is not available");
  // A failing status becomes an error carrying the entry name, the message and the code.
  fake::table.Graph_GetName = [](const OrtGraph*, const char**) noexcept { return fake::fail(6, "gone"); };
  EXPECT_EQ(error_text([&] { graph::import(&g); }), "onnxruntime: Graph_GetName: gone (code 6)");
}

}  // namespace
