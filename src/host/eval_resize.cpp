#include "host/eval_resize.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <variant>

#include "error.h"

namespace quorvel::host::eval_resize {

namespace {

using error::Error;

// Product of a shape, or nothing when it does not fit in 64 bits.
bool numel_fits(const Shape& shape, std::size_t& out) {
  std::size_t n = 1;
  for (const std::size_t d : shape) {
    if (__builtin_mul_overflow(n, d, &n)) return false;
  }
  out = n;
  return true;
}

enum class Transform { HalfPixel, Asymmetric, AlignCorners, PytorchHalfPixel, TfHalfPixelForNn };
enum class Rounding { Floor, Ceil, RoundPreferFloor, RoundPreferCeil };

std::optional<Transform> find_transform(const ir::Node& node) {
  const std::string_view mode = node.attr_str("coordinate_transformation_mode").value_or("half_pixel");
  if (mode == "half_pixel") return Transform::HalfPixel;
  if (mode == "asymmetric") return Transform::Asymmetric;
  if (mode == "align_corners") return Transform::AlignCorners;
  if (mode == "pytorch_half_pixel") return Transform::PytorchHalfPixel;
  if (mode == "tf_half_pixel_for_nn") return Transform::TfHalfPixelForNn;
  return std::nullopt;
}

std::optional<Rounding> find_rounding(const ir::Node& node) {
  const std::string_view mode = node.attr_str("nearest_mode").value_or("round_prefer_floor");
  if (mode == "floor") return Rounding::Floor;
  if (mode == "ceil") return Rounding::Ceil;
  if (mode == "round_prefer_floor") return Rounding::RoundPreferFloor;
  if (mode == "round_prefer_ceil") return Rounding::RoundPreferCeil;
  return std::nullopt;
}

Transform transform_of(const ir::Node& node) {
  if (const auto t = find_transform(node)) return *t;
  throw Error::unsupported("Resize coordinate transformation");
}

Rounding rounding_of(const ir::Node& node) {
  if (const auto r = find_rounding(node)) return *r;
  throw Error::unsupported("Resize nearest mode");
}

// The attribute refusals of `Resize::make`, one predicate each.
bool extras_supported(const ir::Node& node) {
  return node.attr_i("antialias", 0) == 0 && node.attr("axes") == nullptr && node.attr_i("exclude_outside", 0) == 0;
}

bool policy_supported(const ir::Node& node) {
  const auto policy = node.attr_str("keep_aspect_ratio_policy");
  return !policy || *policy == "stretch";
}

std::string_view mode_of(const ir::Node& node) { return node.attr_str("mode").value_or("nearest"); }

bool mode_supported(const ir::Node& node) {
  const std::string_view mode = mode_of(node);
  return mode == "nearest" || mode == "linear";
}

// Fractions that count as "past one half" for the two round modes: 0.5 plus
// or minus about 1e-6, so positions a rounding error away from a half still
// resolve the way the mode prefers.
const float kPreferFloorAbove = std::bit_cast<float>(std::uint32_t{0x3f000011});
const float kPreferCeilFrom = std::bit_cast<float>(std::uint32_t{0x3effffde});

// A source position clamped to [0, m - 1] as a float, then made an index.
// The float m - 1 may round above m - 1 for m beyond 2^24, so the index is
// clamped again as an integer; NaN counts as 0.
std::size_t to_index(float v, std::size_t m) {
  const float top = static_cast<float>(m - 1);
  if (!(v > 0.0f)) return 0;
  const float c = std::min(v, top);
  if (c >= 18446744073709551616.0f) return m - 1;  // 2^64
  return std::min(static_cast<std::size_t>(c), m - 1);
}

// One resampled axis: outer blocks of m source rows of `inner` elements each
// become blocks of n rows.
struct AxisWalk {
  std::size_t outer = 1;
  std::size_t inner = 1;
};

AxisWalk walk_of(const Shape& shape, std::size_t axis) {
  AxisWalk w;
  for (std::size_t k = 0; k < axis; ++k) w.outer *= shape[k];
  for (std::size_t k = axis + 1; k < shape.size(); ++k) w.inner *= shape[k];
  return w;
}

// Bytes of one element of `t`'s storage.
std::size_t element_size(const HostTensor& t) {
  return std::visit([](const auto& v) { return sizeof(typename std::decay_t<decltype(v)>::value_type); }, t.data);
}

// Storage of `t`'s element type with room for the `n` elements of a tensor of
// `shape`, reserved but not yet written: a size that does not fit in 64 bits
// is the shape error "Resize output too large", an allocation that cannot be
// had error::out_of_memory with its bytes.
tensor::Data room_for(const HostTensor& t, const Shape& shape) {
  std::size_t n = 0;
  std::size_t bytes = 0;
  if (!numel_fits(shape, n) || __builtin_mul_overflow(n, element_size(t), &bytes))
    throw Error::shape("Resize output too large");
  return error::allocating(bytes, [&] {
    return std::visit(
        [&](const auto& like) -> tensor::Data {
          std::decay_t<decltype(like)> v;
          v.reserve(n);
          return tensor::Data(std::move(v));
        },
        t.data);
  });
}

// Resamples `cur` along `axis` to `n` positions into `dst`, storage of cur's
// element type with room for the result. Nearest copies the low source rows;
// linear blends the low and high rows in f64 and converts the blend back to
// the element type as HostTensor::cast does.
void resample_into(const HostTensor& cur, const Resize& plan, const Coordinates& co, std::size_t axis, std::size_t n,
                   tensor::Data& dst) {
  const std::size_t m = cur.shape[axis];
  const AxisWalk w = walk_of(cur.shape, axis);  // the shape's product fits, so do its parts
  std::visit(
      [&](const auto& src) {
        using V = std::decay_t<decltype(src)>;
        using T = typename V::value_type;
        V& out = std::get<V>(dst);
        if (!plan.linear) {
          for (std::size_t o = 0; o < w.outer; ++o) {
            for (std::size_t i = 0; i < n; ++i) {
              const T* row = src.data() + (o * m + co.low[i]) * w.inner;
              out.insert(out.end(), row, row + w.inner);
            }
          }
          return;
        }
        const auto v = error::allocating(cur.numel() * sizeof(double), [&] { return cur.as_f64(); });
        const auto blend = [&](auto&& put) {
          for (std::size_t o = 0; o < w.outer; ++o) {
            for (std::size_t i = 0; i < n; ++i) {
              const double wt = static_cast<double>(co.weight[i]);
              const double* lo = v.data() + (o * m + co.low[i]) * w.inner;
              const double* hi = v.data() + (o * m + co.high[i]) * w.inner;
              for (std::size_t k = 0; k < w.inner; ++k) put((1.0 - wt) * lo[k] + wt * hi[k]);
            }
          }
        };
        if constexpr (std::is_same_v<T, double>) {
          blend([&](double x) { out.push_back(x); });
        } else if constexpr (std::is_same_v<T, float>) {
          blend([&](double x) { out.push_back(static_cast<float>(x)); });
        } else {
          // Integers and booleans: converted a block at a time by the
          // tensor's own rules (floats truncate toward zero).
          constexpr std::size_t BLOCK = 4096;
          std::vector<double> block;
          block.reserve(BLOCK);
          const ir::DType dtype = cur.dtype();
          const auto flush = [&] {
            const HostTensor c = HostTensor::f64(block, {block.size()}).cast(dtype);
            const V& conv = std::get<V>(c.data);
            out.insert(out.end(), conv.begin(), conv.end());
            block.clear();
          };
          blend([&](double x) {
            block.push_back(x);
            if (block.size() == BLOCK) flush();
          });
          if (!block.empty()) flush();
        }
      },
      cur.data);
}

}  // namespace

Resize Resize::make(const ir::Node& node, const Shape& input_shape, const HostTensor* scales,
                    const HostTensor* sizes) {
  if (!extras_supported(node)) throw Error::unsupported("Resize antialias/axes/exclude_outside");
  if (!policy_supported(node)) throw Error::unsupported("Resize aspect ratio policy");
  if (!mode_supported(node)) throw Error::unsupported("Resize interpolation mode");
  const std::string_view mode = mode_of(node);

  const std::size_t rank = input_shape.size();
  Resize plan;
  // The plan's lists, and the sizes or scales read as 64-bit values.
  const HostTensor* param = sizes != nullptr && sizes->numel() > 0 ? sizes : scales;
  const std::size_t bytes =
      rank * (sizeof(std::size_t) + sizeof(double)) + (param != nullptr ? param->numel() * sizeof(double) : 0);
  error::allocating(bytes, [&] {
    plan.out_shape.resize(rank);
    plan.scales.resize(rank);

    if (sizes != nullptr && sizes->numel() > 0) {
      const auto values = sizes->as_i64();
      if (values.size() != rank) throw Error::shape("Resize sizes");
      for (std::size_t a = 0; a < rank; ++a) {
        if (values[a] < 1) throw Error::shape("Resize sizes");
        plan.out_shape[a] = static_cast<std::size_t>(values[a]);
        // An empty input axis has no scale; nothing is resampled then.
        plan.scales[a] = input_shape[a] == 0
                             ? 1.0
                             : static_cast<double>(plan.out_shape[a]) / static_cast<double>(input_shape[a]);
      }
    } else if (scales != nullptr) {
      const auto values = scales->as_f64();
      if (values.size() != rank) throw Error::shape("Resize scales");
      for (const double s : values) {
        if (!std::isfinite(s) || !(s > 0.0)) throw Error::shape("Resize scales");
      }
      for (std::size_t a = 0; a < rank; ++a) {
        // The output length as ONNX Runtime computes it: the product of
        // the f32 scale and the length in f32, truncated (10 x 2.3 gives
        // 23 there, where the exact product floors to 22).
        const float prod = static_cast<float>(values[a]) * static_cast<float>(input_shape[a]);
        const double dim = std::floor(static_cast<double>(prod));
        // A dimension must be representable before it can be checked further.
        if (!(dim < 18446744073709551616.0)) throw Error::shape("Resize output too large");  // 2^64
        plan.out_shape[a] = static_cast<std::size_t>(dim);
        plan.scales[a] = values[a];
      }
    } else {
      throw Error::model("Resize needs scales or sizes");
    }
  });

  std::size_t total = 0;
  if (!numel_fits(plan.out_shape, total)) throw Error::shape("Resize output too large");
  plan.linear = mode == "linear";
  return plan;
}

bool attrs_supported(const ir::Node& node) {
  if (!extras_supported(node) || !policy_supported(node) || !mode_supported(node)) return false;
  if (!find_transform(node)) return false;
  // nearest_mode is read in nearest mode only
  return mode_of(node) == "linear" || find_rounding(node).has_value();
}

Coordinates Resize::coordinates(const ir::Node& node, std::size_t axis, std::size_t in_dim) const {
  if (axis >= out_shape.size()) {
    throw Error::internal(fmt::format("Resize axis {} out of range for rank {}", axis, out_shape.size()));
  }
  if (in_dim == 0) throw Error::shape("Resize empty dimension");

  const std::size_t n = out_shape[axis];
  const std::size_t m = in_dim;
  const float s = static_cast<float>(scales[axis]);
  const Transform transform = transform_of(node);
  const Rounding rounding = linear ? Rounding::Floor : rounding_of(node);

  Coordinates co;
  std::size_t bytes = 0;
  if (__builtin_mul_overflow(n, 2 * sizeof(std::size_t) + sizeof(float), &bytes)) bytes = static_cast<std::size_t>(-1);
  error::allocating(bytes, [&] {
    co.low.resize(n);
    co.high.resize(n);
    co.weight.assign(n, 0.0f);
  });

  // align_corners and pytorch_half_pixel read the output length n, floored
  // from the scale (as ONNX Runtime and PyTorch do).
  const float last = static_cast<float>(n - 1);
  for (std::size_t i = 0; i < n; ++i) {
    const float fi = static_cast<float>(i);
    float x = 0.0f;
    switch (transform) {
      case Transform::HalfPixel:
        x = (fi + 0.5f) / s - 0.5f;
        break;
      case Transform::Asymmetric:
        x = fi / s;
        break;
      case Transform::AlignCorners:
        x = n == 1 ? 0.0f : (fi * static_cast<float>(m - 1)) / last;
        break;
      case Transform::PytorchHalfPixel:
        x = n == 1 ? 0.0f : (fi + 0.5f) / s - 0.5f;
        break;
      case Transform::TfHalfPixelForNn:
        x = (fi + 0.5f) / s;
        break;
    }

    const float fl = std::floor(x);
    if (linear) {
      co.low[i] = to_index(fl, m);
      co.high[i] = to_index(fl + 1.0f, m);
      co.weight[i] = x - fl;
      continue;
    }
    float src = fl;
    switch (rounding) {
      case Rounding::Floor:
        break;
      case Rounding::Ceil:
        src = std::ceil(x);
        break;
      case Rounding::RoundPreferFloor:
        if (x - fl > kPreferFloorAbove) src = fl + 1.0f;
        break;
      case Rounding::RoundPreferCeil:
        if (x - fl >= kPreferCeilFrom) src = fl + 1.0f;
        break;
    }
    co.low[i] = co.high[i] = to_index(src, m);
  }
  return co;
}

Outputs eval(const ir::Node& node, Inputs inputs) {
  const HostTensor& x = eval::need(node, inputs, 0);
  const Resize plan = Resize::make(node, x.shape, eval::opt(inputs, 2), eval::opt(inputs, 3));
  // An empty output is computed from nothing; an empty input cannot fill a
  // non-empty one.
  if (tensor::numel_of(plan.out_shape) == 0) {
    Outputs out;
    out.push_back(HostTensor::zeros(x.dtype(), plan.out_shape));
    return out;
  }
  if (x.numel() == 0) throw Error::shape("Resize empty dimension");
  std::vector<std::size_t> axes;
  for (std::size_t a = 0; a < x.rank(); ++a)
    if (x.shape[a] != plan.out_shape[a] || plan.scales[a] != 1.0) axes.push_back(a);
  Outputs out;
  if (axes.empty()) {
    out.push_back(x);
    return out;
  }
  // The output's storage first: an output that cannot be had fails here,
  // before any axis builds its tables of source positions.
  tensor::Data result = room_for(x, plan.out_shape);
  HostTensor held;
  const HostTensor* cur = &x;
  for (const std::size_t a : axes) {
    Shape shape = cur->shape;
    shape[a] = plan.out_shape[a];
    // Axes are resampled one at a time, so a shape on the way (one axis
    // grown, a later one not yet shrunk) may be larger than both ends.
    tensor::Data dst = a == axes.back() ? std::move(result) : room_for(x, shape);
    const Coordinates co = plan.coordinates(node, a, cur->shape[a]);
    resample_into(*cur, plan, co, a, shape[a], dst);
    held = HostTensor(std::move(dst), std::move(shape));
    cur = &held;
  }
  out.push_back(std::move(held));
  return out;
}

}  // namespace quorvel::host::eval_resize
