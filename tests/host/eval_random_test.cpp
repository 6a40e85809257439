/*
 * Tests per-node random streams for RandomUniformLike and RandomNormalLike. A Streams object maps
 * each stream key, built from the node name and output names, to a SplitMix64 state. That state is
 * set from the seed the first time the key is seen and then advances by one step per draw. The
 * helpers build nodes, evaluate them against one template tensor, and extract f64 values or error
 * texts. Reference draws pin the exact sequences, and further tests cover state carried across
 * runs, the seed being read once, output dtype choice, parameter errors, and failures that leave
 * the state untouched.
 */
#include "host/eval_random.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error.h"
#include "errors.h"

namespace quorvel::host::eval_random {
namespace {

using error::Error;
using tensor::HostTensor;

// Input "x" is the template. The name and outputs together form the stream key, so tests that need
// separate streams change one of them.
ir::Node random_node(std::string_view op, std::string_view name = "rnd",
                     std::vector<std::string_view> outputs = {"y"}) {
  return ir::Node::make(op, name, {"x"}, outputs);
}

// Per SeedIsTheFloatBitPattern, the stream's first state is the bit pattern of this float, so a
// seed of 0.0f starts at state 0.
ir::Node seeded(std::string_view op, float seed) {
  ir::Node n = random_node(op);
  n.attrs["seed"] = ir::Attr::of_float(seed);
  return n;
}

// Uses EXPECT rather than ASSERT for the count, so an empty result still fails loudly through
// at(0) throwing.
HostTensor run(Streams& s, const ir::Node& n, const HostTensor& templ) {
  const HostTensor* in[] = {&templ};
  Outputs out = s.eval(n, in);
  EXPECT_EQ(out.size(), 1u);
  return out.at(0);
}

// A non-f64 tensor gives an empty vector, so the comparison fails instead of dereferencing null.
// brief() shows what came back.
std::vector<double> f64_values(const HostTensor& t) {
  const auto* v = t.get_if<double>();
  EXPECT_NE(v, nullptr) << t.brief();
  return v ? *v : std::vector<double>{};
}

// Unlike run, this lets a test pass an empty input list or a null entry. It returns the error that
// eval throws.
Error error_of(Streams& s, const ir::Node& n, const std::vector<const HostTensor*>& ins) {
  return quorvel::testing::error_of([&] { s.eval(n, ins); }, n.text());
}

// The first draws of the stream seeded with 0 (state 0), from a reference
// SplitMix64 written in Python, turned into 53-bit doubles.
const std::vector<double> kUniformSeed0 = {0.8833108082136426, 0.43152799704850997, 0.026433771592597743,
                                           0.9708819781538285, 0.10634669156721244};

// next_uniform advances the state and returns a value. After one draw from 0 the state equals the
// increment exactly, so the state is stepped before the value is mixed from it.
TEST(RandomStreams, SplitMix64Step) {
  std::uint64_t state = 0;
  EXPECT_EQ(next_uniform(state), kUniformSeed0[0]);
  EXPECT_EQ(state, 0x9E3779B97F4A7C15ull);
  EXPECT_EQ(next_uniform(state), kUniformSeed0[1]);
  EXPECT_EQ(state, 4354685564936845354ull);  // 2 x 0x9E3779B97F4A7C15 mod 2^64
}

// The key is the name, a colon, then the outputs joined by commas. An empty name still keeps the
// colon.
TEST(RandomStreams, StreamKeyJoinsNameAndOutputs) {
  EXPECT_EQ(stream_key(random_node("RandomUniformLike", "drop", {"y", "mask"})), "drop:y,mask");
  EXPECT_EQ(stream_key(random_node("RandomUniformLike", "", {"y"})), ":y");
}

TEST(RandomStreams, UniformContinuesAcrossRuns) {
  Streams s;
  const ir::Node n = seeded("RandomUniformLike", 0.0f);
  const HostTensor templ = HostTensor::f64({0, 0, 0}, {3});
  EXPECT_EQ(f64_values(run(s, n, templ)),
            (std::vector<double>{kUniformSeed0[0], kUniformSeed0[1], kUniformSeed0[2]}));
  // The second run goes on with the fourth draw.
  const HostTensor one = HostTensor::f64({0}, {1});
  EXPECT_EQ(f64_values(run(s, n, one)), std::vector<double>{kUniformSeed0[3]});
  // Both runs use one node, so they share one key and one entry.
  EXPECT_EQ(s.states.size(), 1u);
  // After three draws and then one, the state is 4 increments, so each uniform element costs
  // exactly one step.
  EXPECT_EQ(s.states.at("rnd:y"), 4 * 0x9E3779B97F4A7C15ull);
}

TEST(RandomStreams, NormalContinuesAcrossRuns) {
  Streams s;
  const ir::Node n = seeded("RandomNormalLike", 0.0f);
  EXPECT_EQ(f64_values(run(s, n, HostTensor::f64({0, 0}, {2}))),
            (std::vector<double>{-1.8839083333524405, 0.8645068595575148}));

  // An odd count still uses two draws for its last value: the next run starts
  // at the third draw. Box-Muller of draws 3 and 4, computed in Python.
  Streams t;
  // The one-element run returns only the first value of the pair from draws 1 and 2. The second
  // value (0.8645) is dropped rather than saved, so the next run starts from draws 3 and 4.
  EXPECT_EQ(f64_values(run(t, n, HostTensor::f64({0}, {1}))), std::vector<double>{-1.8839083333524405});
  EXPECT_EQ(f64_values(run(t, n, HostTensor::f64({0, 0}, {2}))),
            (std::vector<double>{0.22760793546360525, -0.04211268468683916}));
}

TEST(RandomStreams, NormalMeanAndScale) {
  Streams s;
  ir::Node n = seeded("RandomNormalLike", 0.0f);
  n.attrs["mean"] = ir::Attr::of_float(2.0f);
  n.attrs["scale"] = ir::Attr::of_float(0.5f);
  // -1.8839083333524405 * 0.5 + 2, exact because 0.5 is a power of two.
  EXPECT_EQ(f64_values(run(s, n, HostTensor::f64({0}, {1}))), std::vector<double>{1.0580458333237797});

  // The new name gives a fresh stream from seed 0 instead of continuing "rnd:y". A scale of 0 is
  // accepted and yields the mean exactly.
  ir::Node zero = seeded("RandomNormalLike", 0.0f);
  zero.name = "zero";
  zero.attrs["mean"] = ir::Attr::of_float(3.0f);
  zero.attrs["scale"] = ir::Attr::of_float(0.0f);
  EXPECT_EQ(f64_values(run(s, zero, HostTensor::f64({0, 0, 0}, {3}))), (std::vector<double>{3.0, 3.0, 3.0}));
}

TEST(RandomStreams, SeedIsTheFloatBitPattern) {
  Streams s;
  const ir::Node n = seeded("RandomUniformLike", 1.0f);
  // From the Python reference seeded with 1065353216 (0x3F800000).
  EXPECT_EQ(f64_values(run(s, n, HostTensor::f64({0}, {1}))), std::vector<double>{0.9898887936586649});
  // After one draw the state is the seed bits plus one increment.
  EXPECT_EQ(s.states.at("rnd:y"), 1065353216ull + 0x9E3779B97F4A7C15ull);

  // An integer seed is converted to float first.
  Streams t;
  ir::Node i = random_node("RandomUniformLike");
  i.attrs["seed"] = ir::Attr::of_int(1);
  // An empty template draws nothing, so the state still shows the seed. For integer 1 that is the
  // bit pattern of 1.0f.
  run(t, i, HostTensor::f64({}, {0}));
  EXPECT_EQ(t.states.at("rnd:y"), 1065353216ull);
}

TEST(RandomStreams, SeedOnlyReadWhenTheStreamIsCreated) {
  Streams s;
  ir::Node n = seeded("RandomUniformLike", 0.0f);
  run(s, n, HostTensor::f64({0}, {1}));
  // The stream already exists, so this new seed is ignored and the next run returns the second
  // draw of seed 0.
  n.attrs["seed"] = ir::Attr::of_float(1.0f);
  EXPECT_EQ(f64_values(run(s, n, HostTensor::f64({0}, {1}))), std::vector<double>{kUniformSeed0[1]});
}

TEST(RandomStreams, NodesAndProgramsHaveSeparateStreams) {
  Streams a;
  const ir::Node n1 = seeded("RandomUniformLike", 0.0f);
  ir::Node n2 = seeded("RandomUniformLike", 0.0f);
  // Output "z" makes the key "rnd:z", a new stream from the same seed, hence the same first draw.
  // A separate Streams object b also starts over, while a's stream for n1 has moved on.
  n2.outputs = {"z"};
  const HostTensor one = HostTensor::f64({0}, {1});
  EXPECT_EQ(f64_values(run(a, n1, one)), std::vector<double>{kUniformSeed0[0]});
  EXPECT_EQ(f64_values(run(a, n2, one)), std::vector<double>{kUniformSeed0[0]});
  Streams b;
  EXPECT_EQ(f64_values(run(b, n1, one)), std::vector<double>{kUniformSeed0[0]});
  EXPECT_EQ(f64_values(run(a, n1, one)), std::vector<double>{kUniformSeed0[1]});
}

TEST(RandomStreams, UnseededStreamsDiffer) {
  Streams a;
  const ir::Node n = random_node("RandomUniformLike");
  // With no seed attribute, two runs of the same stream must differ. Values are checked against
  // the half-open range [0, 1).
  const HostTensor templ = HostTensor::f64(std::vector<double>(4, 0.0), {4});
  const auto first = f64_values(run(a, n, templ));
  const auto second = f64_values(run(a, n, templ));
  EXPECT_NE(first, second);
  for (double v : first) {
    EXPECT_GE(v, 0.0);
    EXPECT_LT(v, 1.0);
  }
}

TEST(RandomStreams, UniformBoundsAndF32Output) {
  Streams s;
  ir::Node n = seeded("RandomUniformLike", 0.0f);
  n.attrs["low"] = ir::Attr::of_float(-1.0f);
  // An integer high is accepted. The range is 4, so the first draw gives 0.8833108 * 4 - 1 =
  // 2.5332432.
  n.attrs["high"] = ir::Attr::of_int(3);
  const HostTensor out = run(s, n, HostTensor::f32({0, 0, 0}, {3}));
  // u * 4 - 1 rounded to f32, from the Python reference.
  const auto* v = out.get_if<float>();
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(out.shape, (tensor::Shape{3}));
  EXPECT_EQ(*v, (std::vector<float>{2.533243179321289f, 0.7261120080947876f, -0.8942649364471436f}));
}

TEST(RandomStreams, F32UniformStaysBelowHigh) {
  // With high one ulp above low, any draw above 0.5 rounds to high in f32;
  // the first draw of seed 0 is 0.883.
  const float high = std::nextafter(1.0f, 2.0f);
  ir::Node n = seeded("RandomUniformLike", 0.0f);
  n.attrs["low"] = ir::Attr::of_float(1.0f);
  n.attrs["high"] = ir::Attr::of_float(high);
  {
    Streams s;
    const HostTensor out = run(s, n, HostTensor::f32({0, 0}, {2}));
    // The first draw, 0.883, would round up to high, yet it comes out as 1.0f, so f32 results are
    // held below high. The second draw, 0.43, rounds to low anyway.
    EXPECT_EQ(*out.get_if<float>(), (std::vector<float>{1.0f, 1.0f}));
  }
  {
    // f16 output is held as f32 and not clamped: the draw rounds to the
    // nearest f16 value, 1.0.
    Streams s;
    // Per OutputTypes, dtype 10 is stored as f32, and here it must still hold the rounded value.
    n.attrs["dtype"] = ir::Attr::of_int(10);
    const HostTensor out = run(s, n, HostTensor::f32({0}, {1}));
    ASSERT_NE(out.get_if<float>(), nullptr);
    EXPECT_EQ(out.get_if<float>()->at(0), 1.0f);
  }
}

TEST(RandomStreams, OutputTypes) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> dtype;
    HostTensor templ;
    ir::DType expect;
  };
  // Without a dtype attribute the output type follows a float template. A dtype attribute
  // overrides the template, even an i64 one. Shape always follows the template.
  const std::vector<Case> cases = {
      {"f32 template", std::nullopt, HostTensor::f32({0, 0}, {1, 2}), ir::DType::F32},
      {"f64 template", std::nullopt, HostTensor::f64({0, 0}, {1, 2}), ir::DType::F64},
      {"dtype 11 over f32", 11, HostTensor::f32({0, 0}, {1, 2}), ir::DType::F64},
      {"dtype 1 over i64", 1, HostTensor::i64({0, 0}, {1, 2}), ir::DType::F32},
      {"dtype 10", 10, HostTensor::f64({0, 0}, {1, 2}), ir::DType::F32},
  };
  for (const Case& c : cases) {
    for (const char* op : {"RandomUniformLike", "RandomNormalLike"}) {
      Streams s;
      ir::Node n = seeded(op, 0.0f);
      if (c.dtype) n.attrs["dtype"] = ir::Attr::of_int(*c.dtype);
      const HostTensor out = run(s, n, c.templ);
      EXPECT_EQ(out.dtype(), c.expect) << c.name << " " << op;
      EXPECT_EQ(out.shape, c.templ.shape) << c.name << " " << op;
    }
  }
}

