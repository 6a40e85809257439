#include "exec/reduce.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <ggml.h>

#include "exec/cpu_graph.h"
#include "exec/ggml.h"

namespace {

namespace g = quorvel::exec::ggml;
namespace r = quorvel::exec::reduce;
using quorvel::testing::compute_on_cpu;
using quorvel::exec::value::DeviceTensor;
using quorvel::ir::DType;
using Shape = std::vector<std::size_t>;

TEST(ReduceLast, KeepsOrDropsTheAxis) {
  ggml_init_params p{64 * ggml_tensor_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(p);
  const DeviceTensor x = g::new_tensor(ctx, DType::F32, Shape{2, 3, 4});
  EXPECT_EQ(r::reduce_last(ctx, "ReduceMean", x, 1, false, false).shape(), (Shape{2, 4}));
  EXPECT_EQ(r::reduce_last(ctx, "ReduceMean", x, 1, true, false).shape(), (Shape{2, 1, 4}));
  EXPECT_EQ(r::reduce_last(ctx, "ReduceSum", x, 2, false, false).shape(), (Shape{2, 3}));
  ggml_free(ctx);
}


// ---- rows reduced in chunks, as off the CPU backend, computed on it ----

using quorvel::exec::reduce::DEVICE_ROW_CHUNK;
constexpr std::size_t CHUNK = DEVICE_ROW_CHUNK;
constexpr float FMAX = std::numeric_limits<float>::max();
constexpr float INF = std::numeric_limits<float>::infinity();

// Row lengths around the chunk: exactly one chunk (not split), one element
// into a second chunk, two whole chunks (no padding), and three chunks and
// a few elements.
struct Length {
  std::size_t n;
  int chunks;  // chunks per row when split, 1 when the row is taken whole
};
const std::vector<Length> LENGTHS = {{CHUNK, 1}, {CHUNK + 1, 2}, {2 * CHUNK, 2}, {3 * CHUNK + 5, 4}};

// Rows of `n` values in (-1, 1), row r scaled by r + 1, with a large value
// in the last element of row 0 (in the row's last, partial, chunk).
std::vector<float> sum_rows_values(std::size_t n, std::size_t rows) {
  std::vector<float> v(n * rows);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t i = 0; i < n; ++i)
      v[r * n + i] = static_cast<float>(r + 1) * std::sin(0.37f * static_cast<float>(i) + static_cast<float>(r));
  v[n - 1] = 1000.0f;
  return v;
}

TEST(ChunkedRows, SumsAgreeWithTheExactSums) {
  constexpr std::size_t ROWS = 3;
  for (const auto& [n, chunks] : LENGTHS) {
    SCOPED_TRACE(fmt::format("rows of {}", n));
    const std::vector<float> v = sum_rows_values(n, ROWS);
    const auto got = compute_on_cpu({{{static_cast<std::int64_t>(n), ROWS}, v}},
                                    [](ggml_context* ctx, const auto& in) { return r::sum_rows(ctx, in[0], true); });
    // One stage of row sums per row taken whole, two when split.
    EXPECT_EQ(got.count(GGML_OP_SUM_ROWS), chunks == 1 ? 1 : 2);
    EXPECT_EQ(got.count(GGML_OP_PAD), n % CHUNK != 0 ? 1 : 0);
    ASSERT_EQ(got.values.size(), ROWS);
    for (std::size_t row = 0; row < ROWS; ++row) {
      double want = 0, size = 0;
      for (std::size_t i = 0; i < n; ++i) {
        want += v[row * n + i];
        size += std::fabs(v[row * n + i]);
      }
      EXPECT_NEAR(got.values[row], want, 1e-6 * size) << "row " << row;
    }
  }
}

// Rows whose maximum sits in the last (partial) chunk, in a middle chunk
// below zero (padding with zeros would win), in the first element (which
// pads the last chunk), or is one of the largest floats among -inf.
std::vector<std::vector<float>> max_rows_values(std::size_t n) {
  const auto wave = [&](float scale, float shift) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = scale * std::sin(0.37f * static_cast<float>(i)) + shift;
    return v;
  };
  std::vector<std::vector<float>> rows;
  rows.push_back(wave(1, 0));
  rows.back()[n - 1] = 5;
  rows.push_back(wave(1, -10));
  rows.back()[n > CHUNK ? CHUNK + (n - CHUNK) / 2 : n / 2] = -1;
  rows.push_back(wave(1, -10));
  rows.back()[0] = 2;
  rows.push_back(std::vector<float>(n, -INF));
  rows.back()[n / 2] = -FMAX;
  rows.push_back(std::vector<float>(n, -INF));
  rows.push_back(std::vector<float>(n, -FMAX));
  rows.back()[n - 1] = FMAX;
  rows.push_back(std::vector<float>(n, -INF));
  rows.back()[0] = FMAX;
  return rows;
}

TEST(ChunkedRows, MaximaAreTheRowsLargestElements) {
  for (const auto& [n, chunks] : LENGTHS) {
    SCOPED_TRACE(fmt::format("rows of {}", n));
    const auto rows = max_rows_values(n);
    std::vector<float> v;
    for (const auto& row : rows) v.insert(v.end(), row.begin(), row.end());
    const auto got =
        compute_on_cpu({{{static_cast<std::int64_t>(n), static_cast<std::int64_t>(rows.size())}, v}},
                       [](ggml_context* ctx, const auto& in) { return r::max_rows(ctx, in[0], true); });
    EXPECT_EQ(got.count(GGML_OP_ARGMAX), chunks == 1 ? 1 : 2);
    EXPECT_EQ(got.count(GGML_OP_CONCAT), n % CHUNK != 0 ? 1 : 0);
    ASSERT_EQ(got.values.size(), rows.size());
    for (std::size_t k = 0; k < rows.size(); ++k) {
      double want = -std::numeric_limits<double>::infinity();
      for (const float x : rows[k]) want = std::max<double>(want, x);
      EXPECT_EQ(got.values[k], want) << "row " << k;
    }
  }
}

}  // namespace
