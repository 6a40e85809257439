// ONNX Resize on the host: the validated plan that host and device share (so
// both refuse the same nodes, compute the same output shape and sample the
// same source positions with the same weights) and the host evaluation.
// Nearest and linear interpolation, applied one axis at a time; roi is never
// read.
#pragma once

#include <cstddef>
#include <vector>

#include "host/eval.h"

namespace quorvel::host::eval_resize {

using eval::Inputs;
using eval::Outputs;
using tensor::HostTensor;
using tensor::Shape;

// Source positions along one axis, one entry per output index: the two
// samples blended (equal in nearest mode) and the share of the high sample
// (0 in nearest mode).
struct Coordinates {
  std::vector<std::size_t> low;
  std::vector<std::size_t> high;
  std::vector<float> weight;
};

// Validated plan of one Resize node. Built only by `make`.
class Resize {
 public:
  Shape out_shape;             // one output dimension per input axis
  std::vector<double> scales;  // per axis: the scales input, or output / input size
  bool linear = false;         // mode "linear"; otherwise "nearest"

  // Validates the node's attributes and the scales or sizes input (sizes win
  // when non-empty); throws error::Error ("Resize antialias/axes/exclude_outside",
  // "Resize aspect ratio policy", "Resize interpolation mode", "Resize sizes",
  // "Resize scales", "Resize empty dimension", "Resize output too large",
  // "Resize needs scales or sizes").
  static Resize make(const ir::Node& node, const Shape& input_shape, const HostTensor* scales,
                     const HostTensor* sizes);

  // Source positions for `axis`, whose current input dimension is `in_dim`;
  // one entry per output index of that axis. Reads the node's
  // coordinate_transformation_mode and, in nearest mode, nearest_mode; throws
  // "Resize coordinate transformation" or "Resize nearest mode".
  Coordinates coordinates(const ir::Node& node, std::size_t axis, std::size_t in_dim) const;

 private:
  Resize() = default;
};

// False when the node's attributes alone make `make` or `coordinates` refuse
// it: antialias, axes or exclude_outside set, an aspect ratio policy other
// than "stretch", a mode other than "nearest" and "linear", an unknown
// coordinate_transformation_mode, or (nearest mode) an unknown nearest_mode.
bool attrs_supported(const ir::Node& node);

// Evaluates a Resize node: one output of X's element type; throws error::Error.
// The output's storage is had before any axis is resampled: one that cannot
// be allocated is error::out_of_memory with its bytes, one whose byte count
// does not fit in 64 bits the shape error "Resize output too large".
Outputs eval(const ir::Node& node, Inputs inputs);

}  // namespace quorvel::host::eval_resize