TEST(RandomStreams, Errors) {
  struct Case {
    const char* name;
    const char* op;
    std::vector<std::pair<std::string, ir::Attr>> attrs;
    HostTensor templ;
    std::string text;
  };
  const HostTensor f64_one = HostTensor::f64({0}, {1});
  const float inf = std::numeric_limits<float>::infinity();
  // Uniform bounds must be finite with low < high. Normal needs a finite mean and a scale that is
  // not negative. Non-float templates without a dtype are refused. Codes 8 and -1 fail as element
  // types first, with -1 shown as its unsigned 32-bit value.
  const std::vector<Case> cases = {
      {"equal bounds",
       "RandomUniformLike",
       {{"low", ir::Attr::of_float(1)}, {"high", ir::Attr::of_float(1)}},
       f64_one,
       "model: random uniform bounds"},
      {"reversed bounds",
       "RandomUniformLike",
       {{"low", ir::Attr::of_float(2)}, {"high", ir::Attr::of_float(1)}},
       f64_one,
       "model: random uniform bounds"},
      {"infinite high", "RandomUniformLike", {{"high", ir::Attr::of_float(inf)}}, f64_one,
       "model: random uniform bounds"},
      {"NaN low", "RandomUniformLike", {{"low", ir::Attr::of_float(std::nanf(""))}}, f64_one,
       "model: random uniform bounds"},
      {"negative scale", "RandomNormalLike", {{"scale", ir::Attr::of_float(-1)}}, f64_one,
       "model: random normal parameters"},
      {"infinite mean", "RandomNormalLike", {{"mean", ir::Attr::of_float(-inf)}}, f64_one,
       "model: random normal parameters"},
      {"i64 template", "RandomUniformLike", {}, HostTensor::i64({0}, {1}), "unsupported: random output dtype"},
      {"bool template", "RandomNormalLike", {}, HostTensor::boolean({false}, {1}),
       "unsupported: random output dtype"},
      {"dtype 7", "RandomUniformLike", {{"dtype", ir::Attr::of_int(7)}}, f64_one,
       "unsupported: random output dtype"},
      {"dtype 9", "RandomUniformLike", {{"dtype", ir::Attr::of_int(9)}}, f64_one,
       "unsupported: random output dtype"},
      {"dtype 8", "RandomUniformLike", {{"dtype", ir::Attr::of_int(8)}}, f64_one,
       "unsupported: tensor element type 8"},
      {"dtype -1", "RandomNormalLike", {{"dtype", ir::Attr::of_int(-1)}}, f64_one,
       "unsupported: tensor element type 4294967295"},
      {"unknown op", "RandomBernoulliLike", {}, f64_one, "unsupported: RandomBernoulliLike"},
  };
  for (const Case& c : cases) {
    Streams s;
    ir::Node n = seeded(c.op, 0.0f);
    // These attributes overwrite the seed set above, and each case gets a fresh Streams object.
    for (const auto& [k, v] : c.attrs) n.attrs[k] = v;
    EXPECT_EQ(error_of(s, n, {&c.templ}).text(), c.text) << c.name;
  }
}

