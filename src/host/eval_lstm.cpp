/*
 * Evaluates an ONNX LSTM node on the host. Config::make checks the ranks, attributes and weight
 * shapes of X, W and R and derives the sizes. eval then runs the recurrence in float, or in double
 * when X, W or R holds f64. run<T> walks each direction, batch entry and valid time step, and
 * computes the four gates from packed rows in the order input, output, forget, cell. It writes Y,
 * Y_h and Y_c in the axis order the layout attribute picks. Allocation failures surface as the
 * internal error "LSTM out of memory".
 */
#include "host/eval_lstm.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <type_traits>

#include "error.h"

namespace quorvel::host::eval_lstm {

namespace {

using error::Error;

// a * b, or nothing when the product does not fit.
bool mul_fits(std::size_t a, std::size_t b, std::size_t& out) { return !__builtin_mul_overflow(a, b, &out); }

// Every allocation failure in this file is reported with this one message.
Error out_of_memory() { return Error::internal("LSTM out of memory"); }

// Layout 0 gives [directions, batch, hidden], and layout 1 gives [batch, directions, hidden].
Shape state_shape(const Config& c) {
  return c.layout == 0 ? Shape{c.num_directions, c.batch, c.hidden_size}
                       : Shape{c.batch, c.num_directions, c.hidden_size};
}

// Layout 0 gives [seq, directions, batch, hidden], and layout 1 gives [batch, seq, directions,
// hidden].
Shape y_shape(const Config& c) {
  return c.layout == 0 ? Shape{c.seq_len, c.num_directions, c.batch, c.hidden_size}
                       : Shape{c.batch, c.seq_len, c.num_directions, c.hidden_size};
}

template <typename T>
T sigmoid(T v) { return T(1) / (T(1) + std::exp(-v)); }

// Sum of a[k] * b[k], left to right in T.
template <typename T>
T dot(const T* a, const T* b, std::size_t n) {
  // For float inputs the sum stays in float; nothing is accumulated in double.
  T acc = 0;
  for (std::size_t k = 0; k < n; ++k) acc += a[k] * b[k];
  return acc;
}

// The recurrence in T: float, or double when X, W or R holds f64.
template <typename T>
Outputs run(const ir::Node& node, const Config& cfg, Inputs inputs) {
  const HostTensor& x = *inputs[0];
  const HostTensor& w = *inputs[1];
  const HostTensor& r = *inputs[2];
  // There is one length per batch entry, each checked to lie within [0, seq_len].
  const std::vector<std::size_t> lens = cfg.lengths(eval::opt(inputs, 4));

  const std::size_t H = cfg.hidden_size;
  const std::size_t D = cfg.num_directions;
  const std::size_t batch = cfg.batch;
  const std::size_t seq_len = cfg.seq_len;
  const std::size_t in = cfg.input_size;
  const std::size_t G = 4 * H;  // fits: make checked W's rows

  const HostTensor* b_in = eval::opt(inputs, 3);
  const HostTensor* init_h = eval::opt(inputs, 5);
  const HostTensor* init_c = eval::opt(inputs, 6);
  const HostTensor* p_in = eval::opt(inputs, 7);

  const Shape st_shape = state_shape(cfg);
  if ((init_h != nullptr && init_h->shape != st_shape) || (init_c != nullptr && init_c->shape != st_shape)) {
    throw Error::shape("LSTM initial state shape");
  }
  // B holds the 4H W biases followed by the 4H R biases for each direction. P holds three peephole
  // vectors of H each.
  if ((b_in != nullptr && b_in->shape != Shape{D, 2 * G}) || (p_in != nullptr && p_in->shape != Shape{D, 3 * H})) {
    throw Error::shape("LSTM bias/peepholes");
  }

  const auto xs = x.as_float<T>();
  const auto ws = w.as_float<T>();
  const auto rs = r.as_float<T>();
  std::optional<tensor::View<T>> bs, ps, hs0, cs0;
  if (b_in != nullptr) bs.emplace(b_in->as_float<T>());
  if (p_in != nullptr) ps.emplace(p_in->as_float<T>());
  if (init_h != nullptr) hs0.emplace(init_h->as_float<T>());
  if (init_c != nullptr) cs0.emplace(init_c->as_float<T>());

  const Shape out_y_shape = y_shape(cfg);
  // make checked that both products fit.
  std::vector<T> y(seq_len * D * batch * H, T(0));
  std::vector<T> y_h(D * batch * H, T(0));
  std::vector<T> y_c(D * batch * H, T(0));

  // The default clip is infinity, which makes clamp leave every value unchanged.
  const T clip = node.attr_f("clip", std::numeric_limits<float>::infinity());
  const bool input_forget = node.attr_i("input_forget", 0) != 0;
  const auto clamp = [clip](T v) { return std::min(std::max(v, -clip), clip); };

  // These buffers are reused for every batch entry and direction. Each entry reloads h and c from
  // the initial state before its first step.
  std::vector<T> h(H), c(H), z(G);
  for (std::size_t d = 0; d < D; ++d) {
    const bool backwards = cfg.reverse(node, d);
    // W is [D, 4H, input_size] and R is [D, 4H, H], so direction d starts d * G rows in.
    const T* w_d = ws.data() + d * G * in;
    const T* r_d = rs.data() + d * G * H;
    const T* wb = bs ? bs->data() + d * 2 * G : nullptr;
    const T* rb = bs ? wb + G : nullptr;
    // The peephole vectors follow the order input, output, forget.
    const T* pi = ps ? ps->data() + d * 3 * H : nullptr;
    const T* po = ps ? pi + H : nullptr;
    const T* pf = ps ? pi + 2 * H : nullptr;

    for (std::size_t b = 0; b < batch; ++b) {
      const std::size_t L = lens[b];
      // This is the state offset of (d, b). With D = 2, batch = 3 and H = 4, d = 0 and b = 2 give
      // 8 in layout 0 and 16 in layout 1.
      const std::size_t slot = (cfg.layout == 0 ? d * batch + b : b * D + d) * H;
      for (std::size_t j = 0; j < H; ++j) {
        // A missing initial state counts as zeros.
        h[j] = hs0 ? (*hs0)[slot + j] : T(0);
        c[j] = cs0 ? (*cs0)[slot + j] : T(0);
      }

      // Only the first L steps run. Y stays zero for t >= L, and Y_h and Y_c keep the state after
      // step L, or the initial state when L = 0. A backward direction walks from L - 1 down, so
      // padding past the length is skipped.
      for (std::size_t s = 0; s < L; ++s) {
        const std::size_t t = backwards ? L - 1 - s : s;
        // This is the X row of step t and batch entry b in the chosen layout.
        const std::size_t row = cfg.layout == 0 ? t * batch + b : b * seq_len + t;
        const T* xrow = xs.data() + row * in;

        // Every gate from the previous h before any state changes.
        for (std::size_t g = 0; g < G; ++g) {
          T v = dot(w_d + g * in, xrow, in) + dot(r_d + g * H, h.data(), H);
          if (wb != nullptr) v = v + (wb[g] + rb[g]);
          z[g] = v;
        }

        const std::size_t y_base =
            cfg.layout == 0 ? ((t * D + d) * batch + b) * H : ((b * seq_len + t) * D + d) * H;
        // Gate rows are packed as input [0, H), output [H, 2H), forget [2H, 3H) and cell [3H, 4H).
        for (std::size_t j = 0; j < H; ++j) {
          // The input and forget peepholes read the previous cell value, because c[j] is only
          // updated after both gates.
          const T peep_i = pi != nullptr ? pi[j] * c[j] : T(0);
          const T i_gate = sigmoid(clamp(z[j] + peep_i));
          T f_gate;
          if (input_forget) {
            f_gate = T(1) - i_gate;
          } else {
            const T peep_f = pf != nullptr ? pf[j] * c[j] : T(0);
            f_gate = sigmoid(clamp(z[2 * H + j] + peep_f));
          }
          // Clip applies to the gate pre-activations and to the cell candidate, but not to the
          // tanh of the new cell.
          c[j] = f_gate * c[j] + i_gate * std::tanh(clamp(z[3 * H + j]));
          // The output peephole reads the cell value just updated.
          const T peep_o = po != nullptr ? po[j] * c[j] : T(0);
          const T o_gate = sigmoid(clamp(z[H + j] + peep_o));
          h[j] = o_gate * std::tanh(c[j]);
          y[y_base + j] = h[j];
        }
      }

      // The final states are written at the same slot the initial states were read from.
      std::copy(h.begin(), h.end(), y_h.begin() + static_cast<std::ptrdiff_t>(slot));
      std::copy(c.begin(), c.end(), y_c.begin() + static_cast<std::ptrdiff_t>(slot));
    }
  }

  Outputs out;
  out.reserve(3);
  out.push_back(HostTensor(tensor::Data(std::move(y)), out_y_shape));
  out.push_back(HostTensor(tensor::Data(std::move(y_h)), st_shape));
  out.push_back(HostTensor(tensor::Data(std::move(y_c)), st_shape));
  return out;
}

}  // namespace

// Any of these attributes, whatever its value, makes the node refused, so only the default
// activations run.
bool attrs_supported(const ir::Node& node) {
  return node.attr("activations") == nullptr && node.attr("activation_alpha") == nullptr &&
         node.attr("activation_beta") == nullptr;
}

Config Config::make(const ir::Node& node, const Shape& x, const Shape& w, const Shape& r) {
  if (x.size() != 3 || w.size() != 3 || r.size() != 3) throw Error::shape("LSTM input ranks");

  if (!attrs_supported(node)) throw Error::unsupported("LSTM custom activations");

  const std::int64_t layout = node.attr_i("layout", 0);
  if (layout != 0 && layout != 1) throw Error::shape("LSTM layout");

  std::size_t num_directions = 1;
  // A missing direction means forward.
  if (const auto dir = node.attr_str("direction")) {
    if (*dir == "bidirectional") {
      num_directions = 2;
    } else if (*dir != "forward" && *dir != "reverse") {
      throw Error::shape("LSTM direction");
    }
  }

  const float clip = node.attr_f("clip", std::numeric_limits<float>::infinity());
  const std::int64_t input_forget = node.attr_i("input_forget", 0);
  // A NaN or negative clip is refused, and so is input_forget outside {0, 1}.
  if (std::isnan(clip) || clip < 0.0f || (input_forget != 0 && input_forget != 1)) {
    throw Error::model("LSTM clip/input_forget");
  }

  const std::int64_t hidden = node.attr_i("hidden_size", 0);
  if (hidden <= 0) throw Error::shape("LSTM hidden_size");
  const auto hidden_size = static_cast<std::size_t>(hidden);

  // A hidden_size so large that 4 * hidden_size overflows can match no weights.
  std::size_t gates = 0;
  // W must be [D, 4H, input_size] and R must be [D, 4H, H].
  if (!mul_fits(hidden_size, 4, gates) || w != Shape{num_directions, gates, x[2]} ||
      r != Shape{num_directions, gates, hidden_size}) {
    throw Error::shape("LSTM weights");
  }

  Config cfg;
  cfg.layout = static_cast<std::size_t>(layout);
  cfg.seq_len = layout == 0 ? x[0] : x[1];
  cfg.batch = layout == 0 ? x[1] : x[0];
  cfg.input_size = x[2];
  cfg.hidden_size = hidden_size;
  cfg.num_directions = num_directions;

  // X may hold no elements (input_size 0) while naming huge sequence and batch
  // sizes; the outputs must still be addressable.
  std::size_t states = 0, ys = 0;
  // Both D * batch * H and that product times seq_len must fit. These are the sizes of the state
  // outputs and of Y.
  if (!mul_fits(num_directions, cfg.batch, states) || !mul_fits(states, hidden_size, states) ||
      !mul_fits(states, cfg.seq_len, ys)) {
    throw Error::shape("LSTM output too large");
  }
  return cfg;
}

std::vector<std::size_t> Config::lengths(const HostTensor* sequence_lens) const {
  try {
    // Without sequence_lens, every batch entry runs all seq_len steps.
    if (sequence_lens == nullptr) return std::vector<std::size_t>(batch, seq_len);
    if (sequence_lens->shape != Shape{batch}) throw Error::shape("LSTM sequence_lens shape");
    const auto values = sequence_lens->as_i64();
    std::vector<std::size_t> out;
    out.reserve(batch);
    for (const std::int64_t v : values) {
      if (v < 0 || static_cast<std::uint64_t>(v) > seq_len) throw Error::shape("LSTM sequence_lens bounds");
      out.push_back(static_cast<std::size_t>(v));
    }
    return out;
  } catch (const std::bad_alloc&) {
    throw out_of_memory();
  } catch (const std::length_error&) {
    throw out_of_memory();
  }
}

bool Config::reverse(const ir::Node& node, std::size_t d) const {
  // The second direction exists only for bidirectional, and it always runs backwards. Direction 0
  // runs backwards only for "reverse".
  if (d == 1) return true;
  const auto dir = node.attr_str("direction");
  return dir && *dir == "reverse";
}

Outputs eval(const ir::Node& node, Inputs inputs) {
  const HostTensor& x = eval::need(node, inputs, 0);
  const HostTensor& w = eval::need(node, inputs, 1);
  const HostTensor& r = eval::need(node, inputs, 2);
  const Config cfg = Config::make(node, x.shape, w.shape, r.shape);
  // When any of X, W or R is f64, every input is read as double. Otherwise all are read as float.
  const bool wide = x.dtype() == ir::DType::F64 || w.dtype() == ir::DType::F64 || r.dtype() == ir::DType::F64;
  try {
    return wide ? run<double>(node, cfg, inputs) : run<float>(node, cfg, inputs);
  } catch (const std::bad_alloc&) {
    throw out_of_memory();
  } catch (const std::length_error&) {
    throw out_of_memory();
  }
}

}  // namespace quorvel::host::eval_lstm
