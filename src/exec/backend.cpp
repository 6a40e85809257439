#include "exec/backend.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <limits>
#include <string>
#include <optional>
#include <utility>

#include <fmt/ranges.h>
#include <ggml-backend.h>

#include "error.h"
#include "exec/exit_guard.h"
#include "exec/room.h"
#include "ggml/cpu_variant.h"
#include "ggml/log.h"
#include "logging.h"
#include "utf8.h"

namespace quorvel::exec::backend {

namespace {

constexpr std::string_view TARGET = "quorvel::exec::backend";

bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Trims Unicode white space from both ends of valid UTF-8 text and lower-cases
// the ASCII letters.
std::string normalise(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    char32_t cp;
    const std::size_t n = utf8::decode(s, begin, cp);
    if (n == 0 || !is_white_space(cp)) break;
    begin += n;
  }
  // Walk forward remembering where the trailing run of white space starts.
  std::size_t end = begin, i = begin;
  while (i < s.size()) {
    char32_t cp;
    std::size_t n = utf8::decode(s, i, cp);
    if (n == 0) n = 1, cp = 0;
    i += n;
    if (!is_white_space(cp)) end = i;
  }
  std::string v(s.substr(begin, end - begin));
  for (char& c : v)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return v;
}

// An optional sign ('-' only when allowed) followed by one or more ASCII
// digits and nothing else; the digits' value, if it fits in 64 bits.
struct Parsed {
  bool negative = false;
  std::uint64_t magnitude = 0;
};
std::optional<Parsed> parse_decimal(std::string_view v, bool allow_minus) {
  Parsed p;
  if (!v.empty() && (v[0] == '+' || (allow_minus && v[0] == '-'))) {
    p.negative = v[0] == '-';
    v.remove_prefix(1);
  }
  if (v.empty()) return std::nullopt;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (p.magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    p.magnitude = p.magnitude * 10 + d;
  }
  return p;
}

// The boolean a normalised value spells, if any.
std::optional<bool> parse_bool(std::string_view v) {
  if (v == "1" || v == "yes" || v == "true" || v == "on") return true;
  if (v == "0" || v == "no" || v == "false" || v == "off") return false;
  return std::nullopt;
}

std::string quoted(std::string_view v) { return fmt::format("{:?}", v); }

}  // namespace

// ---- names ----

std::string_view to_string(Device d) noexcept {
  switch (d) {
    case Device::Auto: return "Auto";
    case Device::Gpu: return "Gpu";
    case Device::Cpu: return "Cpu";
  }
  return "?";
}

std::string_view to_string(Attention a) noexcept {
  switch (a) {
    case Attention::Auto: return "Auto";
    case Attention::Matmul: return "Matmul";
    case Attention::Flash: return "Flash";
    case Attention::FlashF32: return "FlashF32";
  }
  return "?";
}

std::string_view to_string(WeightPrecision w) noexcept {
  switch (w) {
    case WeightPrecision::F32: return "F32";
    case WeightPrecision::F16: return "F16";
    case WeightPrecision::Q8_0: return "Q8_0";
  }
  return "?";
}

std::int32_t default_threads_for(std::optional<unsigned> processors) noexcept {
  if (!processors) return 2;
  return static_cast<std::int32_t>(std::clamp<unsigned>(*processors / 2, 1, 8));
}

std::int32_t default_threads() { return default_threads_for(available_parallelism()); }

// ---- options ----

Options Options::from_env() {
  static constexpr std::pair<const char*, const char*> ORDER[] = {
      {"QUORVEL_DEVICE", "device"},
      {"QUORVEL_THREADS", "threads"},
      {"QUORVEL_PARTIAL", "partial"},
      {"QUORVEL_DUMP", "dump"},
      {"QUORVEL_PROFILE", "profile"},
      {"QUORVEL_CONV_TRANSPOSE_CPU", "conv_transpose_cpu"},
      {"QUORVEL_CONV_TRANSPOSE_MATMUL", "conv_transpose_matmul"},
      {"QUORVEL_GPU_MIN_WEIGHT_MB", "gpu_min_weight_mb"},
      {"QUORVEL_ATTENTION", "attention"},
      {"QUORVEL_ACCEL", "accel"},
      {"QUORVEL_WEIGHTS", "weights"},
      {"QUORVEL_STICKY", "sticky"},
  };
  Options o;
  for (const auto& [var, key] : ORDER) {
    const char* raw = std::getenv(var);
    std::optional<std::string_view> value;
    if (raw != nullptr && utf8::valid(raw)) value = std::string_view(raw);
    o.apply(key, value);
  }
  return o;
}

