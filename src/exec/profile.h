// Per-node timing of one scheduler computation: the scheduler's evaluation
// callback times every node on its own, and two info events "profile" report
// the time per operation and the slowest operation-and-shape labels.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <ggml-backend.h>
#include <ggml.h>

namespace quorvel::exec::profile {

// Milliseconds and node count of one operation or label.
struct Totals {
  double ms = 0;
  std::uint64_t count = 0;
};

struct ProfileState {
  std::optional<std::pair<std::chrono::steady_clock::time_point, std::string>> pending;
  std::unordered_map<std::string, Totals> by_op;
  std::unordered_map<std::string, Totals> by_shape;
};

// Shape rows kept in the "top_shapes" event.
inline constexpr std::size_t TOP_SHAPES = 12;

// "{} ne=[{},{},{},{}]": the operation's description and the four extents.
std::string label(const ggml_tensor* node);

// The scheduler's evaluation callback; `user_data` is a ProfileState.
// Always answers true.
bool callback(ggml_tensor* node, bool ask, void* user_data);

// Report rows "{} {:.2}ms x{}", slowest first, at most `limit` of them.
std::vector<std::string> rows(const std::unordered_map<std::string, Totals>& totals, std::size_t limit);

// Rows in their quoted list form: ["a", "b"].
std::string list_text(const std::vector<std::string>& rows);

// A duration in milliseconds: (whole seconds + nanoseconds / 1e9) * 1000.
double millis(std::chrono::nanoseconds d) noexcept;

// Computes the (already allocated) graph through the scheduler with the
// callback installed, logs the two events and returns ggml's status.
ggml_status compute_profiled(ggml_backend_sched_t sched, ggml_cgraph* graph, std::string_view reason);

}  // namespace quorvel::exec::profile
