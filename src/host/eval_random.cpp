/*
 * Draws the values of RandomUniformLike and RandomNormalLike nodes from per-node generator states
 * that Streams keeps across evaluations. Streams::eval picks the output type, finds or seeds the
 * node's stream under stream_key, draws doubles with next_uniform through draw_uniform or
 * draw_normal, and converts them. The stream advances only after a whole draw and its conversion
 * succeed.
 */
#include "host/eval_random.h"

#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "error.h"

namespace quorvel::host::eval_random {

namespace {

using error::Error;
using ir::DType;
using tensor::HostTensor;

// ONNX element-type codes of the outputs we refuse explicitly.
bool is_refused_onnx_code(std::uint32_t code) {
  return code == 2 || code == 3 || code == 6 || code == 7 || code == 9;
}

// The output element type a "dtype" code names, or nothing when random
// outputs of that type are not produced.
std::optional<DType> dtype_of_code(std::uint32_t code) {
  switch (code) {
    case 1: return DType::F32;
    case 10: return DType::F16;
    case 11: return DType::F64;
    default: return std::nullopt;
  }
}

std::uint32_t dtype_code(const ir::Node& node) { return static_cast<std::uint32_t>(node.attr_i("dtype", 0)); }

// A "dtype" attribute takes precedence over the template. Without it only an f32 or f64 template
// is accepted, so an f16 template is refused even though code 10 is.
DType output_dtype(const ir::Node& node, const HostTensor& templ) {
  if (node.attr("dtype") != nullptr) {
    const std::uint32_t code = dtype_code(node);
    if (const auto t = dtype_of_code(code)) return *t;
    if (is_refused_onnx_code(code)) throw Error::unsupported("random output dtype");
    throw Error::unsupported(fmt::format("tensor element type {}", code));
  }
  const DType t = templ.dtype();
  if (t == DType::F32 || t == DType::F64) return t;
  throw Error::unsupported("random output dtype");
}

std::uint64_t clock_seed() {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock reading before the epoch gives the seed 0 rather than wrapping.
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

// The seed of a new stream: the bits of the "seed" attribute as a 32-bit float
// (an integer attribute converted first), or the wall clock without one.
std::uint64_t initial_state(const ir::Node& node) {
  const ir::Attr* seed = node.attr("seed");
  if (seed != nullptr && (seed->kind() == ir::Attr::Float || seed->kind() == ir::Attr::Int)) {
    return std::bit_cast<std::uint32_t>(node.attr_f("seed", 0.0f));
  }
  return clock_seed();
}

std::vector<double> draw_uniform(const ir::Node& node, std::uint64_t& state, std::size_t n) {
  const double low = node.attr_f("low", 0.0f);
  const double high = node.attr_f("high", 1.0f);
  // Equal bounds are refused because the interval [low, high) would be empty. For low 2 and high 5
  // the width is 3, so a draw of 0.5 gives 3.5.
  if (!std::isfinite(low) || !std::isfinite(high) || low >= high) throw Error::model("random uniform bounds");
  const double width = high - low;
  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = next_uniform(state) * width + low;
  return out;
}

std::vector<double> draw_normal(const ir::Node& node, std::uint64_t& state, std::size_t n) {
  const double mean = node.attr_f("mean", 0.0f);
  const double scale = node.attr_f("scale", 1.0f);
  if (!std::isfinite(mean) || !std::isfinite(scale) || scale < 0.0) throw Error::model("random normal parameters");
  std::vector<double> out;
  out.reserve(n);
  while (out.size() < n) {
    const double u1 = next_uniform(state);
    const double u2 = next_uniform(state);
    // next_uniform lies in [0, 1), so 1 - u1 lies in (0, 1] and its log is finite and never
    // positive. The square root therefore always has a non-negative argument, and a scale of 0
    // yields the mean for every value.
    const double r = std::sqrt(std::log(1.0 - u1) * -2.0) * scale;
    const double theta = u2 * 6.283185307179586;
    out.push_back(std::cos(theta) * r + mean);
    // Each pair of uniforms gives two values. For an odd n the sine of the last pair is dropped.
    if (out.size() < n) out.push_back(std::sin(theta) * r + mean);
  }
  return out;
}

}  // namespace

bool attrs_supported(const ir::Node& node) {
  // Refused and unknown codes both give false, matching the refusals in output_dtype.
  return node.attr("dtype") == nullptr || dtype_of_code(dtype_code(node)).has_value();
}

std::string stream_key(const ir::Node& node) {
  return fmt::format("{}:{}", node.name, fmt::join(node.outputs, ","));
}

double next_uniform(std::uint64_t& state) noexcept {
  // Only the state is advanced, by a fixed increment. The mixing works on a copy, so the stored
  // state is simply a counter.
  state += 0x9E3779B97F4A7C15ull;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z = z ^ (z >> 31);
  return static_cast<double>(z >> 11) * 0x1.0p-53;
}

Outputs Streams::eval(const ir::Node& node, Inputs inputs) {
  const HostTensor& templ = eval::need(node, inputs, 0);
  const DType out_type = output_dtype(node, templ);

  try {
    auto [it, created] = states.try_emplace(stream_key(node), 0);
    // The seed is read only when the key is new. If this first draw then fails, the entry keeps
    // its seed and the next evaluation restarts from it rather than reseeding.
    if (created) it->second = initial_state(node);
    const std::size_t n = templ.numel();

    // Draw into a copy of the state and store it only once the whole draw has
    // succeeded, so a failed evaluation leaves the stream where it was.
    std::uint64_t state = it->second;
    std::vector<double> values;
    if (node.op_type == "RandomUniformLike") {
      values = draw_uniform(node, state, n);
    } else if (node.op_type == "RandomNormalLike") {
      values = draw_normal(node, state, n);
    } else {
      throw Error::unsupported(node.op_type);
    }

    Outputs out;
    if (out_type == DType::F32) {
      // Rounding to f32 may reach `high`; keep the result strictly below it.
      const float high = node.attr_f("high", 1.0f);
      const float below = std::nextafter(high, -std::numeric_limits<float>::infinity());
      std::vector<float> v(values.size());
      const bool clamp = node.op_type == "RandomUniformLike";
      for (std::size_t i = 0; i < values.size(); ++i) {
        const float f = static_cast<float>(values[i]);
        // Only uniform draws are clamped. With high 1, below is the largest float under 1, and a
        // double such as 0.99999999 that rounds to 1.0f is replaced by it.
        v[i] = clamp && !(f < below) ? below : f;
      }
      out.push_back(HostTensor::f32(std::move(v), templ.shape));
    } else {
      // The f64 and f16 outputs are cast from the doubles; no clamp applies on this path.
      out.push_back(HostTensor::f64(std::move(values), templ.shape).cast(out_type));
    }
    // The new state is stored only after the output tensor exists.
    it->second = state;
    return out;
  } catch (const std::bad_alloc&) {
    throw Error::internal(fmt::format("{}: out of memory drawing {} values", node.text(), templ.numel()));
  } catch (const std::length_error&) {
    // A vector too long to allocate is reported the same way as an exhausted allocation.
    throw Error::internal(fmt::format("{}: out of memory drawing {} values", node.text(), templ.numel()));
  }
}

}  // namespace quorvel::host::eval_random
