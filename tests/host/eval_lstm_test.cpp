/*
 * Tests the host LSTM evaluator and its Config. Outputs are compared with numpy reference values
 * across directions, layouts, bias, peepholes, initial states, sequence lengths, clip and
 * input_forget. Further checks cover dtype handling, the order in which bad attributes, shapes and
 * lengths are refused, and how out-of-memory is reported. Helpers build deterministic tensors with
 * gen and an LSTM node with fixed input and output names. They turn a list of optional tensors
 * into a pointer list, with nullptr for each absent position, and pass that list to eval.
 */
#include "host/eval_lstm.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error.h"
#include "errors.h"

namespace quorvel::host::eval_lstm {
namespace {

using quorvel::testing::expect_error;
using error::Error;
using tensor::HostTensor;
using tensor::Shape;

// Deterministic test data: value k of stream `seed` is ((7k + 5 seed + 3) mod 19 - 9) / 10,
// rounded to f32. The numpy reference below builds its inputs the same way.
std::vector<float> gen(std::size_t n, int seed) {
  std::vector<float> v(n);
  for (std::size_t k = 0; k < n; ++k) {
    // The sum is cast to int before subtracting 9 because subtracting in size_t would wrap below
    // zero. Example: k = 0, seed 1 gives (0 + 5 + 3) mod 19 = 8, so (8 - 9) / 10 = -0.1. Every
    // value lies in [-0.9, 0.9].
    v[k] = static_cast<float>(static_cast<int>((k * 7 + static_cast<std::size_t>(seed) * 5 + 3) % 19) - 9) / 10.0f;
  }
  return v;
}

// An empty shape gives 1, a scalar; any zero dimension gives 0 elements.
std::size_t numel(const Shape& s) {
  std::size_t n = 1;
  for (auto d : s) n *= d;
  return n;
}

HostTensor gen_tensor(const Shape& s, int seed) { return HostTensor::f32(gen(numel(s), seed), s); }

// Inputs are listed in the order X, W, R, B, sequence_lens, initial_h, initial_c, P, so tests fill
// slots 0 to 7 by that position. The node name "l" is what appears in "LSTM(l)" error texts.
// direction and layout are always set, so tests that want them absent or different must overwrite
// or erase them.
ir::Node lstm_node(std::int64_t hidden, const std::string& direction = "forward", std::int64_t layout = 0) {
  ir::Node n = ir::Node::make("LSTM", "l", {"X", "W", "R", "B", "seq", "h0", "c0", "P"}, {"Y", "Y_h", "Y_c"});
  n.attrs["hidden_size"] = ir::Attr::of_int(hidden);
  n.attrs["direction"] = ir::Attr::of_str(direction);
  n.attrs["layout"] = ir::Attr::of_int(layout);
  return n;
}

std::vector<const HostTensor*> ptrs(const std::vector<std::optional<HostTensor>>& ts) {
  std::vector<const HostTensor*> out;
  // An absent optional becomes nullptr, which eval treats as a missing input. The pointers point
  // into ts, so ts must outlive every use of the result.
  for (const auto& t : ts) out.push_back(t ? &*t : nullptr);
  return out;
}

// p holds the pointer array and lives until eval returns, so the Inputs built from p.data() stays
// valid for the whole call.
Outputs run(const ir::Node& node, const std::vector<std::optional<HostTensor>>& ts) {
  const auto p = ptrs(ts);
  return eval(node, Inputs(p.data(), p.size()));
}

// The tolerance 2e-6 covers the seven-decimal rounding of the reference values plus f32
// arithmetic. An ASSERT failure here returns from this helper only, so the calling test goes on to
// its next check.
void expect_near(const HostTensor& t, const Shape& shape, const std::vector<float>& want, const std::string& what) {
  ASSERT_EQ(t.dtype(), ir::DType::F32) << what;
  ASSERT_EQ(t.shape, shape) << what;
  const auto v = t.as_f32();
  ASSERT_EQ(v.size(), want.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(v[i], want[i], 2e-6) << what << " element " << i;
}

// Expected values: a plain numpy LSTM (ONNX gate order i, o, f, c; peepholes on
// c_{t-1} for i and f and on c_t for o; clip on every activation input) in
// float64 over the f32-rounded inputs of gen(), run once with /usr/bin/python3
// and printed with seven decimals. X seed 1, W 2, R 3, B 4, P 5, initial_h 6,
// initial_c 7; seq_len 3, batch 2, input_size 3, hidden_size 2.
struct RefCase {
  std::string name;
  std::string direction;
  std::int64_t layout;
  bool bias, peepholes, initial;
  // Given values must be in [0, seq_len]; an entry of 0 leaves that batch row untouched.
  std::vector<std::int64_t> lens;  // empty: input absent
  // Compared with std::isnan, not ==, since NaN never equals itself.
  float clip;                      // NaN: attribute absent
  // Non-zero values are set as the input_forget attribute; 0 leaves the attribute absent.
  std::int64_t input_forget;
  // Row-major flattenings of the expected Y, Y_h and Y_c, in the shapes the test derives from
  // layout and direction.
  std::vector<float> y, y_h, y_c;
};

// Marks a case with no clip attribute.
const float kNoClip = std::numeric_limits<float>::quiet_NaN();

std::vector<RefCase> ref_cases() {
  return {
      {"forward",
       "forward",
       0,
       false,
       false,
       false,
       {},
       kNoClip,
       0,
       {0.0909724f, 0.0977699f, 0.0802503f, 0.0903395f, -0.0496671f, -0.0979246f, -0.1199998f, -0.0927122f,
        -0.2525658f, -0.1500696f, -0.3058100f, -0.1394534f},
       {-0.2525658f, -0.1500696f, -0.3058100f, -0.1394534f},
       {-0.3883661f, -0.3956204f, -0.4575974f, -0.3843338f}},
      // Entry 1 has length 2: its backward pass starts at t = 1 and row t = 2 stays zero.
      {"reverse_with_state_and_lengths",
       "reverse",
       0,
       true,
       false,
       true,
       {3, 2},
       kNoClip,
       0,
       {-0.1772745f, 0.1269705f, 0.1031244f, 0.0992740f, -0.5027614f, 0.1970352f, 0.1181940f, 0.0815293f,
        -0.7227467f, 0.0309955f, 0.0000000f, 0.0000000f},
       {-0.1772745f, 0.1269705f, 0.1031244f, 0.0992740f},
       {-0.2261679f, 0.4057712f, 0.1298688f, 0.4637173f}},
      // Entry 1 has length 0: all its Y rows are zero and its final states are the initial ones.
      {"bidirectional_peepholes_zero_length",
       "bidirectional",
       0,
       true,
       true,
       true,
       {2, 0},
       kNoClip,
       0,
       {-0.3355775f, 0.0995373f, 0.0000000f, 0.0000000f, -0.1467327f, 0.2280774f, 0.0000000f, 0.0000000f,
        -0.3180805f, 0.1877449f, 0.0000000f, 0.0000000f, -0.0457664f, 0.4760179f, 0.0000000f, 0.0000000f,
        0.0000000f,  0.0000000f, 0.0000000f, 0.0000000f, 0.0000000f,  0.0000000f, 0.0000000f, 0.0000000f},
       {-0.3180805f, 0.1877449f, 0.0000000f, 0.7000000f, -0.1467327f, 0.2280774f, 0.9000000f, -0.3000000f},
       {-0.3584697f, 0.5732706f, 0.5000000f, -0.7000000f, -0.2005101f, 1.1171072f, -0.5000000f, 0.2000000f}},
      {"bidirectional_layout1",
       "bidirectional",
       1,
       true,
       true,
       true,
       {1, 3},
       kNoClip,
       0,
       {-0.3355775f, 0.0995373f, -0.0396216f, -0.0058543f, 0.0000000f, 0.0000000f, 0.0000000f, 0.0000000f,
        0.0000000f,  0.0000000f, 0.0000000f,  0.0000000f,  -0.1345544f, 0.1993258f, -0.3906852f, 0.2580584f,
        -0.2698506f, 0.1369257f, -0.4625509f, 0.0771341f, -0.3196936f, 0.1390952f, -0.4828937f, -0.0548481f},
       {-0.3355775f, 0.0995373f, -0.0396216f, -0.0058543f, -0.3196936f, 0.1390952f, -0.3906852f, 0.2580584f},
       {-0.4993013f, 0.5030898f, -0.0526593f, -0.0373592f, -0.3501665f, 0.5542032f, -0.4618916f, 0.4938932f}},
      {"clip_input_forget",
       "forward",
       0,
       true,
       true,
       true,
       {},
       0.3f,
       1,
       {-0.2730784f, 0.0349153f, 0.2237361f, -0.1154036f, -0.2284762f, 0.0849496f, 0.0448249f, 0.0208263f,
        -0.2012270f, 0.1056051f, -0.0453176f, 0.0791515f},
       {-0.2012270f, 0.1056051f, -0.0453176f, 0.0791515f},
       {-0.3657853f, 0.2534481f, -0.0790540f, 0.1881853f}},
  };
}

TEST(EvalLstm, MatchesNumpyReference) {
  const std::size_t S = 3, B = 2, I = 3, H = 2;
  for (const RefCase& c : ref_cases()) {
    SCOPED_TRACE(c.name);
    // Bidirectional cases stack two directions along the D axis of weights, states and outputs.
    const std::size_t D = c.direction == "bidirectional" ? 2 : 1;
    ir::Node node = lstm_node(H, c.direction, c.layout);
    // Attributes are only added when the case uses them, so the absent-attribute defaults are
    // tested too.
    if (!std::isnan(c.clip)) node.attrs["clip"] = ir::Attr::of_float(c.clip);
    if (c.input_forget != 0) node.attrs["input_forget"] = ir::Attr::of_int(c.input_forget);

    // Layout 0 is sequence-major [S, B, I], layout 1 batch-major [B, S, I]; states follow the same
    // swap as [D, B, H] or [B, D, H].
    const Shape x_shape = c.layout == 0 ? Shape{S, B, I} : Shape{B, S, I};
    const Shape st = c.layout == 0 ? Shape{D, B, H} : Shape{B, D, H};
    std::vector<std::optional<HostTensor>> in(8);
    in[0] = gen_tensor(x_shape, 1);
    // W stacks four gates: with H = 2 it is {D, 8, 3}; R is {D, 8, 2}; the bias {D, 16} holds the
    // input bias then the recurrent bias.
    in[1] = gen_tensor({D, 4 * H, I}, 2);
    in[2] = gen_tensor({D, 4 * H, H}, 3);
    if (c.bias) in[3] = gen_tensor({D, 8 * H}, 4);
    // Lengths are i64 of shape {B}, one per batch entry.
    if (!c.lens.empty()) in[4] = HostTensor::i64(c.lens, {B});
    if (c.initial) {
      in[5] = gen_tensor(st, 6);
      in[6] = gen_tensor(st, 7);
    }
    // Peepholes are {D, 3H}, one H-sized block for each of the i, o and f gates.
    if (c.peepholes) in[7] = gen_tensor({D, 3 * H}, 5);

    const Outputs out = run(node, in);
    ASSERT_EQ(out.size(), 3u);
    // Y puts the direction axis after the sequence axis in both layouts.
    const Shape y_shape = c.layout == 0 ? Shape{S, D, B, H} : Shape{B, S, D, H};
    expect_near(out[0], y_shape, c.y, "Y");
    expect_near(out[1], st, c.y_h, "Y_h");
    expect_near(out[2], st, c.y_c, "Y_c");
  }
}

// Only the three required inputs, or absent optional positions, run with zero
// bias, peepholes and states and full lengths; integer inputs are accepted.
TEST(EvalLstm, OptionalInputsAbsentAndIntegerInputs) {
  // The three tensors use the same shapes and seeds as the "forward" reference case, which has no
  // bias, peepholes, states or lengths. Both calls must therefore reproduce its Y_h.
  const ir::Node node = lstm_node(2);
  std::vector<std::optional<HostTensor>> three = {gen_tensor({3, 2, 3}, 1), gen_tensor({1, 8, 3}, 2),
                                                  gen_tensor({1, 8, 2}, 3)};
  std::vector<std::optional<HostTensor>> eight = three;
  // Slots 3 to 7 become empty optionals, which reach eval as nullptr.
  eight.resize(8);
  const Outputs a = run(node, three);
  const Outputs b = run(node, eight);
  const std::vector<float> want_y_h = {-0.2525658f, -0.1500696f, -0.3058100f, -0.1394534f};  // "forward" above
  expect_near(a[1], {1, 2, 2}, want_y_h, "three inputs");
  expect_near(b[1], {1, 2, 2}, want_y_h, "absent optionals");

  // X as i64 zeros: outputs are f32.
  std::vector<std::optional<HostTensor>> typed = {HostTensor::i64(std::vector<std::int64_t>(6, 0), {1, 2, 3}),
                                                  gen_tensor({1, 8, 3}, 2), gen_tensor({1, 8, 2}, 3)};
  // X has shape {1, 2, 3}, so seq_len is 1 and Y is {1, 1, 2, 2}.
  const Outputs t = run(node, typed);
  // All gates are sigmoid(0) = 0.5 and the candidate tanh(0) = 0: c stays 0, h = 0.5 * tanh(0) = 0.
  expect_near(t[0], {1, 1, 2, 2}, {0, 0, 0, 0}, "typed Y");
}

// f64 operands are computed in double and give f64 outputs: one step of a
// one-unit LSTM whose input 1e-9 against a bias of 1 vanishes in f32.
TEST(EvalLstm, F64IsComputedInDouble) {
  const ir::Node node = lstm_node(1);
  const double x = 1e-9;
  // With input_size 1 and hidden_size 1, W holds one weight per gate in the order i, o, f, c.
  const std::vector<double> w = {1.0, -2.0, 0.5, 3.0};                                 // i, o, f, c
  // Only the first four bias entries, the input bias, are non-zero; the recurrent bias entries are
  // 0.
  const std::vector<double> b = {1.0, 0.25, -1.0, 1.0, 0.0, 0.0, 0.0, 0.0};           // Wb, Rb
  std::vector<std::optional<HostTensor>> in(4);
  in[0] = HostTensor::f64({x}, {1, 1, 1});
  in[1] = HostTensor::f64(w, {1, 4, 1});
  in[2] = HostTensor::f64({0.0, 0.0, 0.0, 0.0}, {1, 4, 1});
  in[3] = HostTensor::f64(b, {1, 8});
  const auto sigmoid = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
  // The forget gate is left out because initial_c is absent and so zero, making f * c0 vanish.
  // Both R and the initial h are zero, so only x and the bias reach the gates.
  const double i = sigmoid(w[0] * x + b[0]), o = sigmoid(w[1] * x + b[1]);
  const double c = i * std::tanh(w[3] * x + b[3]);
  const double h = o * std::tanh(c);
  const Outputs out = run(node, in);
  ASSERT_EQ(out.size(), 3u);
  for (const HostTensor& t : out) EXPECT_EQ(t.dtype(), ir::DType::F64);
  EXPECT_NEAR(out[0].as_f64()[0], h, 1e-15);
  EXPECT_NEAR(out[1].as_f64()[0], h, 1e-15);
  EXPECT_NEAR(out[2].as_f64()[0], c, 1e-15);
  // The same in f32 is off by far more than that.
  std::vector<std::optional<HostTensor>> narrow;
  // Each tensor is cast to f32. There 1e-9 next to a bias of 1 rounds away entirely, so the result
  // moves far more than the f64 tolerance.
  for (const auto& t : in) narrow.push_back(t->cast(ir::DType::F32));
  EXPECT_GT(std::fabs(run(node, narrow)[1].as_f64()[0] - h), 1e-10);
}

// With clip 0 every gate is 0.5 and the candidate 0, whatever the weights: c
// halves each step and h = 0.5 tanh(c).
TEST(EvalLstm, ClipZeroFlattensEveryGate) {
  ir::Node node = lstm_node(1);
  node.attrs["clip"] = ir::Attr::of_float(0.0f);
  // Seven slots leave P out of the list; bias and lengths stay empty.
  std::vector<std::optional<HostTensor>> in(7);
  in[0] = HostTensor::f32({5.0f, -7.0f}, {2, 1, 1});
  in[1] = HostTensor::f32({3, -2, 4, 9}, {1, 4, 1});
  in[2] = HostTensor::f32({1, 1, 1, 1}, {1, 4, 1});
  in[5] = HostTensor::f32({0.0f}, {1, 1, 1});
  in[6] = HostTensor::f32({0.8f}, {1, 1, 1});
  const Outputs out = run(node, in);
  // Every gate is 0.5 and the candidate is 0, so c_t = 0.5 * c_{t-1}: from c0 = 0.8 this gives c1
  // = 0.4, then c2 = 0.2.
  const float c1 = 0.4f, c2 = 0.2f;
  expect_near(out[0], {2, 1, 1, 1}, {0.5f * std::tanh(c1), 0.5f * std::tanh(c2)}, "Y");
  expect_near(out[2], {1, 1, 1}, {c2}, "Y_c");
}

// A non-string direction counts as forward.
TEST(EvalLstm, NonStringDirectionIsForward) {
  ir::Node node = lstm_node(2);
  // An integer direction of 1 takes the forward path, so Y_h equals the "forward" reference case.
  node.attrs["direction"] = ir::Attr::of_int(1);
  const std::vector<std::optional<HostTensor>> in = {gen_tensor({3, 2, 3}, 1), gen_tensor({1, 8, 3}, 2),
                                                     gen_tensor({1, 8, 2}, 3)};
  expect_near(run(node, in)[1], {1, 2, 2}, {-0.2525658f, -0.1500696f, -0.3058100f, -0.1394534f}, "Y_h");
}

TEST(EvalLstmConfig, FieldsLengthsAndDirections) {
  const ir::Node node = lstm_node(4, "bidirectional", 1);
  // Under layout 1, X {2, 5, 3} is read as batch 2, seq_len 5 and input 3. W {2, 16, 3} matches 2
  // directions with 4 * 4 gate rows.
  const Config c = Config::make(node, {2, 5, 3}, {2, 16, 3}, {2, 16, 4});
  EXPECT_EQ(c.seq_len, 5u);
  EXPECT_EQ(c.batch, 2u);
  EXPECT_EQ(c.input_size, 3u);
  EXPECT_EQ(c.hidden_size, 4u);
  EXPECT_EQ(c.num_directions, 2u);
  EXPECT_EQ(c.layout, 1u);
  // In a bidirectional node, direction index 0 runs forward and index 1 runs in reverse.
  EXPECT_FALSE(c.reverse(node, 0));
  EXPECT_TRUE(c.reverse(node, 1));

  // With no lengths tensor every batch entry runs the full seq_len.
  EXPECT_EQ(c.lengths(nullptr), (std::vector<std::size_t>{5, 5}));
  const HostTensor f = HostTensor::f32({4.9f, 0.0f}, {2});  // floats truncate toward zero
  EXPECT_EQ(c.lengths(&f), (std::vector<std::size_t>{4, 0}));

  const ir::Node rev = lstm_node(4, "reverse");
  // A reverse node with one direction reverses index 0. Layout defaults to 0 here, so X {5, 2, 3}
  // is sequence-major.
  const Config r = Config::make(rev, {5, 2, 3}, {1, 16, 3}, {1, 16, 4});
  EXPECT_EQ(r.seq_len, 5u);
  EXPECT_EQ(r.batch, 2u);
  EXPECT_TRUE(r.reverse(rev, 0));
}

TEST(EvalLstmConfig, RefusesBadNodesInOrder) {
  struct Case {
    std::string name;
    std::function<void(ir::Node&)> edit;
    Shape x, w, r;
    Error::Kind kind;
    std::string text;
  };
  // These shapes are valid for hidden_size 2, so each case breaks exactly one thing or, where it
  // breaks two, checks which error wins.
  const Shape x{3, 2, 3}, w{1, 8, 3}, r{1, 8, 2};
  using K = Error::Kind;
  const auto none = [](ir::Node&) {};
  // For the size cases: Y needs S*D*B*H = 2^62 * 1 * 16 * 2 = 2^67 elements. With batch 2^63, each
  // state needs D*B*H = 2^64 elements. Both overflow 64 bits.
  const std::vector<Case> cases = {
      {"rank of R", none, x, w, {8, 2}, K::Shape, "shape: LSTM input ranks"},
      // The rank check comes before the attribute checks.
      {"rank before activations", [](ir::Node& n) { n.attrs["activations"] = ir::Attr::of_str("Tanh"); }, {3, 2}, w,
       r, K::Shape, "shape: LSTM input ranks"},
      {"activations", [](ir::Node& n) { n.attrs["activations"] = ir::Attr::of_str("Tanh"); }, x, w, r,
       K::Unsupported, "unsupported: LSTM custom activations"},
      {"activation_alpha", [](ir::Node& n) { n.attrs["activation_alpha"] = ir::Attr::of_floats({}); }, x, w, r,
       K::Unsupported, "unsupported: LSTM custom activations"},
      {"activation_beta", [](ir::Node& n) { n.attrs["activation_beta"] = ir::Attr::of_float(1.0f); }, x, w, r,
       K::Unsupported, "unsupported: LSTM custom activations"},
      {"layout 2", [](ir::Node& n) { n.attrs["layout"] = ir::Attr::of_int(2); }, x, w, r, K::Shape,
       "shape: LSTM layout"},
      {"layout -1", [](ir::Node& n) { n.attrs["layout"] = ir::Attr::of_int(-1); }, x, w, r, K::Shape,
       "shape: LSTM layout"},
      {"direction", [](ir::Node& n) { n.attrs["direction"] = ir::Attr::of_str("sideways"); }, x, w, r, K::Shape,
       "shape: LSTM direction"},
      {"clip NaN", [](ir::Node& n) { n.attrs["clip"] = ir::Attr::of_float(std::nanf("")); }, x, w, r, K::Model,
       "model: LSTM clip/input_forget"},
      {"clip negative", [](ir::Node& n) { n.attrs["clip"] = ir::Attr::of_float(-1.0f); }, x, w, r, K::Model,
       "model: LSTM clip/input_forget"},
      {"input_forget 2", [](ir::Node& n) { n.attrs["input_forget"] = ir::Attr::of_int(2); }, x, w, r, K::Model,
       "model: LSTM clip/input_forget"},
      {"hidden_size 0", [](ir::Node& n) { n.attrs["hidden_size"] = ir::Attr::of_int(0); }, x, w, r, K::Shape,
       "shape: LSTM hidden_size"},
      {"hidden_size absent", [](ir::Node& n) { n.attrs.erase("hidden_size"); }, x, w, r, K::Shape,
       "shape: LSTM hidden_size"},
      {"hidden_size negative", [](ir::Node& n) { n.attrs["hidden_size"] = ir::Attr::of_int(-2); }, x, w, r,
       K::Shape, "shape: LSTM hidden_size"},
      {"hidden_size vs W", [](ir::Node& n) { n.attrs["hidden_size"] = ir::Attr::of_int(3); }, x, w, r, K::Shape,
       "shape: LSTM weights"},
      {"W input size", none, x, {1, 8, 4}, r, K::Shape, "shape: LSTM weights"},
      {"W directions", none, x, {2, 8, 3}, r, K::Shape, "shape: LSTM weights"},
      {"R last dim", none, x, w, {1, 8, 3}, K::Shape, "shape: LSTM weights"},
      // 4 * hidden_size wraps to 8 in 64 bits; it must not match these weights.
      {"hidden_size overflow",
       [](ir::Node& n) { n.attrs["hidden_size"] = ir::Attr::of_int((std::int64_t{1} << 62) + 2); }, x, w, r,
       K::Shape, "shape: LSTM weights"},
      // X holds no elements but names sizes whose outputs cannot be addressed.
      {"output too large", none, {std::size_t{1} << 62, std::size_t{1} << 4, 0}, {1, 8, 0}, r, K::Shape,
       "shape: LSTM output too large"},
      {"states too large", none, {0, std::size_t{1} << 63, 0}, {1, 8, 0}, r, K::Shape,
       "shape: LSTM output too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh hidden_size 2 node, so no case inherits another case's edit.
    ir::Node node = lstm_node(2);
    c.edit(node);
    // Both the error kind and the exact text are compared, so changing a message or the check
    // order breaks this test.
    expect_error([&] { Config::make(node, c.x, c.w, c.r); }, c.kind, c.text);
  }
}

TEST(EvalLstmConfig, RefusesBadSequenceLengths) {
  const ir::Node node = lstm_node(2);
  // X {3, 2, 3} gives seq_len 3 and batch 2, so valid lengths are shape {2} with values in [0, 3].
  const Config c = Config::make(node, {3, 2, 3}, {1, 8, 3}, {1, 8, 2});
  const std::vector<std::pair<HostTensor, std::string>> cases = {
      {HostTensor::i64({3}, {1}), "shape: LSTM sequence_lens shape"},
      {HostTensor::i64({3, 3}, {1, 2}), "shape: LSTM sequence_lens shape"},
      {HostTensor::i64({3, 4}, {2}), "shape: LSTM sequence_lens bounds"},
      {HostTensor::i64({-1, 2}, {2}), "shape: LSTM sequence_lens bounds"},
      {HostTensor::i64({2, std::numeric_limits<std::int64_t>::min()}, {2}), "shape: LSTM sequence_lens bounds"},
      {HostTensor::f32({1.0f, -1.5f}, {2}), "shape: LSTM sequence_lens bounds"},
  };
  for (const auto& [t, text] : cases) {
    // The tensor's brief text labels each case in failure output.
    SCOPED_TRACE(t.brief());
    expect_error([&] { c.lengths(&t); }, Error::Kind::Shape, text);
  }
}

TEST(EvalLstm, RefusesBadInputs) {
  const ir::Node node = lstm_node(2);
  const auto base = [] {
    // Eight slots with only X, W and R filled: a valid input that each case then breaks in one
    // way.
    std::vector<std::optional<HostTensor>> in(8);
    in[0] = gen_tensor({3, 2, 3}, 1);
    in[1] = gen_tensor({1, 8, 3}, 2);
    in[2] = gen_tensor({1, 8, 2}, 3);
    return in;
  };
  struct Case {
    std::string name;
    std::function<void(std::vector<std::optional<HostTensor>>&)> edit;
    Error::Kind kind;
    std::string text;
  };
  using K = Error::Kind;
  const std::vector<Case> cases = {
      {"missing W", [](auto& in) { in[1].reset(); }, K::Model, "model: LSTM(l): missing input 1"},
      {"missing R", [](auto& in) { in.resize(2); }, K::Model, "model: LSTM(l): missing input 2"},
      {"lengths beyond seq_len", [](auto& in) { in[4] = HostTensor::i64({3, 4}, {2}); }, K::Shape,
       "shape: LSTM sequence_lens bounds"},
      {"initial_h shape", [](auto& in) { in[5] = gen_tensor({2, 1, 2}, 6); }, K::Shape,
       "shape: LSTM initial state shape"},
      {"initial_c shape", [](auto& in) { in[6] = gen_tensor({1, 2, 3}, 7); }, K::Shape,
       "shape: LSTM initial state shape"},
      {"bias shape", [](auto& in) { in[3] = gen_tensor({1, 8}, 4); }, K::Shape, "shape: LSTM bias/peepholes"},
      {"peephole shape", [](auto& in) { in[7] = gen_tensor({1, 4}, 5); }, K::Shape, "shape: LSTM bias/peepholes"},
      // Lengths are read before the optional tensors are checked.
      {"lengths before states",
       [](auto& in) {
         // The invalid length -1 and the invalid initial_h shape {9} are both present. The lengths
         // error is the one reported, which fixes that order of checks.
         in[4] = HostTensor::i64({-1, 0}, {2});
         in[5] = gen_tensor({9}, 6);
       },
       K::Shape, "shape: LSTM sequence_lens bounds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = base();
    c.edit(in);
    expect_error([&] { run(node, in); }, c.kind, c.text);
  }
}

// Sizes that fit in 64 bits but not in memory give an error, not std::bad_alloc.
TEST(EvalLstm, OutOfMemoryIsAnError) {
  const ir::Node node = lstm_node(2);
  // Y would hold 2^36 * 2^12 * 2 floats.
  const Shape x_shape = {std::size_t{1} << 36, std::size_t{1} << 12, 0};
  std::vector<std::optional<HostTensor>> in = {HostTensor::f32({}, x_shape), HostTensor::f32({}, {1, 8, 0}),
                                               gen_tensor({1, 8, 2}, 3)};
  // The failed allocation must come back as an Internal error with this text, not as an escaping
  // exception.
  expect_error([&] { run(node, in); }, Error::Kind::Internal, "internal: LSTM out of memory");
}

}  // namespace
}  // namespace quorvel::host::eval_lstm