void Options::apply(std::string_view key, std::optional<std::string_view> value) {
  if (!value) return;
  const std::string v = normalise(*value);

  if (key == "partial" || key == "dump" || key == "profile" || key == "conv_transpose_cpu" ||
      key == "conv_transpose_matmul" || key == "accel" || key == "sticky") {
    bool& setting = key == "partial"                 ? partial
                    : key == "dump"                  ? dump
                    : key == "profile"               ? profile
                    : key == "conv_transpose_cpu"    ? conv_transpose_cpu
                    : key == "conv_transpose_matmul" ? conv_transpose_matmul
                    : key == "accel"                 ? accel
                                                     : sticky;
    if (const auto b = parse_bool(v))
      setting = *b;
    else
      QV_WARN(TARGET, "bad boolean option", {"key", quoted(key)}, {"value", quoted(v)},
              {"using", setting ? "on" : "off"});
  } else if (key == "device") {
    if (v.empty() || v == "auto") {
      device = Device::Auto;
    } else if (v == "gpu" || v == "metal" || v == "vulkan") {
      device = Device::Gpu;
      gpu_min_weight_bytes = 0;
    } else if (v == "cpu") {
      device = Device::Cpu;
    } else {
      QV_WARN(TARGET, "unknown device option, using auto", {"value", quoted(v)});
      device = Device::Auto;
    }
  } else if (key == "threads") {
    const auto p = parse_decimal(v, true);
    if (p && !p->negative && p->magnitude >= 1 &&
        p->magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      threads = static_cast<std::int32_t>(p->magnitude);
    } else {
      QV_WARN(TARGET, "bad threads option", {"value", v}, {"using", threads});
    }
  } else if (key == "gpu_min_weight_mb") {
    constexpr std::uint64_t MIB = 1048576;
    const auto p = parse_decimal(v, false);
    if (p && p->magnitude <= std::numeric_limits<std::uint64_t>::max() / MIB) {
      gpu_min_weight_bytes = p->magnitude * MIB;
    } else {
      QV_WARN(TARGET, "bad gpu_min_weight_mb option", {"value", v});
    }
  } else if (key == "attention") {
    if (v.empty() || v == "auto") {
      attention = Attention::Auto;
    } else if (v == "0" || v == "off" || v == "matmul") {
      attention = Attention::Matmul;
    } else if (v == "1" || v == "flash" || v == "flash-f16") {
      attention = Attention::Flash;
    } else if (v == "flash32" || v == "flash-f32") {
      attention = Attention::FlashF32;
    } else {
      QV_WARN(TARGET, "unknown attention option, using auto", {"value", quoted(v)});
      attention = Attention::Auto;
    }
  } else if (key == "weights") {
    if (v.empty() || v == "f16" || v == "fp16" || v == "half") {
      weights = WeightPrecision::F16;
    } else if (v == "f32" || v == "fp32" || v == "float") {
      weights = WeightPrecision::F32;
    } else if (v == "q8" || v == "q8_0" || v == "int8") {
      weights = WeightPrecision::Q8_0;
    } else {
      QV_WARN(TARGET, "unknown weights option, using f16", {"value", quoted(v)});
      weights = WeightPrecision::F16;
    }
  } else {
    QV_WARN(TARGET, "unknown option", {"key", quoted(key)});
  }
}

