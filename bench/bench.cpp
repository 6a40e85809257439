// Times the benchmark models through ONNX Runtime, once with Quorvel and once
// with ONNX Runtime's own CPU provider, in one process, and prints per model
// the median time per run of each, their ratio and the largest absolute
// difference between the outputs.
//
//   quorvel_bench [--models DIR] [--weights f32,f16,q8_0] [--threads 1,2,4]
//                 [--model mlp,conv,mlp1,encoder,decoder,attention,tiny] [--iterations N] [--warmup N]
//                 [--profile] [--sessions N] [--callers N]
//
// Lists run every combination. Then, per model and weight precision, session
// creation is timed in fresh processes (the benchmark re-running itself, so
// no cache or allocator state carries over): the time of the session's
// constructor and the resident memory it adds, once with Quorvel and once
// with ONNX Runtime's CPU provider; the median of `--sessions` processes
// (default 3, 0 skips this part). `--callers N` replaces the timing table by
// concurrent calls: N threads on one session, and two sessions in parallel,
// against the same calls made one after another. Quorvel gets the options `weights`, `threads`
// (and `profile`); ONNX Runtime's CPU session gets as many intra-op threads.
// The Quorvel session's own intra-op pool gets one thread without spinning:
// ONNX Runtime runs nothing there, and spinning pool threads would compete
// with ggml's workers for the cores.
#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <immintrin.h>
#include <malloc.h>
#include <unistd.h>

#include "cli.h"
#include "ort_compare.h"

#ifndef QUORVEL_LIB_PATH
#define QUORVEL_LIB_PATH "libquorvel.so"
#endif
#ifndef QUORVEL_BENCH_MODELS
#define QUORVEL_BENCH_MODELS "models"
#endif

namespace {

struct Args {
  std::string models = QUORVEL_BENCH_MODELS;
  std::vector<std::string> weights = {"f32", "f16", "q8_0"};
  std::vector<int> threads = {1, 2, 4};
  std::vector<std::string> names = {"mlp", "conv", "mlp1", "encoder", "decoder"};
  int iterations = 20;
  int warmup = 3;
  bool profile = false;
  int sessions = 3;
  int callers = 0;
};

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr,
               "quorvel_bench: %s\nusage: quorvel_bench [--models DIR] [--weights f32,f16,q8_0] [--threads 1,2,4]\n"
               "                     [--model mlp,conv,mlp1,encoder,decoder,attention,tiny] [--iterations N] [--warmup N] [--profile] [--sessions N]\n"
               "                     [--callers N]\n",
               why.c_str());
  std::exit(2);
}

// The options, every value checked before anything runs: a bad one ends
// the program with a message naming the option (usage, exit status 2).
Args parse(int argc, char** argv) {
  Args a;
  try {
    for (int k = 1; k < argc; ++k) {
      const std::string opt = argv[k];
      if (opt == "--profile") {
        a.profile = true;
        continue;
      }
      if (opt != "--models" && opt != "--weights" && opt != "--model" && opt != "--iterations" && opt != "--warmup" &&
          opt != "--sessions" && opt != "--callers" && opt != "--threads")
        usage("unknown option " + opt + (opt == "--sticky" ? " (tools/bench.sh takes it first, alone)" : ""));
      if (k + 1 >= argc) usage("missing value for " + opt);
      const std::string v = argv[++k];
      if (opt == "--models") a.models = v;
      else if (opt == "--weights") a.weights = qvx::cli::items(opt, v, {"f32", "f16", "q8_0"});
      else if (opt == "--model") a.names = qvx::cli::items(opt, v);
      else if (opt == "--iterations") a.iterations = qvx::cli::count(opt, v, 1);
      else if (opt == "--warmup") a.warmup = qvx::cli::count(opt, v, 0);
      else if (opt == "--sessions") a.sessions = qvx::cli::count(opt, v, 0);
      else if (opt == "--callers") a.callers = qvx::cli::count(opt, v, 0);
      else a.threads = qvx::cli::counts(opt, v, 1);
    }
  } catch (const qvx::cli::Refused& e) {
    usage(e.what());
  }
  for (const std::string& name : a.names) {
    const std::string path = a.models + "/" + name + ".onnx";
    if (access(path.c_str(), R_OK) != 0) usage("cannot read the model " + path + " (--models DIR, --model NAME)");
  }
  return a;
}

