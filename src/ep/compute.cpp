/*
 * Implements the three-slot OrtNodeComputeInfo table for one compiled fused node. create allocates
 * a ComputeInfo that holds the shared program and the node name. ONNX Runtime then calls
 * create_state, compute once per run and release_state, and release frees the record at the end.
 * The state handed back is the record itself, so compute ignores its state argument and reaches
 * the program through self. Each compute call takes a run number from the record's atomic counter,
 * reads the kernel's inputs, checks the output count and runs the program into a sink that writes
 * straight into ONNX Runtime's outputs.
 */
#include "ep/compute.h"

#include <chrono>
#include <utility>

#include "error.h"
#include "exec/output.h"
#include "logging.h"
#include "ort/api.h"
#include "ort/kernel.h"

namespace quorvel::ep::compute {

namespace {

constexpr const char* kTarget = "quorvel::ep::compute";

// Formats a duration as milliseconds with two decimals; for example 1,234,567 ns gives "1.23".
std::string ms(std::chrono::steady_clock::duration d) {
  return fmt::format("{:.2f}", std::chrono::duration<double, std::milli>(d).count());
}

}  // namespace

// Fills the slots with this file's three functions and stamps the API version; runs starts at 0
// from its member initializer. The caller owns the returned pointer until it passes it to release.
ComputeInfo* ComputeInfo::create(std::shared_ptr<const exec::program::Program> program, std::string name) {
  auto* info = new ComputeInfo();
  info->ort_version_supported = ort::api::VERSION;
  info->CreateState = create_state;
  info->Compute = compute;
  info->ReleaseState = release_state;
  info->program = std::move(program);
  info->name = std::move(name);
  return info;
}

// Deletes through the derived type obtained with from, so the program reference and name are
// destroyed; info must therefore come from create.
void ComputeInfo::release(OrtNodeComputeInfo* info) noexcept {
  if (info == nullptr) return;
  delete from(info);
}

// Hands back self as the per-node state, so nothing extra is allocated and release_state has
// nothing to free. The log is wrapped because logging may throw and this slot is noexcept; the
// slot always reports success.
OrtStatus* ORT_API_CALL create_state(OrtNodeComputeInfo* self, OrtNodeComputeContext*, void** state) noexcept {
  if (state != nullptr) *state = self;
  try {
    if (self != nullptr) QV_DEBUG(kTarget, "compute state created", {"node", ComputeInfo::from(self)->name});
  } catch (...) {
  }
  return nullptr;
}

void ORT_API_CALL release_state(OrtNodeComputeInfo*, void*) noexcept {}

namespace {

// The kernel context's outputs as the program run's destination.
class KernelSink final : public exec::output::Sink {
 public:
  explicit KernelSink(OrtKernelContext* ctx) : ctx_(ctx) {}
  // Gives the program a pointer into ONNX Runtime's output at index, allocated at the given shape,
  // so that output is written in place.
  void* buffer(std::size_t index, const host::tensor::Shape& shape, ir::DType) override {
    return ort::kernel::output_buffer(ctx_, index, shape);
  }
  // For outputs the program holds in its own tensor: moving it into the local t ends its life when
  // this call returns, after write_output has used it.
  void write(std::size_t index, host::tensor::HostTensor&& tensor, ir::DType dtype) override {
    // The tensor is released as soon as it is written.
    const host::tensor::HostTensor t = std::move(tensor);
    ort::kernel::write_output(ctx_, index, t, dtype);
  }

 private:
  OrtKernelContext* ctx_;
};

}  // namespace

// Times reading the inputs and the program run separately. The output count is checked before the
// run because the sink addresses ONNX Runtime's outputs by the program's output positions, so a
// mismatch must fail before anything is written.
void run(const ComputeInfo& info, std::uint64_t run_number, OrtKernelContext* ctx) {
  logging::Span span(logging::Level::Debug, kTarget, "compute", {{"node", info.name}, {"run", run_number}});
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  std::vector<exec::input::InputRef> inputs = ort::kernel::read_input_refs(ctx);
  const auto read = clock::now() - start;
  // The outputs are written by the run itself, into ONNX Runtime's buffers:
  // the counts are compared first.
  const std::size_t n = ort::kernel::output_count(ctx);
  const std::size_t produced = info.program->graph.outputs.size();
  if (produced != n)
    throw error::Error::internal(fmt::format("program produced {} outputs, node has {}", produced, n));
  KernelSink sink(ctx);
  info.program->run(std::move(inputs), sink);
  const auto run_time = clock::now() - start - read;
  const auto total = clock::now() - start;
  const auto write = total - read - run_time;
  QV_DEBUG(kTarget, "compute done", {"read_ms", ms(read)}, {"run_ms", ms(run_time)}, {"write_ms", ms(write)},
           {"total_ms", ms(total)});
}

// The guard turns any exception into a failed OrtStatus, as the slot is noexcept. fetch_add
// returns the previous value, so the first run is numbered 0 and concurrent runs of one node get
// distinct numbers.
OrtStatus* ORT_API_CALL compute(OrtNodeComputeInfo* self, void*, OrtKernelContext* ctx) noexcept {
  return ort::api::guard("Compute", [&] {
    if (self == nullptr) throw error::Error::internal("null compute info");
    ComputeInfo& info = *ComputeInfo::from(self);
    const std::uint64_t number = info.runs.fetch_add(1, std::memory_order_seq_cst);
    run(info, number, ctx);
  });
}

}  // namespace quorvel::ep::compute
