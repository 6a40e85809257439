// Atan, LeakyRelu, IsNaN, Round and InstanceNormalization. Everything is
// computed in 64-bit float and converted back to the input's element type
// (IsNaN gives booleans).
#include "host/eval_extra.h"

#include <cmath>
#include <new>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "error.h"

namespace quorvel::host::eval_extra {

namespace {

using error::Error;
using tensor::Bool8;
using tensor::HostTensor;

// Nearest integer, ties to the even neighbour, independent of the current
// floating-point rounding mode. Zero results keep the sign of the input.
double round_half_even(double x) {
  if (!std::isfinite(x)) return x;
  const double f = std::floor(x);
  const double d = x - f;  // exact, in [0, 1)
  double r;
  if (d < 0.5) {
    r = f;
  } else if (d > 0.5) {
    r = f + 1.0;
  } else {
    r = std::fmod(f, 2.0) == 0.0 ? f : f + 1.0;
  }
  return r == 0.0 ? std::copysign(0.0, x) : r;
}

template <typename F>
HostTensor map_f64(const HostTensor& x, F f) {
  const auto v = x.as_f64();
  std::vector<double> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = f(v[i]);
  return HostTensor::f64(std::move(out), x.shape).cast(x.dtype());
}

HostTensor instance_norm(const ir::Node& node, Inputs inputs, const HostTensor& x) {
  if (x.rank() < 3) throw Error::shape("InstanceNormalization rank must be >= 3");
  const HostTensor& scale = eval::need(node, inputs, 1);
  const HostTensor& bias = eval::need(node, inputs, 2);
  const std::size_t channels = x.shape[1];
  if (scale.shape != tensor::Shape{channels} || bias.shape != tensor::Shape{channels}) {
    throw Error::shape("InstanceNormalization scale/bias");
  }
  const std::size_t spatial = tensor::numel_of(tensor::Shape(x.shape.begin() + 2, x.shape.end()));
  // No element to normalise: the result is as empty as the input.
  if (spatial == 0) return HostTensor::zeros(x.dtype(), x.shape);

  const auto sv = scale.as_f64();
  const auto bv = bias.as_f64();
  const auto xv = x.as_f64();
  const double eps = node.attr_f("epsilon", 1e-5f);
  const double count = static_cast<double>(spatial);
  std::vector<double> out(xv.size());
  const std::size_t blocks = xv.size() / spatial;
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::size_t c = b % channels;  // channels > 0 whenever a block exists
    const double* src = xv.data() + b * spatial;
    double* dst = out.data() + b * spatial;
    double sum = 0.0;
    for (std::size_t i = 0; i < spatial; ++i) sum += src[i];
    const double mean = sum / count;
    double sq = 0.0;
    for (std::size_t i = 0; i < spatial; ++i) {
      const double d = src[i] - mean;
      sq += d * d;
    }
    const double var = sq / count;
    const double factor = sv[c] / std::sqrt(eps + var);
    for (std::size_t i = 0; i < spatial; ++i) dst[i] = (src[i] - mean) * factor + bv[c];
  }
  return HostTensor::f64(std::move(out), x.shape).cast(x.dtype());
}

HostTensor evaluate(const ir::Node& node, Inputs inputs, const HostTensor& x) {
  const std::string_view op = node.op_type;
  if (op == "Atan") return map_f64(x, [](double v) { return std::atan(v); });
  if (op == "LeakyRelu") {
    const double alpha = node.attr_f("alpha", 0.01f);
    HostTensor y = map_f64(x, [alpha](double v) { return v >= 0.0 ? v : v * alpha; });
    // i64 values beyond 2^53 do not survive the trip through f64; the
    // non-negative ones are passed through unchanged, as they should be.
    if (const auto* src = x.get_if<std::int64_t>()) {
      auto& dst = std::get<std::vector<std::int64_t>>(y.data);
      for (std::size_t i = 0; i < src->size(); ++i) {
        if ((*src)[i] >= 0) dst[i] = (*src)[i];
      }
    }
    return y;
  }
  if (op == "Round") {
    // Integers are already whole: copy them rather than lose the i64 values
    // beyond 2^53 on the way through f64.
    if (!x.dtype().is_float()) return x;
    return map_f64(x, round_half_even);
  }
  if (op == "IsNaN") {
    const auto v = x.as_f64();
    std::vector<Bool8> out(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = std::isnan(v[i]);
    return HostTensor::boolean(std::move(out), x.shape);
  }
  if (op == "InstanceNormalization") return instance_norm(node, inputs, x);
  throw Error::unsupported(op);
}

}  // namespace

Outputs eval(const ir::Node& node, Inputs inputs) {
  const HostTensor& x = eval::need(node, inputs, 0);
  try {
    Outputs out;
    out.push_back(evaluate(node, inputs, x));
    return out;
  } catch (const std::bad_alloc&) {
    throw Error::internal(fmt::format("{}: out of memory for {}", node.text(), x.brief()));
  } catch (const std::length_error&) {
    throw Error::internal(fmt::format("{}: out of memory for {}", node.text(), x.brief()));
  }
}

}  // namespace quorvel::host::eval_extra