std::string Options::text() const {
  return fmt::format(
      "Options {{ attention: {}, device: {}, threads: {}, partial: {}, dump: {}, profile: {}, "
      "conv_transpose_cpu: {}, conv_transpose_matmul: {}, gpu_min_weight_bytes: {}, accel: {}, weights: {}, "
      "sticky: {} }}",
      to_string(attention), to_string(device), threads, partial, dump, profile, conv_transpose_cpu,
      conv_transpose_matmul, gpu_min_weight_bytes, accel, to_string(weights), sticky);
}

// ---- device choice ----

DeviceChoice choose_devices(const Options& options, std::span<const DeviceSlot> devices,
                            const std::function<bool(std::size_t)>& init) {
  DeviceChoice c;
  if (options.device != Device::Cpu) {
    for (std::size_t i = 0; i < devices.size(); ++i) {
      const auto t = devices[i].type;
      if (t != GGML_BACKEND_DEVICE_TYPE_GPU && t != GGML_BACKEND_DEVICE_TYPE_IGPU) continue;
      if (init(i)) {
        c.gpu = i;
        break;
      }
    }
  }
  if (options.device == Device::Gpu && !c.gpu)
    throw error::Error::ggml("device=gpu requested but no gpu backend is available");
  if (options.accel) {
    for (std::size_t i = 0; i < devices.size(); ++i)
      if (devices[i].type == GGML_BACKEND_DEVICE_TYPE_ACCEL && init(i)) c.accels.push_back(i);
  }
  return c;
}

// ---- processor ----

void check_processor(const quorvel::ggml::cpu_variant::Features& f) {
  if (quorvel::ggml::cpu_variant::can_run_baseline(f)) return;
  std::vector<std::string_view> missing;
  if (!f.avx) missing.push_back("AVX");
  if (!f.f16c) missing.push_back("F16C");
  if (!(f.xsave && f.osxsave && f.xcr0_avx)) missing.push_back("AVX register state enabled by the operating system");
  throw error::Error::ggml(fmt::format(
      "this processor cannot run ggml's CPU backend, which needs AVX and F16C (missing: {})", fmt::join(missing, ", ")));
}

// ---- ggml helpers ----

std::string lossy_utf8(const char* text) { return text == nullptr ? std::string() : utf8::lossy(text); }

std::string dev_name(ggml_backend_device* dev) { return lossy_utf8(ggml_backend_dev_name(dev)); }
std::string dev_desc(ggml_backend_device* dev) { return lossy_utf8(ggml_backend_dev_description(dev)); }

bool holds(ggml_backend* device, const ggml_tensor* t) {
  if (device == nullptr || t == nullptr) return false;
  ggml_backend_dev_t dev = ggml_backend_get_device(device);
  if (dev != nullptr && ggml_backend_dev_type(dev) == GGML_BACKEND_DEVICE_TYPE_CPU) return true;
  ggml_backend_buffer_type_t buft = ggml_backend_get_default_buffer_type(device);
  if (buft != nullptr && ggml_backend_buft_get_alloc_size(buft, t) > ggml_backend_buft_get_max_size(buft))
    return false;
  // As the scheduler asks for a tensor in this backend's memory.
  return ggml_backend_supports_op(device, t);
}

bool holds_f32(ggml_backend* device, std::span<const std::size_t> shape) {
  ggml_tensor t{};
  t.type = GGML_TYPE_F32;
  t.op = GGML_OP_NONE;
  for (auto& n : t.ne) n = 1;
  // ggml's extents are the dimensions in reverse order; a rank above 4 is
  // held folded, which changes nothing of its size.
  std::uint64_t folded = 1;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const auto d = static_cast<std::uint64_t>(shape[shape.size() - 1 - i]);
    if (i < 3) {
      t.ne[i] = static_cast<std::int64_t>(d);
    } else {
      if (d != 0 && folded > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / d) return false;
      folded *= d;
    }
  }
  if (shape.size() > 3) t.ne[3] = static_cast<std::int64_t>(folded);
  t.nb[0] = sizeof(float);
  for (int i = 1; i < GGML_MAX_DIMS; ++i) t.nb[i] = t.nb[i - 1] * static_cast<std::size_t>(t.ne[i - 1]);
  return holds(device, &t);
}

