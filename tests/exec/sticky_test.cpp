/*
 * Tests the fingerprint of float data and the Sticky cache that keeps large inputs resident on a
 * backend between lookups. The fingerprint must change with any single-bit change, with the
 * element count and with the sign of zero, and it uses a key drawn anew in each process;
 * siphash128 is checked against reference outputs. For the cache, the order of lookups decides the
 * outcome. A first lookup misses and allocates, and an unchanged repeat hits on the same tensor. A
 * change before any hit marks the name volatile, a change after a hit refreshes the tensor in
 * place, and a shape change reallocates it.
 */
#include "exec/sticky.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include <ggml-backend.h>

#include "error.h"
#include "capture.h"
#include "child.h"
#include "errors.h"
#include "exec/crafted_input.h"
#include "exec/run_support.h"

namespace {

using quorvel::testing::expect_error;
using quorvel::exec::sticky::fingerprint;
using quorvel::exec::sticky::Sticky;
using quorvel::exec::value::DeviceTensor;
using quorvel::host::tensor::HostTensor;
using quorvel::testing::Events;
using Shape = std::vector<std::size_t>;

// Lengths fall just under, at and over 8, plus larger odd sizes. Each element in turn gets one bit
// flipped, at position i % 32, so every index and every bit position is exercised, and any flip
// that leaves the fingerprint unchanged fails.
TEST(Fingerprint, EveryChangedValueIsDetected) {
  for (std::size_t n : {1u, 7u, 8u, 9u, 127u, 1030u, 4099u}) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), 0.5f);
    const auto base = fingerprint(v);
    for (std::size_t i = 0; i < n; ++i) {
      std::vector<float> w = v;
      std::uint32_t bits;
      std::memcpy(&bits, &w[i], 4);
      bits ^= 1u << (i % 32);  // one bit of one value
      std::memcpy(&w[i], &bits, 4);
      ASSERT_NE(fingerprint(w), base) << "n " << n << " index " << i;
    }
  }
}

// The count is part of the fingerprint (empty versus one zero, one versus two zeros), and so are
// the raw bits (+0 and -0 differ though they compare equal). Equal contents in one process give
// equal fingerprints.
TEST(Fingerprint, CountAndSignOfZeroCount) {
  EXPECT_NE(fingerprint(std::vector<float>{}), fingerprint(std::vector<float>{0.0f}));
  EXPECT_NE(fingerprint(std::vector<float>{0.0f}), fingerprint(std::vector<float>{0.0f, 0.0f}));
  EXPECT_NE(fingerprint(std::vector<float>{0.0f}), fingerprint(std::vector<float>{-0.0f}));
  const std::vector<float> a{1, 2, 3};
  EXPECT_EQ(fingerprint(a), fingerprint(std::vector<float>{1, 2, 3}));
}

