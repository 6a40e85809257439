// The normalisations' forms for backends other than the CPU (`exact_rows`):
// the written-out row norm and the soft-max of long rows, whose sums and
// maxima are taken in chunks. They are asked for by the flag, so they run
// here on ggml's CPU backend and are compared with double-precision
// references.
#include "exec/norm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <ggml.h>

#include "exec/cpu_graph.h"
#include "exec/ggml.h"
#include "exec/reduce.h"

namespace {

namespace nm = quorvel::exec::norm;
namespace g = quorvel::exec::ggml;
using quorvel::testing::compute_on_cpu;
using quorvel::testing::CpuGraphResult;
using Shape = std::vector<std::size_t>;

constexpr std::size_t CHUNK = quorvel::exec::reduce::DEVICE_ROW_CHUNK;
constexpr float INF = std::numeric_limits<float>::infinity();

using Rows = std::vector<std::vector<float>>;

std::vector<float> flat(const Rows& rows) {
  std::vector<float> v;
  for (const auto& row : rows) v.insert(v.end(), row.begin(), row.end());
  return v;
}

std::vector<float> wave(std::size_t n, float scale, float shift, float step = 0.37f) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = scale * std::sin(step * static_cast<float>(i) + 0.3f) + shift;
  return v;
}

// Largest |got - want| / (atol + rtol |want|) over every element; at most 1
// when they agree.
double worst(const std::vector<float>& got, const std::vector<double>& want, double atol, double rtol) {
  EXPECT_EQ(got.size(), want.size());
  double w = 0;
  for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
    const double d = std::fabs(got[i] - want[i]) / (atol + rtol * std::fabs(want[i]));
    w = std::max(w, std::isnan(d) ? INFINITY : d);
  }
  return w;
}

// ---- the row norm ----

// (x - mean) / sqrt(variance + epsilon) of each row, in double.
std::vector<double> norm_reference(const Rows& rows, double epsilon) {
  std::vector<double> out;
  for (const auto& row : rows) {
    double mean = 0, var = 0;
    for (const float x : row) mean += x;
    mean /= static_cast<double>(row.size());
    for (const float x : row) var += (x - mean) * (x - mean);
    var /= static_cast<double>(row.size());
    for (const float x : row) out.push_back((x - mean) / std::sqrt(var + epsilon));
  }
  return out;
}

// Rows whose mean is large against their spread (a variance taken as
// E[x^2] - mean^2 in f32 cancels to nothing), of unit spread, and with one
// large value in the row's last, partial, chunk.
TEST(ExactRows, NormOfLongRowsAgreesWithTheDoubleReference) {
  constexpr float EPSILON = 1e-5f;
  for (const std::size_t n : {CHUNK, CHUNK + 1, 2 * CHUNK, 3 * CHUNK + 5}) {
    SCOPED_TRACE(fmt::format("rows of {}", n));
    Rows rows = {wave(n, 0.01f, 1000.0f), wave(n, 1.0f, 0.0f, 0.011f), wave(n, 0.5f, -30.0f)};
    rows[2][n - 1] = 500.0f;
    const auto got =
        compute_on_cpu({{{static_cast<std::int64_t>(n), static_cast<std::int64_t>(rows.size())}, flat(rows)}},
                       [&](ggml_context* ctx, const auto& in) { return nm::norm_rows(ctx, in[0], EPSILON, true); });
    EXPECT_EQ(got.count(GGML_OP_NORM), 0);
    // Three sums (the mean twice, the variance), each split past a chunk.
    EXPECT_EQ(got.count(GGML_OP_SUM_ROWS), n > CHUNK ? 6 : 3);
    EXPECT_LE(worst(got.values, norm_reference(rows, EPSILON), 2e-4, 1e-4), 1.0);
  }
}

// ---- the soft-max of long rows ----

// softmax(scale x + mask) of each row, in double; `mask` repeats over the
// rows (empty: none).
std::vector<double> softmax_reference(const Rows& rows, const Rows& mask, double scale) {
  std::vector<double> out;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const std::size_t n = rows[r].size();
    std::vector<double> s(n);
    double top = -INFINITY, sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
      s[i] = scale * rows[r][i] + (mask.empty() ? 0.0 : mask[r % mask.size()][i]);
      top = std::max(top, s[i]);
    }
    for (double& x : s) sum += (x = std::exp(x - top));
    for (const double x : s) out.push_back(x / sum);
  }
  return out;
}

