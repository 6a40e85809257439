/*
 * Runs one control-flow or sequence node on the host for the call. `Run::run_control` collects the
 * names the node reads, flushes the pending device work once if any of them still lives on the
 * device, and builds an environment from the call's sequences and host values. It then evaluates
 * the node: Identity passes its first input through, and any other node goes to the host evaluator
 * under the program's streams lock. Results go back into `sequences` or `values`, and the elapsed
 * time is added to the host statistics.
 */
#include "exec/control.h"

#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "error.h"
#include "exec/program.h"
#include "exec/runtime.h"
#include "host/eval_control.h"
#include "logging.h"

namespace quorvel::exec::runtime {

namespace {

constexpr std::string_view TARGET = "quorvel::exec::runtime::control";

using error::Error;
using host::eval_control::FlowValue;

// Values the device may take; f64 values stay on the host.
bool float_data(const HostTensor& t) noexcept { return t.data.index() == host::tensor::F32; }

}  // namespace

namespace control {

std::vector<std::string> needed_names(const ir::Node& node) {
  std::vector<std::string> names;
  for (const std::string& in : node.inputs)
    if (!in.empty()) names.push_back(in);
  for (std::string& c : node.captures()) names.push_back(std::move(c));
  return names;
}

}  // namespace control

void Run::run_control(const ir::Node& node) {
  const auto t0 = std::chrono::steady_clock::now();
  const std::vector<std::string> names = control::needed_names(node);

  for (const std::string& name : names) {
    const auto v = lookup(name);
    if (v && v->is_device()) {
      // One flush brings every device value of the call to the host, so the scan stops at the
      // first one found. Without it, the loop below would meet a device value and throw.
      flush(fmt::format("{} control-flow inputs", node.text()));
      break;
    }
  }

  host::eval_control::Env env;
  for (const std::string& name : names) {
    // A name that appears both as an input and as a capture is entered once.
    if (env.count(name) != 0) continue;
    // A sequence of that name is looked up before any tensor value.
    if (const auto s = sequences.find(name); s != sequences.end()) {
      env.emplace(name, FlowValue::shared(s->second));
      continue;
    }
    const auto v = lookup(name);
    if (!v) throw Error::model(fmt::format("{}: missing capture {}", node.text(), name));
    if (v->is_device()) throw Error::internal("control input remains on device");
    env.emplace(name, FlowValue::shared(v->host()));
  }

  std::vector<FlowValue> results;
  if (node.op_type == "Identity") {
    results.push_back(env.at(node.inputs.at(0)));
  } else {
    // `program.streams` is shared by the program's calls, so the evaluator uses it only while
    // holding `streams_lock`.
    results = program.streams_lock.with([&] { return host::eval_control::eval(node, env, program.streams); });
  }

  // Only the first min(results, outputs) pairs are stored; any surplus on either side is dropped.
  const std::size_t n = std::min(results.size(), node.outputs.size());
  for (std::size_t k = 0; k < n; ++k) {
    const std::string& out = node.outputs[k];
    if (out.empty()) continue;
    if (results[k].is_sequence()) {
      sequences.insert_or_assign(out, results[k].sequence());
    } else {
      const TensorPtr& t = results[k].tensor();
      // F32 results are stored as staged values, which the device may take later; f64 and other
      // types stay host-only.
      values.insert_or_assign(out, float_data(*t) ? Value::staged_shared(t) : Value::host_shared(t));
    }
  }

  const double ms = ms_since(t0);
  stats.host_ops += 1;
  stats.host_ms += ms;
  QV_DEBUG(TARGET, "control-flow node completed", {"node", node.text()}, {"ms", ms});
}

}  // namespace quorvel::exec::runtime