namespace {

// The process that made ggml's registry (for messages; 0: not made yet).
std::atomic<pid_t> g_registry_process{0};

}  // namespace

void load_backends_once() {
  static std::once_flag LOAD;
  std::call_once(LOAD, [] {
    // ggml's messages (the Vulkan device list among them) go to our logger.
    quorvel::ggml::log::route();
    // The backends compiled in (the CPU builds and Vulkan) register
    // themselves as ggml's registry is made. No backend module is loaded:
    // ggml's loader would take any file named like one from the program's
    // folder, the working folder or GGML_BACKEND_PATH, and a module built
    // against another copy of ggml would not fit this one.
    {
      // Making the registry loads the Vulkan loader and drivers, which
      // register exit handlers of their own.
      const exit_guard::KeptLast kept;
      ggml_backend_reg_count();
    }
    g_registry_process.store(getpid());
    lock::device_state_made();
  });
}

bool set_threads(ggml_backend* cpu, std::int32_t threads) {
  ggml_backend_dev_t dev = ggml_backend_get_device(cpu);
  if (dev == nullptr) return false;
  ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(dev);
  if (reg == nullptr) return false;
  auto* fn = reinterpret_cast<ggml_backend_set_n_threads_t>(
      ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"));
  if (fn == nullptr) return false;
  fn(cpu, threads);
  QV_DEBUG(TARGET, "cpu backend threads set", {"threads", threads});
  return true;
}

std::int32_t max_threads() {
  const unsigned limit = GGML_MAX_N_THREADS;
  const unsigned n = std::min(available_parallelism().value_or(limit), limit);
  return static_cast<std::int32_t>(std::max(n, 1u));
}

// ---- the backend ----

namespace {

// 1 + the generation (exec/lock.h) that last said that it left its parent's
// device objects alone (0: none).
std::atomic<std::uint64_t> g_left_alone_logged{0};

// A scheduler over `list` for graphs of `size` nodes and leafs, or null.
// ggml takes the scheduler's memory without checking that it got it, and
// stops the process when it did not: it is asked for first, and refused as
// out of memory when it cannot be had.
ggml_backend_sched_ptr new_scheduler(const std::vector<ggml_backend_ptr>& list, std::size_t size) {
  room::for_scheduler(size, list.size());
  std::vector<ggml_backend_t> order;
  for (const auto& b : list) order.push_back(b.get());
  return ggml_backend_sched_ptr(
      ggml_backend_sched_new(order.data(), nullptr, static_cast<int>(order.size()), size, false, true));
}

// Runs one small operation on a GPU backend just set up, so that its
// driver compiles a first pipeline now. A driver whose compiler sets itself
// up on its first compilation (lavapipe's LLVM, which registers exit
// handlers of its own then) does so during the device's set-up, before the
// library's exit handler is registered again, rather than in the middle of
// a call. Whatever fails here is left to the calls to meet.
void compile_first_pipeline(ggml_backend_t gpu) noexcept {
  constexpr std::int64_t N = 32;
  const ggml_init_params params{ggml_tensor_overhead() * 2 + ggml_graph_overhead_custom(2, false), nullptr, true};
  ggml_context* ctx = ggml_init(params);
  if (ctx == nullptr) return;
  ggml_backend_buffer_t buffer = nullptr;
  try {
    ggml_tensor* x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, N);
    ggml_tensor* y = ggml_scale(ctx, x, 2.0f);
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, 2, false);
    ggml_build_forward_expand(graph, y);
    buffer = ggml_backend_alloc_ctx_tensors(ctx, gpu);
    if (buffer != nullptr) {
      ggml_backend_buffer_clear(buffer, 0);
      const ggml_status status = ggml_backend_graph_compute(gpu, graph);
      QV_DEBUG(TARGET, "first pipeline compiled", {"ok", status == GGML_STATUS_SUCCESS});
    }
  } catch (...) {
  }
  if (buffer != nullptr) ggml_backend_buffer_free(buffer);
  ggml_free(ctx);
}

}  // namespace