// Rows whose maximum sits in the last element (in the last, partial,
// chunk), whose two peaks lie in different chunks over a floor far below
// them, and a smooth wave.
Rows softmax_rows(std::size_t n) {
  Rows rows = {std::vector<float>(n, 0.0f), std::vector<float>(n, -50.0f), wave(n, 5.0f, 0.0f, 0.01f)};
  rows[0][n - 1] = 100;
  rows[1][3] = 40;
  rows[1][n - 2] = 41;
  return rows;
}

struct SoftmaxCase {
  std::size_t n;
  bool written_out;  // computed as exp(x - max) / sum rather than by ggml's soft-max
};
const std::vector<SoftmaxCase> SOFTMAX_LENGTHS = {{CHUNK, false}, {CHUNK + 1, true}, {2 * CHUNK, true}, {40001, true}};

void expect_softmax_form(const CpuGraphResult& got, const SoftmaxCase& c) {
  EXPECT_EQ(got.count(GGML_OP_SOFT_MAX), c.written_out ? 0 : 1);
  // The maximum (argmax) and the sum, each in two stages past a chunk.
  EXPECT_EQ(got.count(GGML_OP_ARGMAX), c.written_out ? 2 : 0);
  EXPECT_EQ(got.count(GGML_OP_SUM_ROWS), c.written_out ? 2 : 0);
}

TEST(ExactRows, SoftmaxOfLongRowsAgreesWithTheDoubleReference) {
  for (const auto& c : SOFTMAX_LENGTHS) {
    SCOPED_TRACE(fmt::format("rows of {}", c.n));
    const Rows rows = softmax_rows(c.n);
    const auto got =
        compute_on_cpu({{{static_cast<std::int64_t>(c.n), static_cast<std::int64_t>(rows.size())}, flat(rows)}},
                       [&](ggml_context* ctx, const auto& in) {
                         const Shape s{rows.size(), c.n};
                         return nm::softmax(ctx, g::dev(in[0], s), 1, true).tensor;
                       });
    expect_softmax_form(got, c);
    EXPECT_LE(worst(got.values, softmax_reference(rows, {}, 1.0), 1e-7, 1e-4), 1.0);
  }
}

// Scaled scores plus an additive mask that repeats over two heads: -inf
// over most of each row (the row's largest score among the masked ones),
// and a finite fill.
TEST(ExactRows, MaskedScaledSoftmaxOfLongRowsAgreesWithTheDoubleReference) {
  constexpr float SCALE = 0.25f;
  constexpr std::size_t HEADS = 2;
  for (const auto& c : SOFTMAX_LENGTHS) {
    SCOPED_TRACE(fmt::format("rows of {}", c.n));
    const Rows per_head = softmax_rows(c.n);
    Rows rows;
    for (std::size_t h = 0; h < HEADS; ++h) rows.insert(rows.end(), per_head.begin(), per_head.end());
    Rows mask(per_head.size(), std::vector<float>(c.n, 0.0f));
    for (std::size_t i = 0; i < c.n; ++i) {
      mask[0][i] = i % 7 == 2 ? 0.0f : -INF;  // masks the last element, the row's largest
      mask[1][i] = i < c.n / 2 ? -INF : 0.0f;
      mask[2][i] = i % 3 == 0 ? -1000.0f : 0.0f;
    }
    const auto t = static_cast<std::int64_t>(per_head.size());
    const auto n = static_cast<std::int64_t>(c.n);
    const auto got = compute_on_cpu({{{n, t, static_cast<std::int64_t>(HEADS)}, flat(rows)}, {{n, t, 1}, flat(mask)}},
                                    [&](ggml_context* ctx, const auto& in) {
                                      return nm::softmax_ext(ctx, in[0], in[1], SCALE, true);
                                    });
    expect_softmax_form(got, c);
    EXPECT_LE(worst(got.values, softmax_reference(rows, mask, SCALE), 1e-7, 1e-4), 1.0);
  }
}

}  // namespace