// SipHash-2-4 with 128-bit output, key 00 01 .. 0f, messages 00 01 .. of
// 0, 15 and 63 bytes (the algorithm's published reference outputs).
TEST(Fingerprint, SipHash128MatchesReferenceOutputs) {
  using quorvel::exec::sticky::Digest;
  using quorvel::exec::sticky::siphash128;
  const quorvel::exec::sticky::Key key{0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
  std::vector<unsigned char> m(63);
  std::iota(m.begin(), m.end(), 0);
  // of(n) hashes the first n bytes of the shared buffer m, so all three expectations read one
  // message buffer.
  const auto of = [&](std::size_t n) { return siphash128(key, std::span<const unsigned char>(m.data(), n)); };
  EXPECT_EQ(of(0), (Digest{0xe6a825ba047f81a3ull, 0x930255c71472f66dull}));
  EXPECT_EQ(of(15), (Digest{0x11a8b03399e99354ull, 0xd9c3cf970fec087eull}));
  EXPECT_EQ(of(63), (Digest{0x4a83502f77d15051ull, 0x7cbd3f979a063e50ull}));
}

// The key is drawn anew in every process: the same values hash differently
// in two runs of this test in child processes, which print their
// fingerprint.
TEST(Fingerprint, KeyDiffersBetweenProcesses) {
  // In the respawned child, prints the fingerprint of {1, 2, 3} as hi then lo in 32 hex digits and
  // stops; the parent reads that line.
  if (std::getenv("QUORVEL_TEST_PRINT_FINGERPRINT") != nullptr) {
    const auto d = fingerprint(std::vector<float>{1, 2, 3});
    std::printf("fingerprint %016llx%016llx\n", static_cast<unsigned long long>(d.hi),
                static_cast<unsigned long long>(d.lo));
    return;
  }
  // Reruns this very test with the variable set, then keeps "fingerprint " (12 characters) plus 32
  // hex digits, 44 characters in all. If the line is absent it returns an empty string, which
  // fails the size checks.
  const auto line = [] {
    const auto r = quorvel::testing::respawn("Fingerprint.KeyDiffersBetweenProcesses",
                                             {{"QUORVEL_TEST_PRINT_FINGERPRINT", "1"}});
    EXPECT_EQ(r.code, 0) << r.output;
    const auto at = r.output.find("fingerprint ");
    return at == std::string::npos ? std::string() : r.output.substr(at, 12 + 32);
  };
  const std::string a = line(), b = line();
  ASSERT_EQ(a.size(), 44u) << a;
  ASSERT_EQ(b.size(), 44u) << b;
  // The same values hashed in two processes give different text only if each process drew its own
  // key.
  EXPECT_NE(a, b);
}

// Three elements of a 256 x 256 input changed so that an unkeyed,
// invertible hash cannot tell the inputs apart: the fingerprint can.
TEST(Fingerprint, CraftedCollisionOfAnUnkeyedHashIsDetected) {
  std::vector<float> a(65536);
  std::iota(a.begin(), a.end(), 0.5f);
  // The copy differs in exactly three elements yet has the same unkeyed hash; both facts are
  // checked before the fingerprint must still tell the inputs apart.
  const std::vector<float> b = quorvel::testing::crafted_collision(a);
  std::size_t changed = 0;
  for (std::size_t i = 0; i < a.size(); ++i) changed += a[i] != b[i] ? 1 : 0;
  EXPECT_EQ(changed, 3u);
  ASSERT_EQ(quorvel::testing::unkeyed::hash(a), quorvel::testing::unkeyed::hash(b));
  EXPECT_NE(fingerprint(a), fingerprint(b));
}

TEST(StickyEligible, Table) {
  // 65536 elements pass at ranks 1, 2 and 4, and as [2, 32768]; 65535 elements fail. Rank 5 fails
  // even with 65536 elements, and the scalar and the zero-element [0, 100000] fail too.
  const std::vector<std::pair<Shape, bool>> cases = {
      {{65536}, true},        {{65535}, false},          {{256, 256}, true}, {{1, 1, 256, 256}, true},
      {{1, 1, 1, 256, 256}, false}, {{}, false},         {{0, 100000}, false}, {{2, 32768}, true},
  };
  for (const auto& [s, want] : cases) EXPECT_EQ(Sticky::eligible(s), want) << quorvel::host::tensor::shape_text(s);
}

// Each test gets its own CPU backend and the values 0 to 65535 for a 256 x 256 input; TearDown
// clears the cache entries before freeing the backend.
class StickyCpu : public ::testing::Test {
 protected:
  void SetUp() override {
    cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    ASSERT_NE(cpu, nullptr);
    data.resize(65536);
    std::iota(data.begin(), data.end(), 0.0f);
  }
  void TearDown() override {
    cache.entries.clear();
    ggml_backend_free(cpu);
  }

  // An empty result means the cache declined to keep this input resident.
  std::optional<DeviceTensor> get(const Shape& shape, const std::vector<float>& v, const char* name = "x") {
    return cache.get_raw(cpu, name, shape, v);
  }
  static std::vector<float> read(const DeviceTensor& t) {
    std::vector<float> out(t.numel());
    // Reads numel floats, 4 bytes each, from offset 0 of the backend tensor.
    ggml_backend_tensor_get(t.tensor, out.data(), 0, out.size() * 4);
    return out;
  }

  ggml_backend_t cpu = nullptr;
  Sticky cache;
  std::vector<float> data;
  const Shape shape{256, 256};
};

// The miss allocates a tensor named "sticky:" plus the input name. The repeat returns that same
// tensor and adds 65536 * 4 = 262144 bytes to saved_bytes. Both lookups fingerprint, hence the two
// fingerprint events.
TEST_F(StickyCpu, SecondLookupOfUnchangedDataHits) {
  Events ev;
  const auto first = get(shape, data);
  ASSERT_TRUE(first);
  EXPECT_EQ(ev.count("sticky allocate"), 1u);
  EXPECT_EQ(cache.misses, 1u);
  EXPECT_EQ(cache.hits, 0u);
  EXPECT_EQ(std::string(ggml_get_name(first->tensor)), "sticky:x");
  EXPECT_EQ(first->shape(), shape);
  EXPECT_EQ(read(*first), data);

  const auto second = get(shape, data);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->tensor, first->tensor);
  EXPECT_EQ(ev.count("sticky hit"), 1u);
  EXPECT_EQ(cache.hits, 1u);
  EXPECT_EQ(cache.saved_bytes, 65536u * 4);
  EXPECT_EQ(cache.entries.at("x").hits, 1u);
  EXPECT_EQ(ev.count("sticky fingerprint"), 2u);
}

