// The model "special_values" (tools/make_models.py): its inputs, and the
// comparison of its outputs that tells NaN, the infinities and the signed
// zeros apart.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ort_compare.h"

namespace quorvel::testing::specials {

// The same values as SPECIALS in tools/make_models.py.
inline std::vector<float> values() {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const float big = std::numeric_limits<float>::max();
  return {nan, inf, -inf, -0.0f, 0.0f, big, -big, 1.5f, -2.25f, 1e-30f, -1e-30f, 0.5f};
}

inline qvx::Feeds feeds() {
  const std::vector<float> s = values();
  const auto n = static_cast<int64_t>(s.size());
  std::vector<float> a, b, rows;
  for (float u : s) {
    for (float v : s) a.push_back(u), b.push_back(v);
    rows.insert(rows.end(), {u, 1.0f, -2.0f});
  }
  return {{"x", qvx::Tensor::f32({n}, s)},
          {"a", qvx::Tensor::f32({n, n}, a)},
          {"b", qvx::Tensor::f32({n, n}, b)},
          {"rows", qvx::Tensor::f32({n, 3}, rows)}};
}

// Every output of `got` is NaN where `want` is, has the same infinities, a
// zero of the same sign where both have zero (except Relu of -0, which is
// max(-0, 0) = +0 in Quorvel and -0 in ONNX Runtime's CPU provider), and
// finite values within `rtol` of max(1, |want|).
inline void expect_same(const std::vector<qvx::Tensor>& got, const std::vector<qvx::Tensor>& want,
                        const std::vector<std::string>& names, double rtol) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t k = 0; k < got.size(); ++k) {
    SCOPED_TRACE(k < names.size() ? names[k] : std::to_string(k));
    ASSERT_EQ(got[k].shape, want[k].shape);
    for (std::size_t i = 0; i < want[k].f.size(); ++i) {
      const float g = got[k].f[i], w = want[k].f[i];
      if (std::isnan(w)) {
        EXPECT_TRUE(std::isnan(g)) << "element " << i << ": " << g << " where ONNX Runtime gives NaN";
      } else if (std::isinf(w) || (w == 0.0f && g == 0.0f)) {
        const bool either_zero = k < names.size() && names[k] == "relu";
        EXPECT_TRUE(g == w && (std::signbit(g) == std::signbit(w) || either_zero))
            << "element " << i << ": " << g << " where ONNX Runtime gives " << w;
      } else {
        EXPECT_LE(std::fabs(static_cast<double>(g) - w), rtol * std::max(1.0, std::fabs(static_cast<double>(w))))
            << "element " << i << ": " << g << " where ONNX Runtime gives " << w;
      }
    }
  }
}

}  // namespace quorvel::testing::specials
