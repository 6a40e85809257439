/*
 * Times each node of one scheduler computation separately. When the scheduler asks about a node,
 * the callback stores a start time and label in a ProfileState; on the next call it adds the
 * elapsed time to per-operation and per-label totals. compute_profiled installs the callback for a
 * single graph compute, removes it, and logs two info events built with rows and list_text. The
 * state lives on compute_profiled's stack, so the callback has to be cleared before that function
 * returns.
 */
#include "exec/profile.h"

#include <algorithm>

#include <fmt/format.h>

#include "exec/backend.h"
#include "logging.h"

namespace quorvel::exec::profile {

namespace {

constexpr std::string_view TARGET = "quorvel::exec::profile";

void add(std::unordered_map<std::string, Totals>& m, const std::string& key, double ms) {
  Totals& t = m[key];
  t.ms += ms;
  t.count += 1;
}

}  // namespace

double millis(std::chrono::nanoseconds d) noexcept {
  const auto ns = d.count();
  // Example: 1,500,000,000 ns gives secs 1 and rem 500,000,000, so (1 + 0.5) * 1000 = 1500 ms.
  const auto secs = ns / 1000000000;
  const auto rem = ns % 1000000000;
  return (static_cast<double>(secs) + static_cast<double>(rem) / 1000000000.0) * 1000.0;
}

std::string label(const ggml_tensor* node) {
  return fmt::format("{} ne=[{},{},{},{}]", backend::lossy_utf8(ggml_op_desc(node)), node->ne[0], node->ne[1],
                     node->ne[2], node->ne[3]);
}

bool callback(ggml_tensor* node, bool ask, void* user_data) {
  auto* state = static_cast<ProfileState*>(user_data);
  if (ask) {
    std::string l = label(node);
    state->pending.emplace(std::chrono::steady_clock::now(), std::move(l));
    return true;
  }
  // A completion call with no pending start records nothing.
  if (!state->pending) return true;
  auto [start, l] = std::move(*state->pending);
  state->pending.reset();
  const double ms = millis(std::chrono::steady_clock::now() - start);
  // The operation key is the label up to its first space, such as "MUL_MAT" from "MUL_MAT
  // ne=[...]". If there is no space, find returns npos and the whole label is kept.
  const std::string op = l.substr(0, l.find(' '));
  add(state->by_op, op, ms);
  add(state->by_shape, l, ms);
  return true;
}

std::vector<std::string> rows(const std::unordered_map<std::string, Totals>& totals, std::size_t limit) {
  std::vector<std::pair<const std::string*, Totals>> list;
  list.reserve(totals.size());
  for (const auto& [k, t] : totals) list.emplace_back(&k, t);
  // The sort is descending by ms; stable_sort leaves equal times in the map's iteration order.
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.second.ms > b.second.ms; });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < list.size() && i < limit; ++i)
    out.push_back(fmt::format("{} {:.2f}ms x{}", *list[i].first, list[i].second.ms, list[i].second.count));
  return out;
}

std::string list_text(const std::vector<std::string>& rows) {
  std::string out = "[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (char c : rows[i]) {
      // Quotes and backslashes are escaped so each row stays one quoted item.
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += ']';
  return out;
}

ggml_status compute_profiled(ggml_backend_sched_t sched, ggml_cgraph* graph, std::string_view reason) {
  ProfileState state;
  ggml_backend_sched_set_eval_callback(sched, &callback, &state);
  const auto t0 = std::chrono::steady_clock::now();
  const ggml_status status = ggml_backend_sched_graph_compute(sched, graph);
  const double total = millis(std::chrono::steady_clock::now() - t0);
  // The callback is removed before the stack-held state goes out of scope.
  ggml_backend_sched_set_eval_callback(sched, nullptr, nullptr);

  QV_INFO(TARGET, "profile", {"reason", reason}, {"total_ms", fmt::format("{:.2f}", total)},
          {"by_op", list_text(rows(state.by_op, state.by_op.size()))});
  QV_INFO(TARGET, "profile", {"top_shapes", list_text(rows(state.by_shape, TOP_SHAPES))});
  return status;
}

}  // namespace quorvel::exec::profile