bool left_alone(const Backend& be) {
  if (be.inherited()) {
    const std::uint64_t g = lock::generation() + 1;
    if (g_left_alone_logged.exchange(g) != g)
      QV_INFO(TARGET, "parent's device objects left alone",
              {"reason", "a forked child shares its parent's device files: freeing them here would free the parent's"});
    return true;
  }
  if (!exit_guard::exiting()) return false;
  QV_DEBUG(TARGET, "device objects left alone", {"reason", "the process is exiting: its device's driver is torn down"});
  return true;
}

std::shared_ptr<Backend> Backend::make(const Options& given) {
  lock::check_forked_without_handlers();
  // Both CPU builds of ggml need AVX and F16C: refuse before anything of
  // ggml's CPU backend is chosen or run.
  check_processor(quorvel::ggml::cpu_variant::detect());

  // ggml starts every worker asked for, and stops the process when one
  // cannot start: no more than there are processors.
  Options options = given;
  if (const std::int32_t most = max_threads(); options.threads > most) {
    QV_WARN(TARGET, "threads option above the processors available", {"value", options.threads}, {"using", most});
    options.threads = most;
  }

  // ggml's process-wide state (its registry, the devices' set-up) is made
  // whole before a fork can see it, and not while the process exits.
  std::optional<exit_guard::DeviceWork> work(std::in_place, true, "a session's device set-up");
  std::optional<lock::Setup> setup(std::in_place);
  load_backends_once();

  const std::size_t n = ggml_backend_dev_count();
  std::vector<ggml_backend_dev_t> devs;
  std::vector<DeviceSlot> slots;
  for (std::size_t i = 0; i < n; ++i) {
    ggml_backend_dev_t dev = ggml_backend_dev_get(i);
    const auto type = static_cast<std::uint32_t>(ggml_backend_dev_type(dev));
    QV_INFO(TARGET, "ggml device", {"index", i}, {"name", dev_name(dev)}, {"description", dev_desc(dev)},
            {"type_", type});
    devs.push_back(dev);
    slots.push_back({type});
  }

  // Backends made so far, owned here until the backend takes them: freed if
  // anything below fails.
  std::vector<std::pair<std::size_t, ggml_backend_ptr>> inited;  // device index -> backend

  const auto init = [&](std::size_t i) -> bool {
    const bool gpu = slots[i].type != GGML_BACKEND_DEVICE_TYPE_ACCEL;
    // ggml makes its device state (the Vulkan instance, each device's
    // set-up) once per process and keeps it: a process forked after it was
    // made shares it with its parent, through the same device files, and
    // has none of the driver's threads.
    if (lock::device_state_inherited()) {
      const std::string why = fmt::format(
          "the {} device context is not usable after fork (ggml's devices were loaded in process {}, this is "
          "process {})",
          dev_name(devs[i]), g_registry_process.load(), getpid());
      if (gpu && options.device == Device::Gpu) throw error::Error::ggml("device=gpu requested but " + why);
      QV_WARN(TARGET, "device left out", {"reason", why});
      return false;
    }
    // A device's first set-up in the process may register its driver's
    // exit handlers, and so may the driver's first compilation.
    static std::atomic<bool> first_device{true};
    std::optional<exit_guard::KeptLast> kept;
    if (first_device.load()) kept.emplace();
    ggml_backend_ptr b(ggml_backend_dev_init(devs[i], nullptr));
    if (b == nullptr) {
      if (gpu) QV_WARN(TARGET, "gpu backend failed to initialise", {"name", dev_name(devs[i])});
      return false;
    }
    if (first_device.exchange(false) && gpu) compile_first_pipeline(b.get());
    kept.reset();
    inited.emplace_back(i, std::move(b));
    if (gpu)
      QV_INFO(TARGET, "using gpu backend", {"name", dev_name(devs[i])}, {"description", dev_desc(devs[i])});
    else
      QV_INFO(TARGET, "using accel backend", {"name", dev_name(devs[i])});
    return true;
  };
  const DeviceChoice choice = choose_devices(options, slots, init);

  // The scheduler order; the scheduler is declared after the list so that
  // it goes first if anything below fails.
  std::vector<ggml_backend_ptr> list;
  const auto take = [&](std::size_t i) {
    for (auto& [idx, b] : inited)
      if (idx == i && b != nullptr) list.push_back(std::move(b));
  };
  if (choice.gpu) take(*choice.gpu);
  for (std::size_t i : choice.accels) take(i);

  ggml_backend_ptr cpu(ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr));
  if (cpu == nullptr) throw error::Error::ggml("no cpu backend");
  set_threads(cpu.get(), options.threads);
  list.push_back(std::move(cpu));

  ggml_backend_sched_ptr sched = new_scheduler(list, SCHED_INITIAL_SIZE);
  if (sched == nullptr) throw error::Error::ggml("ggml_backend_sched_new failed");
  setup.reset();
  work.reset();

  // The calls' threads start now, so that a call needs none of its own.
  pool::ComputePool::Workers workers = pool::ComputePool::start(options.threads);

  std::shared_ptr<Backend> be(new Backend(), &lock::delete_unless_forked_without_handlers<Backend>);
  be->backends = std::move(list);
  be->sched = std::move(sched);
  be->sched_size_ = SCHED_INITIAL_SIZE;
  be->primary_backend = be->backends.front().get();
  be->primary = lossy_utf8(ggml_backend_name(be->primary_backend));
  be->options = options;
  be->has_gpu = choice.gpu.has_value();
  be->workers = std::move(workers);
  be->pid = getpid();
  be->generation = lock::generation();

  QV_INFO(TARGET, "backend ready", {"primary", be->primary}, {"n_backends", be->backends.size()},
          {"gpu", be->has_gpu}, {"threads", options.threads});
  return be;
}