// Median milliseconds per run over `iterations` runs, after `warmup` runs.
double median_ms(Ort::Session& s, qvx::Feeds& feeds, int warmup, int iterations) {
  for (int k = 0; k < warmup; ++k) qvx::run(s, feeds);
  std::vector<double> t;
  for (int k = 0; k < iterations; ++k) {
    const auto start = std::chrono::steady_clock::now();
    qvx::run(s, feeds);
    t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(t.begin(), t.end());
  const std::size_t n = t.size();
  return n % 2 == 1 ? t[n / 2] : (t[n / 2 - 1] + t[n / 2]) / 2;
}

Ort::Session cpu_session(Ort::Env& env, const std::string& path, int threads) {
  Ort::SessionOptions so;
  so.SetIntraOpNumThreads(threads);
  so.SetInterOpNumThreads(1);
  so.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
  return Ort::Session(env, path.c_str(), so);
}

Ort::Session quorvel_session(Ort::Env& env, const std::string& path, const std::string& ep, int threads,
                             const std::string& weights, bool profile) {
  Ort::SessionOptions so;
  so.SetIntraOpNumThreads(1);
  so.SetInterOpNumThreads(1);
  so.AddConfigEntry("session.intra_op.allow_spinning", "0");
  so.AddConfigEntry("session.record_ep_graph_assignment_info", "1");
  const std::unordered_map<std::string, std::string> options = {
      {"threads", std::to_string(threads)}, {"weights", weights}, {"profile", profile ? "1" : "0"}};
  so.AppendExecutionProvider_V2(env, qvx::devices_of(env, ep), options);
  return Ort::Session(env, path.c_str(), so);
}

// Nodes of the session's graph: those given to `ep` and all of them.
std::pair<std::size_t, std::size_t> node_counts(Ort::Session& s, const std::string& ep) {
  std::size_t mine = 0, all = 0;
  for (const Ort::ConstEpAssignedSubgraph& g : s.GetEpGraphAssignmentInfo()) {
    const std::size_t n = g.GetNodes().size();
    all += n;
    if (g.GetEpName() == ep) mine += n;
  }
  return {mine, all};
}

qvx::Feeds feeds_of(Ort::Session& s) {
  qvx::Feeds feeds;
  Ort::AllocatorWithDefaultOptions alloc;
  for (std::size_t k = 0; k < s.GetInputCount(); ++k) {
    const std::string name = s.GetInputNameAllocated(k, alloc).get();
    const Ort::TypeInfo type = s.GetInputTypeInfo(k);
    feeds.emplace_back(name, qvx::Tensor::random(type.GetTensorTypeAndShapeInfo().GetShape(), 42 + k));
  }
  return feeds;
}

// One thread's AVX2 FMA peak in GFLOP/s per CPU second (12 independent
// 8-lane FMA chains, best of five rounds); 0 without AVX2 and FMA. The
// yardstick for ggml's AVX2 build: its matrix products can at best reach it.
__attribute__((target("avx2,fma"))) double fma_peak_gflops() {
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) return 0;
  const __m256 b = _mm256_set1_ps(0.999f), c = _mm256_set1_ps(0.001f);
  __m256 a0 = _mm256_set1_ps(0), a1 = _mm256_set1_ps(1), a2 = _mm256_set1_ps(2), a3 = _mm256_set1_ps(3);
  __m256 a4 = _mm256_set1_ps(4), a5 = _mm256_set1_ps(5), a6 = _mm256_set1_ps(6), a7 = _mm256_set1_ps(7);
  __m256 a8 = _mm256_set1_ps(8), a9 = _mm256_set1_ps(9), a10 = _mm256_set1_ps(10), a11 = _mm256_set1_ps(11);
  const long n = 20000000;
  double best = 0;
  for (int round = 0; round < 5; ++round) {
    const std::clock_t t0 = std::clock();
    for (long i = 0; i < n; ++i) {
      a0 = _mm256_fmadd_ps(a0, b, c), a1 = _mm256_fmadd_ps(a1, b, c), a2 = _mm256_fmadd_ps(a2, b, c);
      a3 = _mm256_fmadd_ps(a3, b, c), a4 = _mm256_fmadd_ps(a4, b, c), a5 = _mm256_fmadd_ps(a5, b, c);
      a6 = _mm256_fmadd_ps(a6, b, c), a7 = _mm256_fmadd_ps(a7, b, c), a8 = _mm256_fmadd_ps(a8, b, c);
      a9 = _mm256_fmadd_ps(a9, b, c), a10 = _mm256_fmadd_ps(a10, b, c), a11 = _mm256_fmadd_ps(a11, b, c);
    }
    const double s = static_cast<double>(std::clock() - t0) / CLOCKS_PER_SEC;
    if (s > 0) best = std::max(best, n * 12.0 * 16.0 / s / 1e9);
  }
  __m256 sum = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)),
                             _mm256_add_ps(_mm256_add_ps(a4, a5), _mm256_add_ps(a6, a7)));
  sum = _mm256_add_ps(sum, _mm256_add_ps(_mm256_add_ps(a8, a9), _mm256_add_ps(a10, a11)));
  float out[8];
  _mm256_storeu_ps(out, sum);
  return out[0] == out[0] ? best : 0;  // keeps the chains alive
}

