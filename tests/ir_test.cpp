/*
 * Unit tests for the IR module: the DType table and its ONNX numbers, Node construction and its
 * typed attribute getters, the Attr variant kinds, and the Graph queries (captures, free names,
 * consumer counts, last use, producers, op histogram). Small helpers build ValueDesc entries by
 * name and turn name lists into sets, so that queries whose order the tests do not pin can be
 * compared. The graph tests build graphs by hand, including a shared Loop body that reads the
 * outer names T and U, and check each query's answer case by case. Errors are checked with
 * expect_error, given the expected kind and message text.
 */
#include "ir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "error.h"
#include "host/tensor.h"
#include "errors.h"

namespace {

using quorvel::testing::expect_error;
using quorvel::error::Error;
using quorvel::host::tensor::HostTensor;
using namespace quorvel::ir;

// Collapses a name list into a set, for queries such as captures and free_names whose output order
// is not relied on; duplicates collapse as well, so a set comparison cannot catch a repeated name,
// which is why the If case below compares a vector instead.
std::set<std::string> as_set(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

// Builds a ValueDesc with only its name set and every other field left at its default; the graph
// tests here only need names.
ValueDesc vd(std::string name) {
  ValueDesc d;
  d.name = std::move(name);
  return d;
}

// ---- element types ----

TEST(DTypeTest, Table) {
  struct Case {
    DType t;
    std::string name;
    std::size_t size;
    std::uint32_t onnx;
    bool is_float;
  };
  // Rows are listed in DType declaration order, because the loop checks that each row's index
  // equals the raw enum value.
  const std::vector<Case> cases = {
      {DType::F32, "f32", 4, 1, true},   {DType::F16, "f16", 2, 10, true}, {DType::F64, "f64", 8, 11, true},
      {DType::I64, "i64", 8, 7, false},  {DType::I32, "i32", 4, 6, false}, {DType::I8, "i8", 1, 3, false},
      {DType::U8, "u8", 1, 2, false},    {DType::Bool, "bool", 1, 9, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<std::size_t>(DType::Value(c.t)), i);  // declaration order
    EXPECT_EQ(c.t.name(), c.name);
    EXPECT_EQ(c.t.size(), c.size);
    EXPECT_EQ(c.t.onnx(), c.onnx);
    EXPECT_EQ(c.t.is_float(), c.is_float);
    // from_onnx must invert onnx() for every known type, e.g. 10 maps back to F16 and 9 to Bool.
    EXPECT_EQ(DType::from_onnx(c.onnx), c.t);
    // Both the DType wrapper and its raw Value are formattable, and both print the short name.
    EXPECT_EQ(fmt::format("{}", c.t), c.name);
    EXPECT_EQ(fmt::format("{}", DType::Value(c.t)), c.name);
  }
  // A default-constructed DType is F32.
  EXPECT_EQ(DType(), DType::F32);
}

TEST(DTypeTest, UnknownOnnxNumbers) {
  // Numbers outside the table, including 0, gaps between known numbers and the largest uint32, are
  // refused as Unsupported with the number echoed in the message.
  for (std::uint32_t n : {0u, 4u, 5u, 8u, 12u, 13u, 16u, 4294967295u}) {
    SCOPED_TRACE(n);
    expect_error([&] { DType::from_onnx(n); }, Error::Kind::Unsupported,
                 fmt::format("unsupported: tensor element type {}", n));
  }
}

// ---- nodes ----

TEST(NodeTest, MakeInputAndText) {
  // An empty string in inputs marks an omitted optional input: it is kept in inputs as given, but
  // input(1) reports nullopt, exactly as an index past the end does.
  const Node n = Node::make("MatMul", "proj", {"X", "", "W"}, {"Y"});
  EXPECT_EQ(n.op_type, "MatMul");
  EXPECT_EQ(n.name, "proj");
  EXPECT_EQ(n.domain, "");
  EXPECT_TRUE(n.attrs.empty());
  EXPECT_EQ(n.inputs, (std::vector<std::string>{"X", "", "W"}));
  EXPECT_EQ(n.outputs, (std::vector<std::string>{"Y"}));
  EXPECT_EQ(n.input(0), std::optional<std::string_view>("X"));
  EXPECT_EQ(n.input(1), std::nullopt);
  EXPECT_EQ(n.input(2), std::optional<std::string_view>("W"));
  EXPECT_EQ(n.input(3), std::nullopt);
  // text() is op_type followed by the node name in parentheses; an empty name gives empty
  // parentheses, as in the Relu case.
  EXPECT_EQ(n.text(), "MatMul(proj)");
  EXPECT_EQ(fmt::format("{}", n), "MatMul(proj)");
  EXPECT_EQ(Node::make("Relu", "", {}, {}).text(), "Relu()");
}

// Fixture node holding one attribute of each Attr kind, plus empty and two-element ints lists and
// a large int, so every getter can be tried against every kind.
class NodeGetters : public ::testing::Test {
 protected:
  void SetUp() override {
    n.attrs["int"] = Attr::of_int(2);
    n.attrs["ints0"] = Attr::of_ints({});
    n.attrs["ints1"] = Attr::of_ints({3});
    n.attrs["ints2"] = Attr::of_ints({3, 4});
    n.attrs["float"] = Attr::of_float(1.25f);
    n.attrs["floats1"] = Attr::of_floats({9.0f});
    n.attrs["str"] = Attr::of_str("linear");
    n.attrs["strs"] = Attr::of_strs({"a"});
    n.attrs["tensor"] = Attr::of_tensor(std::make_shared<HostTensor>(HostTensor::const_i64(5)));
    n.attrs["graph"] = Attr::of_graph(std::make_shared<Graph>());
    n.attrs["big"] = Attr::of_int(16777217);  // 2^24 + 1: not a float
  }
  Node n = Node::make("Op", "n", {}, {});
};

TEST_F(NodeGetters, AttrI) {
  // attr_i returns a stored int, or the single element of a one-element ints list (ints1 gives 3);
  // empty or longer lists, floats, every other kind and a missing name all fall back to the
  // default 7.
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"missing", 7}, {"int", 2}, {"ints0", 7}, {"ints1", 3}, {"ints2", 7}, {"float", 7},
      {"floats1", 7}, {"str", 7}, {"tensor", 7}, {"graph", 7},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(n.attr_i(name, 7), want) << name;
}

TEST_F(NodeGetters, AttrF) {
  // attr_f reads a float or converts an int (2 becomes 2.0f), but unlike attr_i it does not unwrap
  // a one-element list, so floats1 falls back to 0.5; big is 16777217, which a float cannot hold.
  const std::vector<std::pair<std::string, float>> cases = {
      {"missing", 0.5f}, {"float", 1.25f}, {"int", 2.0f},  {"floats1", 0.5f},
      {"ints1", 0.5f},   {"str", 0.5f},    {"big", 16777216.0f},  // nearest float, ties to even
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(n.attr_f(name, 0.5f), want) << name;
}

TEST_F(NodeGetters, AttrStrIntsTensor) {
  // attr_str answers only for a single Str; a one-element strs list is not unwrapped.
  EXPECT_EQ(n.attr_str("str"), std::optional<std::string_view>("linear"));
  EXPECT_EQ(n.attr_str("strs"), std::nullopt);
  EXPECT_EQ(n.attr_str("int"), std::nullopt);
  EXPECT_EQ(n.attr_str("missing"), std::nullopt);

  // attr_ints accepts an ints list of any length, including empty, and widens a single int into a
  // one-element list; a floats list gives nullopt.
  EXPECT_EQ(n.attr_ints("ints2"), (std::vector<std::int64_t>{3, 4}));
  EXPECT_EQ(n.attr_ints("ints0"), std::vector<std::int64_t>{});
  EXPECT_EQ(n.attr_ints("int"), std::vector<std::int64_t>{2});
  EXPECT_EQ(n.attr_ints("floats1"), std::nullopt);
  EXPECT_EQ(n.attr_ints("missing"), std::nullopt);

  // attr_tensor gives a pointer to the held tensor, and null for any other kind or a missing name.
  const HostTensor* t = n.attr_tensor("tensor");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->scalar_i64(), 5);
  EXPECT_EQ(n.attr_tensor("int"), nullptr);
  EXPECT_EQ(n.attr_tensor("missing"), nullptr);

  // attr() returns the raw Attr whatever its kind, or null when the name is absent.
  ASSERT_NE(n.attr("graph"), nullptr);
  EXPECT_EQ(n.attr("graph")->kind(), Attr::Graph);
  EXPECT_EQ(n.attr("missing"), nullptr);
}

TEST_F(NodeGetters, SetAttrIReplacesAnyVariant) {
  // set_attr_i overwrites whatever kind was stored (str becomes an Int and no longer reads as a
  // string), creates a missing key, and replaces an existing int.
  n.set_attr_i("str", 1);
  n.set_attr_i("fresh", -4);
  n.set_attr_i("int", 9);
  EXPECT_EQ(n.attr("str")->kind(), Attr::Int);
  EXPECT_EQ(n.attr_i("str", 0), 1);
  EXPECT_EQ(n.attr_str("str"), std::nullopt);
  EXPECT_EQ(n.attr_i("fresh", 0), -4);
  EXPECT_EQ(n.attr_i("int", 0), 9);
}

// kind() depends only on which alternative was built: null tensor and graph pointers still report
// Tensor and Graph.
TEST(AttrTest, KindsFollowTheVariantOrder) {
  EXPECT_EQ(Attr::of_int(1).kind(), Attr::Int);
  EXPECT_EQ(Attr::of_ints({}).kind(), Attr::Ints);
  EXPECT_EQ(Attr::of_float(1).kind(), Attr::Float);
  EXPECT_EQ(Attr::of_floats({}).kind(), Attr::Floats);
  EXPECT_EQ(Attr::of_str("").kind(), Attr::Str);
  EXPECT_EQ(Attr::of_strs({}).kind(), Attr::Strs);
  EXPECT_EQ(Attr::of_tensor(nullptr).kind(), Attr::Tensor);
  EXPECT_EQ(Attr::of_graph(nullptr).kind(), Attr::Graph);
}

// ---- graph queries ----

// A Loop body that reads T (outer) and its own input i.
std::shared_ptr<Graph> loop_body() {
  // The body defines s and p, but b0 reads T and b1 reads U without any definition inside the
  // body; these two names become the Loop node's captures.
  auto body = std::make_shared<Graph>();
  body->inputs = {vd("i"), vd("cond")};
  body->nodes.push_back(Node::make("Add", "b0", {"i", "T"}, {"s"}));
  body->nodes.push_back(Node::make("Mul", "b1", {"s", "U"}, {"p"}));
  body->outputs = {vd("cond"), vd("p")};
  return body;
}

TEST(GraphQueries, CapturesAndFreeNames) {
  // Node inputs do not count as captures: the plain Add below has none, so T and U here come from
  // the body.
  Node loop = Node::make("Loop", "l", {"M", "", "T"}, {"out"});
  loop.attrs["body"] = Attr::of_graph(loop_body());
  EXPECT_EQ(as_set(loop.captures()), (std::set<std::string>{"T", "U"}));
  EXPECT_TRUE(Node::make("Add", "a", {"x", "y"}, {"z"}).captures().empty());

  // Two branches reading the same outer name give it once.
  Node iff = Node::make("If", "c", {"cond"}, {"r"});
  auto then_b = std::make_shared<Graph>();
  then_b->nodes.push_back(Node::make("Neg", "t", {"T"}, {"r1"}));
  then_b->outputs = {vd("r1")};
  auto else_b = std::make_shared<Graph>();
  else_b->outputs = {vd("T")};  // an output that the branch does not define
  iff.attrs["then_branch"] = Attr::of_graph(then_b);
  iff.attrs["else_branch"] = Attr::of_graph(else_b);
  // T is read by a node in one branch and named as an undefined output in the other; both count as
  // captures, and the result holds T once.
  EXPECT_EQ(iff.captures(), (std::vector<std::string>{"T"}));

  Graph g;
  g.inputs = {vd("M")};
  g.initializers["U"] = std::make_shared<HostTensor>(HostTensor::scalar_f32(1));
  g.nodes.push_back(loop);
  // later is read here but produced only by the next node; free_names still treats it as defined,
  // so definition order does not matter.
  g.nodes.push_back(Node::make("Relu", "r", {"out", "later"}, {"y"}));
  g.nodes.push_back(Node::make("Identity", "id", {"ext"}, {"later"}));  // defined after its use
  // dangling is a graph output that nothing defines, so it is free; U is satisfied by the
  // initializer and M by the input.
  g.outputs = {vd("y"), vd("out"), vd("dangling")};
  // T is read by the Loop node and its body, and defined nowhere.
  EXPECT_EQ(as_set(g.free_names()), (std::set<std::string>{"T", "ext", "dangling"}));

  // Adding T as a graph input removes it from the free names, so captures of nested bodies are
  // resolved against the outer graph.
  g.inputs.push_back(vd("T"));
  EXPECT_EQ(as_set(g.free_names()), (std::set<std::string>{"ext", "dangling"}));
  // An empty graph has no free names.
  EXPECT_TRUE(Graph().free_names().empty());
}

TEST(GraphQueries, ConsumerCountsAndLastUse) {
  Graph g;
  g.inputs = {vd("X")};
  g.nodes.push_back(Node::make("Mul", "sq", {"X", "X"}, {"A"}));
  g.nodes.push_back(Node::make("Relu", "r", {"A"}, {"B"}));
  g.nodes.push_back(Node::make("Add", "add", {"B", "X", ""}, {"C"}));
  Node loop = Node::make("Loop", "l", {"", "", "C"}, {"D"});
  loop.attrs["body"] = Attr::of_graph(loop_body());  // captures T and U
  g.nodes.push_back(loop);
  g.nodes.push_back(Node::make("Neg", "n", {"U"}, {"E"}));
  g.outputs = {vd("X"), vd("D")};

  // Each occurrence counts: X is read twice by sq, once by add and once as a graph output, giving
  // 4; the Loop counts once for each capture, and Neg adds a second read of U. Empty inputs and
  // the unread E get no entry.
  const auto counts = g.consumer_counts();
  const std::unordered_map<std::string, std::size_t> want_counts = {
      {"X", 4}, {"A", 1}, {"B", 1}, {"C", 1}, {"T", 1}, {"U", 2}, {"D", 1}};
  EXPECT_EQ(counts, want_counts);

  // last_use gives the index of the last node reading a name, and NEVER for graph outputs, so X,
  // last read by node 2, is kept to the end; captures T and U take the Loop's index 3, and Neg
  // moves U to 4.
  const auto last = g.last_use();
  const std::unordered_map<std::string, std::size_t> want_last = {
      {"X", Graph::NEVER}, {"A", 1}, {"B", 2}, {"C", 3}, {"T", 3}, {"U", 4}, {"D", Graph::NEVER}};
  EXPECT_EQ(last, want_last);
  EXPECT_EQ(Graph::NEVER, std::numeric_limits<std::size_t>::max());
}

TEST(GraphQueries, ProducersLaterNodeWins) {
  Graph g;
  g.nodes.push_back(Node::make("Split", "s", {"X"}, {"a", "", "b"}));
  g.nodes.push_back(Node::make("Relu", "r", {"a"}, {"c"}));
  g.nodes.push_back(Node::make("Neg", "n", {"c"}, {"a"}));
  // Each non-empty output maps to the index of the node writing it; a is written by nodes 0 and 2
  // and the later one wins. The empty Split slot gets no entry.
  const auto prod = g.producers();
  EXPECT_EQ(prod.size(), 3u);
  EXPECT_EQ(prod.at("a"), 2u);
  EXPECT_EQ(prod.at("b"), 0u);
  EXPECT_EQ(prod.at("c"), 1u);
  EXPECT_FALSE(prod.contains(""));
  // Keys view into the graph's own strings.
  EXPECT_EQ(prod.find("b")->first.data(), g.nodes[0].outputs[2].data());
}

TEST(GraphQueries, OpHistogram) {
  struct Case {
    std::vector<std::string> ops;
    std::vector<std::pair<std::string, std::size_t>> want;
  };
  // op_histogram counts by op_type and sorts by descending count, then by the bytes of the name,
  // as the third and fourth cases show.
  const std::vector<Case> cases = {
      {{}, {}},
      {{"Add", "Mul", "Add", "Relu", "MatMul"}, {{"Add", 2}, {"MatMul", 1}, {"Mul", 1}, {"Relu", 1}}},
      // Equal counts by byte order: upper case before lower case, a prefix
      // before its extensions.
      {{"relu", "Relu", "ReluX", "Relu", "relu", "ReluX", "A"},
       {{"Relu", 2}, {"ReluX", 2}, {"relu", 2}, {"A", 1}}},
      {{"\xc3\xa9", "z"}, {{"z", 1}, {"\xc3\xa9", 1}}},  // bytes above 0x7f sort last
  };
  for (const auto& c : cases) {
    Graph g;
    for (const auto& op : c.ops) {
      Node n = Node::make(op, "", {}, {});
      n.domain = "com.example";  // the domain does not split counts
      g.nodes.push_back(std::move(n));
    }
    EXPECT_EQ(g.op_histogram(), c.want);
  }
}

}  // namespace