ggml_backend_sched* Backend::scheduler(std::size_t tensors) {
  if (sched != nullptr && tensors <= sched_size_) return sched.get();
  if (tensors > SCHED_MAX_SIZE)
    throw error::Error::ggml(
        fmt::format("device graph of {} nodes and leafs exceeds the scheduler's {}", tensors, SCHED_MAX_SIZE));
  std::size_t size = std::max(sched_size_, SCHED_INITIAL_SIZE);
  while (size < tensors) size *= 2;
  size = std::min(size, SCHED_MAX_SIZE);
  remake_scheduler(size);
  QV_DEBUG(TARGET, "scheduler grown", {"size", size});
  return sched.get();
}

void Backend::remake_scheduler(std::size_t size) {
  // The old one and its graph memory go first.
  sched.reset();
  sched_size_ = 0;
  graph_room_ = {};
  last_layout_.clear();
  sched = new_scheduler(backends, size);
  if (sched == nullptr) throw error::Error::ggml("ggml_backend_sched_new failed");
  sched_size_ = size;
}

void Backend::graph_room(std::size_t nodes, std::size_t leafs) { graph_room_.check(nodes, leafs, backends.size()); }

void Backend::renew_scheduler() noexcept {
  if (sched == nullptr) return;
  try {
    remake_scheduler(sched_size_);
  } catch (...) {
    // Made again, at the size a graph asks for, by the next call that
    // needs it.
  }
}

Backend::~Backend() {
  const bool device = backends.size() > 1;
  const exit_guard::DeviceWork work(device, "a backend's release", false);
  // Made by a parent process, or released as the process exits: the
  // devices' objects (the scheduler's buffers among them) stay as they are;
  // only the CPU backend goes.
  if (device && left_alone(*this)) {
    ggml_backend* const cpu_backend = cpu();
    (void)sched.release();
    for (auto& b : backends)
      if (b.get() != cpu_backend) (void)b.release();
  }
  sched.reset();
  for (auto& b : backends) b.reset();
  QV_DEBUG(TARGET, "backend released");
}

}  // namespace quorvel::exec::backend