void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(200)); }

// Resident memory of this process in bytes (VmRSS).
double resident_bytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) * 1024.0;
  return 0;
}

// The child side of a session-creation measurement: prints "MS BYTES LIVE",
// the milliseconds of the session's constructor, the resident memory it
// added, and that memory once the C library has handed its free memory back
// to the system (what the session holds, without the allocator's cache of
// freed temporaries).
int session_child(const std::string& lib, const std::string& ep, const std::string& provider,
                  const std::string& path, const std::string& weights, int threads) {
  Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "quorvel-bench");
  if (provider == "quorvel") env.RegisterExecutionProviderLibrary(ep.c_str(), lib);
  const double before = resident_bytes();
  const auto start = std::chrono::steady_clock::now();
  {
    Ort::Session s = provider == "quorvel" ? quorvel_session(env, path, ep, threads, weights, false)
                                           : cpu_session(env, path, threads);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const double added = resident_bytes() - before;
    malloc_trim(0);
    std::printf("%.3f %.0f %.0f\n", ms, added, resident_bytes() - before);
  }
  return 0;
}

struct Creation {
  double ms = 0;
  double bytes = 0;
  double live = 0;
};

// Median session creation of `runs` child processes.
Creation creation(const std::string& provider, const std::string& path, const std::string& weights, int threads,
                  int runs) {
  std::vector<double> ms, bytes, live;
  for (int k = 0; k < runs; ++k) {
    const std::string cmd = "/proc/" + std::to_string(getpid()) + "/exe --session-child " + provider + " '" + path +
                            "' " + weights + " " + std::to_string(threads);
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
    if (!p) throw std::runtime_error("could not start " + cmd);
    double m = 0, b = 0, l = 0;
    if (std::fscanf(p.get(), "%lf %lf %lf", &m, &b, &l) != 3) throw std::runtime_error("no figures from " + cmd);
    ms.push_back(m);
    bytes.push_back(b);
    live.push_back(l);
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  return {median(ms), median(bytes), median(live)};
}

}  // namespace

