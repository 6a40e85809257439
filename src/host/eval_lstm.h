// ONNX LSTM on the host: the validated configuration that host and device
// share (so both accept the same nodes, read sequence lengths alike and run
// the same directions backwards) and the host evaluation.
#pragma once

#include <cstddef>
#include <vector>

#include "host/eval.h"

namespace quorvel::host::eval_lstm {

using eval::Inputs;
using eval::Outputs;
using tensor::HostTensor;
using tensor::Shape;

// Validated sizes of one LSTM node. Built only by `make`.
//
// Layouts (H = hidden_size, D = num_directions):
//   X            [seq_len, batch, input_size]  (layout 1: [batch, seq_len, input_size])
//   W, R         [D, 4H, input_size], [D, 4H, H], gate rows in the order i, o, f, c
//   B, P         [D, 8H] (Wb then Rb), [D, 3H] (Pi, Po, Pf)
//   states       [D, batch, H]                 (layout 1: [batch, D, H])
//   Y            [seq_len, D, batch, H]        (layout 1: [batch, seq_len, D, H])
class Config {
 public:
  std::size_t seq_len = 0;
  std::size_t batch = 0;
  std::size_t input_size = 0;
  std::size_t hidden_size = 0;
  std::size_t num_directions = 0;
  std::size_t layout = 0;

  // Validates the node's attributes and the shapes of X, W and R; throws
  // error::Error ("LSTM input ranks", "LSTM custom activations", "LSTM layout",
  // "LSTM direction", "LSTM clip/input_forget", "LSTM hidden_size",
  // "LSTM weights", "LSTM output too large").
  static Config make(const ir::Node& node, const Shape& x, const Shape& w, const Shape& r);

  // One length per batch entry: seq_len each when `sequence_lens` is null,
  // else its values, each in [0, seq_len]. Throws "LSTM sequence_lens shape"
  // or "LSTM sequence_lens bounds".
  std::vector<std::size_t> lengths(const HostTensor* sequence_lens) const;

  // Whether direction `d` runs backwards in time: direction 1 always, direction
  // 0 when the node's direction is "reverse".
  bool reverse(const ir::Node& node, std::size_t d) const;

 private:
  Config() = default;
};

// False when the node sets activations, activation_alpha or
// activation_beta: only the default gate functions are computed.
bool attrs_supported(const ir::Node& node);

// Evaluates an LSTM node: outputs Y, Y_h, Y_c, computed and returned in f32,
// or in f64 when X, W or R holds f64; throws error::Error.
Outputs eval(const ir::Node& node, Inputs inputs);

}  // namespace quorvel::host::eval_lstm