// A change seen before the entry ever hit drops the entry and lists the name as volatile. Later
// lookups of that name return nothing at once, with no fingerprint, no event and no extra miss;
// another name still gets cached.
TEST_F(StickyCpu, ChangeBeforeAnyReuseMakesTheInputVolatile) {
  ASSERT_TRUE(get(shape, data));
  data[0] = -1;
  Events ev;
  EXPECT_FALSE(get(shape, data));
  EXPECT_EQ(ev.count("sticky input changes every run, not kept resident"), 1u);
  EXPECT_EQ(cache.entries.count("x"), 0u);
  EXPECT_EQ(cache.volatile_names.count("x"), 1u);
  EXPECT_EQ(cache.misses, 2u);

  ev.clear();
  EXPECT_FALSE(get(shape, data));
  EXPECT_FALSE(get(shape, data));
  EXPECT_TRUE(ev.records.empty());  // not even a fingerprint
  EXPECT_EQ(cache.misses, 2u);
  // Other names are unaffected.
  EXPECT_TRUE(get(shape, data, "y"));
}

// After one hit, a change rewrites the same tensor, logs the earlier hit count of 1, resets the
// entry's hits to 0 and counts a miss. With hits back at zero, the next change counts as one
// before any reuse.
TEST_F(StickyCpu, ChangeAfterReuseRefreshesInPlace) {
  const auto first = get(shape, data);
  ASSERT_TRUE(get(shape, data));  // a hit
  data[123] = 42;
  Events ev;
  const auto refreshed = get(shape, data);
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->tensor, first->tensor);
  EXPECT_EQ(read(*refreshed), data);
  EXPECT_EQ(ev.field("sticky input changed, refreshed in place", "hits"), "1");
  EXPECT_EQ(cache.entries.at("x").hits, 0u);
  EXPECT_EQ(cache.misses, 2u);

  // A further change before the next reuse: volatile.
  data[124] = 43;
  EXPECT_FALSE(get(shape, data));
  EXPECT_EQ(cache.volatile_names.count("x"), 1u);
}

TEST_F(StickyCpu, AnyChangeIsDetected) {
  // Positions between sampled indices and away from both ends: a sampling
  // fingerprint would miss them and serve stale data.
  for (std::size_t pos : {65u, 1001u, 30001u, 65470u}) {
    // A fresh cache per position keeps the counts independent. After one hit, the change must
    // count as a miss (hits stays 1, misses reach 2), and the returned tensor must hold the new
    // value.
    SCOPED_TRACE(pos);
    Sticky fresh;
    std::swap(cache, fresh);
    ASSERT_TRUE(get(shape, data));
    ASSERT_TRUE(get(shape, data));  // reused once
    data[pos] += 0.5f;
    const auto t = get(shape, data);
    ASSERT_TRUE(t);
    EXPECT_EQ(cache.hits, 1u);  // not a hit
    EXPECT_EQ(cache.misses, 2u);
    EXPECT_EQ(read(*t)[pos], data[pos]);
    cache.entries.clear();
  }
}