// Seconds for `calls` calls split evenly over `threads` threads on one
// session each of `sessions` (threads run round-robin over the sessions).
double calls_seconds(std::vector<Ort::Session>& sessions, qvx::Feeds& feeds, int threads, int calls) {
  std::vector<std::thread> pool;
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      Ort::Session& s = sessions[static_cast<std::size_t>(t) % sessions.size()];
      for (int k = t; k < calls; k += threads) qvx::run(s, feeds);
    });
  for (auto& th : pool) th.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Concurrent callers, per provider: `callers` * `iterations` calls one after
// another on one session; the same calls from `callers` threads on that
// session; and the same calls from two threads on two sessions. The sessions
// use ONNX Runtime's default options, as a user's would.
void concurrency(Ort::Env& env, const Args& args, const std::string& ep, const std::string& name) {
  const std::string path = args.models + "/" + name + ".onnx";
  const std::string weights = args.weights.empty() ? "f16" : args.weights.front();
  const int threads = args.threads.empty() ? 4 : args.threads.back();
  const int calls = args.callers * args.iterations;
  for (const bool q : {false, true}) {
    auto open = [&] {
      Ort::SessionOptions so;
      if (q) so.AppendExecutionProvider_V2(env, qvx::devices_of(env, ep),
                                           {{"threads", std::to_string(threads)}, {"weights", weights}});
      else so.SetIntraOpNumThreads(threads);
      return Ort::Session(env, path.c_str(), so);
    };
    std::vector<Ort::Session> one, two;
    one.push_back(open());
    two.push_back(open());
    two.push_back(open());
    qvx::Feeds feeds = feeds_of(one.front());
    for (auto* set : {&one, &two})
      for (Ort::Session& s : *set)
        for (int k = 0; k < args.warmup; ++k) qvx::run(s, feeds);
    const double serial = calls_seconds(one, feeds, 1, calls);
    settle();
    const double many = calls_seconds(one, feeds, args.callers, calls);
    settle();
    const double pair = calls_seconds(two, feeds, 2, calls);
    settle();
    std::printf("%-7s %-11s %9d %10.3f %12.3f %8.2fx %12.3f %8.2fx\n", name.c_str(), q ? "quorvel" : "onnxruntime",
                calls, serial, many, serial / many, pair, serial / pair);
    std::fflush(stdout);
  }
}