TEST(RandomStreams, MissingTemplate) {
  Streams s;
  const ir::Node n = seeded("RandomUniformLike", 0.0f);
  // An empty list and a null entry give the same error, and the input check happens before any
  // stream entry is made.
  EXPECT_EQ(error_of(s, n, {}).text(), "model: RandomUniformLike(rnd): missing input 0");
  EXPECT_EQ(error_of(s, n, {nullptr}).text(), "model: RandomUniformLike(rnd): missing input 0");
  EXPECT_TRUE(s.states.empty());
}

TEST(RandomStreams, FailedDrawLeavesTheStateAlone) {
  Streams s;
  ir::Node n = seeded("RandomUniformLike", 0.0f);
  n.attrs["low"] = ir::Attr::of_float(5.0f);
  const HostTensor one = HostTensor::f64({0}, {1});
  EXPECT_EQ(error_of(s, n, {&one}).text(), "model: random uniform bounds");
  // The entry exists, still at its seed.
  ASSERT_EQ(s.states.count("rnd:y"), 1u);
  EXPECT_EQ(s.states.at("rnd:y"), 0u);
  n.attrs.erase("low");
  EXPECT_EQ(f64_values(run(s, n, one)), std::vector<double>{kUniformSeed0[0]});
}

TEST(RandomStreams, EmptyTemplateDrawsNothing) {
  Streams s;
  const ir::Node n = seeded("RandomNormalLike", 0.0f);
  // A zero-element template gives an empty output of the same shape. Even normal mode takes no
  // pair of draws, so the state stays at the seed.
  const HostTensor out = run(s, n, HostTensor::f32({}, {2, 0}));
  EXPECT_EQ(out.shape, (tensor::Shape{2, 0}));
  EXPECT_EQ(out.numel(), 0u);
  EXPECT_EQ(s.states.at("rnd:y"), 0u);
}

}  // namespace
}  // namespace quorvel::host::eval_random