// The crafted copy must miss and be uploaded, so the tensor returned reads back the crafted
// values, not the cached ones.
TEST_F(StickyCpu, CraftedCollisionIsNotServed) {
  ASSERT_TRUE(get(shape, data));
  ASSERT_TRUE(get(shape, data));  // reused once
  const std::vector<float> crafted = quorvel::testing::crafted_collision(data);
  const auto t = get(shape, crafted);
  ASSERT_TRUE(t);
  EXPECT_EQ(cache.hits, 1u);  // not a hit
  EXPECT_EQ(read(*t), crafted);
}

// Both shapes hold 65536 values, yet the new shape gets a freshly allocated tensor. The earlier
// hit count is logged, the name is not marked volatile, and the hits restart at 0.
TEST_F(StickyCpu, SameCountDifferentShapeReallocates) {
  const Shape a{32768, 2}, b{2, 32768};
  ASSERT_TRUE(get(a, data));
  ASSERT_TRUE(get(a, data));
  Events ev;
  const auto second = get(b, data);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->shape(), b);
  EXPECT_EQ(ev.field("sticky input changed shape, reallocated", "hits"), "1");
  EXPECT_EQ(ev.count("sticky allocate"), 1u);
  EXPECT_EQ(cache.volatile_names.count("x"), 0u);
  EXPECT_EQ(read(*second), data);
  EXPECT_EQ(cache.entries.at("x").hits, 0u);
}

// The f64 tensor is converted to f32 before lookup, so its values match data and the second call
// hits.
TEST_F(StickyCpu, HostTensorLookupConvertsToF32) {
  std::vector<double> d(data.begin(), data.end());
  const HostTensor t = HostTensor::f64(d, shape);
  const auto a = cache.get(cpu, "x", t);
  ASSERT_TRUE(a);
  EXPECT_EQ(read(*a), data);
  ASSERT_TRUE(cache.get(cpu, "x", t));
  EXPECT_EQ(cache.hits, 1u);
}

// The value count must equal the shape's element count: 2 values for [3] throws Internal, naming
// the input.
TEST_F(StickyCpu, MismatchedValueCountIsAnError) {
  expect_error([&] { get(Shape{3}, std::vector<float>{1, 2}); }, quorvel::error::Error::Kind::Internal,
               "internal: sticky input x: 2 values for shape [3]");
}

// Through a program: y = 2x over a 256 x 256 input kept resident between
// calls. The crafted input gets its own product, not the previous one.
TEST(StickyProgram, CraftedInputGetsItsOwnResult) {
  namespace qt = quorvel::testing;
  // y = x * two, with two a scalar f32 constant. Two runs of a keep x resident, then the crafted b
  // must give 2 * b at the checked elements, with no sticky hit.
  quorvel::ir::Graph g;
  g.inputs = {qt::desc("x")};
  g.outputs = {qt::desc("y")};
  g.initializers["two"] = qt::constant(HostTensor::f32({2.0f}, {}));
  g.nodes = {qt::node("Mul", "mul", {"x", "two"}, {"y"})};
  const auto program = qt::compile(std::move(g));
  std::vector<float> a(65536);
  std::iota(a.begin(), a.end(), 0.5f);
  const std::vector<float> b = qt::crafted_collision(a);
  for (int i = 0; i < 2; ++i) {
    const auto out = program->run(qt::owned({HostTensor::f32(a, {256, 256})}));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(qt::f32s(out[0])[8], 2 * a[8]);
  }
  const auto [out, stats] = qt::run_with_stats(*program, qt::owned({HostTensor::f32(b, {256, 256})}));
  ASSERT_EQ(out.size(), 1u);
  const std::vector<float> y = qt::f32s(out[0]);
  for (std::size_t i : {0u, 8u, 9u, 10u}) EXPECT_EQ(y[i], 2 * b[i]) << "element " << i;
  EXPECT_EQ(stats.sticky_hits, 0u);
}

}  // namespace