int main(int argc, char** argv) {
  const char* lib_env0 = std::getenv("QUORVEL_LIBRARY");
  if (argc == 6 && std::string(argv[1]) == "--session-child") {
    try {
      return session_child(lib_env0 != nullptr && *lib_env0 ? lib_env0 : QUORVEL_LIB_PATH, "quorvel", argv[2], argv[3],
                           argv[4], qvx::cli::count("threads", argv[5], 1));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "quorvel_bench: %s\n", e.what());
      return 1;
    }
  }
  const Args args = parse(argc, argv);
  // Warnings only unless QUORVEL_LOG says otherwise; with --profile, the
  // profiler's timings (logged at info) too.
  if (std::getenv("QUORVEL_LOG") == nullptr)
    setenv("QUORVEL_LOG", args.profile ? "warn,quorvel::exec::profile=info" : "warn", 1);
  const char* lib_env = std::getenv("QUORVEL_LIBRARY");
  const std::string lib = lib_env != nullptr && *lib_env ? lib_env : QUORVEL_LIB_PATH;
  const std::string ep = "quorvel";
  try {
    Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "quorvel-bench");
    env.RegisterExecutionProviderLibrary(ep.c_str(), lib);
    if (qvx::devices_of(env, ep).empty()) throw std::runtime_error("no quorvel device from " + lib);
    std::printf("onnxruntime %s, provider %s, %d timed runs after %d warm-up runs\n",
                Ort::GetVersionString().c_str(), lib.c_str(), args.iterations, args.warmup);
    std::printf("AVX2 FMA peak of one thread: %.1f GFLOP/s per CPU second\n", fma_peak_gflops());
    std::printf("%-7s %-7s %-7s %12s %15s %9s %11s %7s\n", "model", "weights", "threads", "quorvel ms",
                "onnxruntime ms", "ort/qv", "max|diff|", "nodes");
    std::fflush(stdout);
    for (const int threads : args.callers > 0 ? std::vector<int>{} : args.threads) {
      for (const std::string& name : args.names) {
        const std::string path = args.models + "/" + name + ".onnx";
        Ort::Session cpu = cpu_session(env, path, threads);
        qvx::Feeds feeds = feeds_of(cpu);
        const std::vector<qvx::Tensor> want = qvx::run(cpu, feeds);
        const double t_cpu = median_ms(cpu, feeds, args.warmup, args.iterations);
        settle();
        for (const std::string& weights : args.weights) {
          Ort::Session q = quorvel_session(env, path, ep, threads, weights, args.profile);
          const auto [on_q, nodes] = node_counts(q, ep);
          const std::vector<qvx::Tensor> got = qvx::run(q, feeds);
          double diff = 0;
          for (std::size_t k = 0; k < got.size() && k < want.size(); ++k) {
            const qvx::Agreement a = qvx::compare(got[k], want[k], 1, 0);
            diff = std::max(diff, a.same_shape && a.worst < INFINITY ? a.max_abs : INFINITY);
          }
          const double t_q = median_ms(q, feeds, args.warmup, args.iterations);
          settle();
          std::printf("%-7s %-7s %-7d %12.3f %15.3f %8.2fx %11.3g %3zu/%zu\n", name.c_str(), weights.c_str(), threads,
                      t_q, t_cpu, t_cpu / t_q, diff, on_q, nodes);
          std::fflush(stdout);
        }
      }
    }
    if (args.callers > 0) {
      std::printf("\nconcurrent callers, %d threads, weights %s: seconds for the calls made one after another, "
                  "from %d threads on one session, and from two threads on two sessions (serial/concurrent)\n",
                  args.threads.empty() ? 4 : args.threads.back(), args.weights.empty() ? "f16" : args.weights.front().c_str(),
                  args.callers);
      std::printf("%-7s %-11s %9s %10s %12s %9s %12s %9s\n", "model", "provider", "calls", "serial s", "callers s",
                  "ratio", "2 sessions s", "ratio");
      for (const std::string& name : args.names) concurrency(env, args, ep, name);
    }
    if (args.sessions > 0) {
      const int threads = args.threads.empty() ? 1 : args.threads.back();
      std::printf("\nsession creation, median of %d processes, %d threads: constructor time and resident memory added\n"
                  "(MiB: as left; live: after the C library returned its free memory)\n",
                  args.sessions, threads);
      std::printf("%-5s %-7s %11s %15s %7s %12s %16s %13s %17s %9s\n", "model", "weights", "quorvel ms",
                  "onnxruntime ms", "ort/qv", "quorvel MiB", "onnxruntime MiB", "quorvel live", "onnxruntime live",
                  "file MiB");
      std::fflush(stdout);
      for (const std::string& name : args.names) {
        const std::string path = args.models + "/" + name + ".onnx";
        std::ifstream f(path, std::ios::binary | std::ios::ate);
        const double file = f ? static_cast<double>(f.tellg()) : 0;
        const Creation c = creation("cpu", path, "f32", threads, args.sessions);
        for (const std::string& weights : args.weights) {
          const Creation q = creation("quorvel", path, weights, threads, args.sessions);
          std::printf("%-5s %-7s %11.1f %15.1f %6.2fx %12.1f %16.1f %13.1f %17.1f %9.1f\n", name.c_str(),
                      weights.c_str(), q.ms, c.ms, c.ms / q.ms, q.bytes / 1048576.0, c.bytes / 1048576.0,
                      q.live / 1048576.0, c.live / 1048576.0, file / 1048576.0);
          std::fflush(stdout);
        }
      }
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quorvel_bench: %s\n", e.what());
    return 1;
  }
}
