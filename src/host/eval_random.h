// Random-like operators (RandomUniformLike, RandomNormalLike) with one
// persistent SplitMix64 stream per node. A compiled program owns one Streams
// and keeps it across compute calls, so repeated runs continue each node's
// sequence instead of repeating it.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "host/eval.h"

namespace quorvel::host::eval_random {

using eval::Inputs;
using eval::Outputs;

class Streams {
 public:
  // Stream key ("{name}:{out1,out2,...}") to the stream's generator state.
  // Entries are created on a node's first evaluation and never removed.
  std::map<std::string, std::uint64_t> states;

  // Evaluates one RandomUniformLike or RandomNormalLike node, advancing the
  // node's stream; returns exactly one tensor. Input 0 is the template: only
  // its element type and shape are read. Throws error::Error. Not
  // synchronised: the caller holds the lock guarding these streams.
  Outputs eval(const ir::Node& node, Inputs inputs);
};

// False when the node's "dtype" attribute names an output type other than
// float, float16 and double. Without "dtype" the template's element type
// decides, which only evaluation sees.
bool attrs_supported(const ir::Node& node);

// The key of a node's stream: "{}:{}" with the node name and its output names
// joined by ",".
std::string stream_key(const ir::Node& node);

// One SplitMix64 step: advances `state` and returns a double in [0, 1) made of
// the top 53 bits of the mixed state.
double next_uniform(std::uint64_t& state) noexcept;

}  // namespace quorvel::host::eval_random
