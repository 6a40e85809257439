// A host program that ends while it uses ONNX Runtime, the way programs
// really end: exit() while other threads call, a static object that joins
// its calling threads as main returns, exit() from a SIGTERM handler, exit()
// on a thread the provider waits for, exit() while the first GPU session is
// made (exit(0) MS milliseconds after its making began: case
// "first-session-MS") or its first call compiles shaders (exit(7) at MS
// milliseconds into that call: case "first-call-MS"), exit() while another thread's
// compilation fails, calls from the host's own exit handler and from a
// thread_local destructor as a thread ends, and exit() while a long GPU call
// runs and the host's output is still buffered (behind streams that other
// threads hold, that the exiting thread holds, or whose writes block).
//
//   exit_host CASE PROVIDER DEVICE
//
// PROVIDER is "quorvel" (the library, QUORVEL_LIB_PATH) or "ort" (ONNX
// Runtime's own CPU provider alone); DEVICE is the library's `device` option;
// EXIT_HOST_LIB, when set, is the library to load instead of the build's.
// The program writes "ready\n" to standard output once its set-up is done
// (sessions made, calls under way) and "exit\n" right before it ends itself,
// so that its parent can time what follows, and "crashed in: FILE" when a
// fatal signal strikes; it exits with 77 when the case needs a GPU and none
// initialises, and with 3 when its set-up fails.
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ort_compare.h"

namespace {

using namespace std::chrono_literals;

constexpr int kSkip = 77;
constexpr int kSetupFailed = 3;

struct Config {
  std::string scenario;
  bool quorvel = true;
  std::string device = "cpu";
};
Config g_config;

// Async-signal-safe, unbuffered.
void say(const char* line) {
  const std::size_t n = std::strlen(line);
  if (write(STDOUT_FILENO, line, n) != static_cast<ssize_t>(n)) _exit(kSetupFailed);
}

std::string model(const std::string& name) { return std::string(QUORVEL_MODEL_DIR) + "/" + name + ".onnx"; }

std::unique_ptr<Ort::Env> make_env() {
  auto env = std::make_unique<Ort::Env>(ORT_LOGGING_LEVEL_ERROR, "quorvel-exit-host");
  // EXIT_HOST_LIB names another build of the library (to compare builds).
  const char* lib = std::getenv("EXIT_HOST_LIB");
  if (g_config.quorvel)
    env->RegisterExecutionProviderLibrary("quorvel", lib != nullptr ? std::string(lib) : std::string(QUORVEL_LIB_PATH));
  return env;
}

// A session of the mlp model ([batch, 64, 256] in and out) with the provider
// under test; exits with kSkip when device=gpu finds no GPU.
std::unique_ptr<Ort::Session> open(Ort::Env& env, const std::string& name = "mlp") {
  if (!g_config.quorvel) return std::make_unique<Ort::Session>(qvx::open(env, model(name)));
  Ort::SessionOptions so;
  so.SetIntraOpNumThreads(1);  // every node is the provider's
  so.AppendExecutionProvider_V2(env, qvx::devices_of(env, "quorvel"), {{"device", g_config.device}, {"threads", "2"}});
  try {
    return std::make_unique<Ort::Session>(env, model(name).c_str(), so);
  } catch (const Ort::Exception& e) {
    if (std::strstr(e.what(), "no gpu backend is available") != nullptr) _exit(kSkip);
    throw;
  }
}

// Calls a session in a loop until `stop`. Its input and output are made once,
// over memory of the thread's own: between calls the thread uses nothing of
// ONNX Runtime's, whose own objects exit() destroys too.
class Caller {
 public:
  Caller(Ort::Session& session, int seed) : session_(session), x_(qvx::Tensor::random(kShape, seed)) {
    y_.resize(x_.f.size());
  }

  void loop(const std::atomic<bool>& stop, std::atomic<int>& calls) {
    const Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    Ort::Value in = Ort::Value::CreateTensor<float>(mem, x_.f.data(), x_.f.size(), kShape.data(), kShape.size());
    Ort::Value out = Ort::Value::CreateTensor<float>(mem, y_.data(), y_.size(), kShape.data(), kShape.size());
    const char* in_name = "x";
    const char* out_name = "y";
    const Ort::RunOptions options{nullptr};
    while (!stop.load()) {
      try {
        session_.Run(options, &in_name, &in, 1, &out_name, &out, 1);
      } catch (const Ort::Exception&) {
        // ONNX Runtime's own state may be gone once exit() has begun.
      }
      calls.fetch_add(1);
    }
  }

 private:
  static inline const std::vector<int64_t> kShape = {16, 64, 256};
  Ort::Session& session_;
  qvx::Tensor x_;
  std::vector<float> y_;
};

// Two sessions, each called in a loop by a thread of its own.
struct Callers {
  std::unique_ptr<Ort::Env> env;
  std::vector<std::unique_ptr<Ort::Session>> sessions;
  std::vector<std::unique_ptr<Caller>> callers;
  std::vector<std::thread> threads;
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0};

  void start() {
    env = make_env();
    for (int i = 0; i < 2; ++i) sessions.push_back(open(*env));
    for (int i = 0; i < 2; ++i) {
      callers.push_back(std::make_unique<Caller>(*sessions[i], 11 + i));
      threads.emplace_back([this, i] { callers[i]->loop(stop, calls); });
    }
    while (calls.load() < 4) std::this_thread::sleep_for(1ms);
    say("ready\n");
  }
};

// exit(0) on the main thread while two other threads call.
int exit_while_calls_run() {
  auto* c = new Callers();  // never freed: its threads outlive main
  c->start();
  say("exit\n");
  std::exit(0);
}

// A static object, made before the provider library loads, owns the calling
// threads; its destructor stops and joins them, then releases the sessions.
// main returns.
struct Host {
  Callers c;
  ~Host() {
    c.stop.store(true);
    for (auto& t : c.threads) t.join();
    c.callers.clear();
    c.sessions.clear();
    c.env.reset();
  }
};
int join_at_exit() {
  static Host host;  // its destructor is registered now, before the library's load
  host.c.start();
  say("exit\n");
  return 0;
}

// SIGTERM makes the process say "exit" and call exit(status).
int g_signal_status = 0;
void exit_on_signal(int) {
  say("exit\n");
  std::exit(g_signal_status);
}
void exit_on_sigterm(int status) {
  g_signal_status = status;
  struct sigaction sa {};
  sa.sa_handler = &exit_on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
}

// exit(0) from a SIGTERM handler, the signal sent to a calling thread or to
// the process (whose main thread blocks it, so it goes to a thread that
// calls, or to one the provider started).
int sigterm(bool to_caller) {
  exit_on_sigterm(0);
  auto* c = new Callers();
  c->start();
  if (!to_caller) {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
  }
  for (int n = 0; n < 8; ++n) {
    // During a call (the callers call without a pause).
    if (to_caller)
      pthread_kill(c->threads[0].native_handle(), SIGTERM);
    else
      kill(getpid(), SIGTERM);
    std::this_thread::sleep_for(1s);
  }
  return kSetupFailed;  // the signal did not end the process
}

// The first session's making starts OpenMP's workers, which cannot start
// (the test sets OMP_STACKSIZE beyond the address space): OpenMP calls
// exit(1) on the thread that asked for them.
int omp_cannot_start() {
  auto env = make_env();
  say("ready\n");
  auto session = open(*env);
  return 0;
}

// exit(0) on the main thread `after` another thread began to make the
// process's first session (on a GPU, the driver loads meanwhile).
int exit_while_first_session_is_made(std::chrono::milliseconds after) {
  auto* env = make_env().release();
  std::thread([env] {
    try {
      auto s = open(*env);
      (void)s.release();
    } catch (const Ort::Exception&) {
      // The process is exiting.
    }
  }).detach();
  say("ready\n");
  std::this_thread::sleep_for(after);
  say("exit\n");
  std::exit(0);
}

// exit(status) on the main thread `after` another thread's first call began
// (on a GPU with an empty shader cache, the call compiles its shaders).
int exit_during_first_call(std::chrono::milliseconds after, int status) {
  auto* env = make_env().release();
  auto* session = open(*env).release();
  std::atomic<bool> calling{false};
  std::thread([&calling, session] {
    qvx::Feeds feeds = {{"x", qvx::Tensor::random({16, 64, 256}, 3)}};
    calling.store(true);
    try {
      qvx::run(*session, feeds);
    } catch (const Ort::Exception&) {
    }
  }).detach();
  while (!calling.load()) std::this_thread::sleep_for(1ms);
  say("ready\n");
  std::this_thread::sleep_for(after);
  say("exit\n");
  std::exit(status);
}

// ---- calls from the host's exit handler and from a thread's end ----

// One call of `session` on the mlp model's input; a failed call ends the
// process with kSetupFailed.
void call_or_fail(Ort::Session& session, const char* where) {
  try {
    qvx::Feeds feeds = {{"x", qvx::Tensor::random({2, 64, 256}, 5)}};
    if (qvx::run(session, feeds).size() != 1) _exit(kSetupFailed);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "exit_host: a call %s failed: %s\n", where, e.what());
    _exit(kSetupFailed);
  }
}

// An exit handler of the host's, registered after the library loaded, calls
// a session made before and a session it makes; main returns 0.
Ort::Env* g_env = nullptr;
Ort::Session* g_session = nullptr;
int call_from_an_exit_handler() {
  g_env = make_env().release();
  g_session = open(*g_env).release();
  std::atexit([] {
    call_or_fail(*g_session, "from an exit handler");
    auto fresh = open(*g_env);
    call_or_fail(*fresh, "from an exit handler");
  });
  say("ready\n");
  say("exit\n");
  return 0;
}

// A thread_local object of the host's, made before the thread's first call,
// makes and calls a session and releases the thread's sessions as the
// thread ends; main joins the thread and returns 0.
struct AtThreadEnd {
  Ort::Env* env = nullptr;
  std::unique_ptr<Ort::Session> session;
  ~AtThreadEnd() {
    if (env == nullptr) return;
    auto fresh = open(*env);
    call_or_fail(*fresh, "as a thread ends");
    fresh.reset();
    session.reset();
  }
};
thread_local AtThreadEnd t_at_end;
int call_as_a_thread_ends() {
  auto* env = make_env().release();
  std::thread([env] {
    t_at_end.env = env;
    t_at_end.session = open(*env);
    call_or_fail(*t_at_end.session, "on a thread");
  }).join();
  say("ready\n");
  say("exit\n");
  return 0;
}

// ---- the host's buffered output when the exit cannot wait for the GPU ----

// How a host that exits while a long GPU call runs leaves its streams.
struct LongCall {
  enum class Exit { Main, Signal, OtherThread };
  // exit(7) from the main thread, from a SIGTERM handler on the thread
  // inside the call, or from another thread of the host's.
  Exit exit = Exit::Main;
  bool stdout_busy = false;     // another thread holds standard output most of the time
  bool stderr_held = false;     // a thread holds standard error locked for ever
  bool stderr_full = false;     // standard error is a pipe nobody reads, full
  bool holds_stdout = false;    // the exiting thread holds standard output as it exits
  bool blocked_stream = false;  // a stream opened last holds a line for a full pipe
};

// A pipe nobody reads, full: a write to the descriptor returned blocks.
int full_pipe() {
  int fds[2];
  if (pipe(fds) != 0) _exit(kSetupFailed);
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
  const std::string chunk(4096, 'x');
  while (write(fds[1], chunk.data(), chunk.size()) > 0) {
  }
  fcntl(fds[1], F_SETFL, 0);
  return fds[1];
}

// A call of long_chain (seconds on a software GPU) runs on a thread of its
// own while the host holds buffered output: a file written with fprintf and
// never closed (EXIT_HOST_FILE) and a block on standard output (buffered
// whole); then the process exits with 7 as `how` says, with its streams as
// `how` leaves them. Everything written before the exit must come out, and
// nothing may wait for a stream another thread holds or a write that blocks.
int exit_while_a_long_call_runs(LongCall how) {
  const char* path = std::getenv("EXIT_HOST_FILE");
  if (path == nullptr) return kSetupFailed;
  // Standard output keeps all of it until the end.
  static char out_buffer[1 << 20];
  setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
  exit_on_sigterm(7);
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);  // threads made from here on block it too

  auto* env = make_env().release();
  auto* session = open(*env, "long_chain").release();
  std::atomic<bool> calling{false};
  std::thread caller([&calling, session] {
    sigset_t t;
    sigemptyset(&t);
    sigaddset(&t, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &t, nullptr);
    qvx::Feeds feeds = {{"x", qvx::Tensor::random({2048, 1024}, 9)}};
    calling.store(true);
    try {
      qvx::run(*session, feeds);
    } catch (const Ort::Exception&) {
    }
    say("call ended\n");
  });
  if (how.stdout_busy)
    std::thread([] {
      for (int n = 0;; ++n) {
        flockfile(stdout);
        std::printf("tick %d\n", n);
        std::this_thread::sleep_for(20ms);
        funlockfile(stdout);
        std::this_thread::sleep_for(1ms);
      }
    }).detach();
  if (how.stderr_held) {
    std::atomic<bool> locked{false};
    std::thread([&locked] {
      flockfile(stderr);
      locked.store(true);
      for (;;) pause();
    }).detach();
    while (!locked.load()) std::this_thread::sleep_for(1ms);
  }

  std::FILE* file = std::fopen(path, "w");
  if (file == nullptr) return kSetupFailed;
  for (int i = 0; i < 1000; ++i) std::fprintf(file, "file line %d\n", i);
  std::fputs("file complete\n", file);
  const auto print_block = [] {
    for (int i = 0; i < 1000; ++i) std::printf("block line %d\n", i);
    std::printf("block complete\n");
  };
  if (!how.holds_stdout) print_block();
  if (how.blocked_stream) {
    std::FILE* stuck = fdopen(full_pipe(), "w");
    if (stuck == nullptr) return kSetupFailed;
    std::fputs("a line nobody reads\n", stuck);
  }

  while (!calling.load()) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(500ms);  // well inside the call
  // The driver's messages, written as the device was set up, are out.
  if (how.stderr_full) dup2(full_pipe(), STDERR_FILENO);
  say("ready\n");
  const auto exit_now = [how, print_block] {
    if (how.holds_stdout) {
      flockfile(stdout);
      print_block();
    }
    say("exit\n");
    std::exit(7);
  };
  switch (how.exit) {
    case LongCall::Exit::Signal:
      pthread_kill(caller.native_handle(), SIGTERM);
      caller.join();
      return kSetupFailed;  // the signal did not end the process
    case LongCall::Exit::OtherThread:
      std::thread(exit_now).detach();
      for (;;) pause();
    case LongCall::Exit::Main:
      exit_now();
  }
  return kSetupFailed;
}

// exit(0) on the main thread while another thread's compilation fails after
// its program was made: the weights' upload (16 MiB in f16) runs out of the
// address space this process may take. The exit comes as the compilation
// logs the graph it was given.
bool opens_within(Ort::Env& env, rlim_t room, std::string* error = nullptr) {
  const auto in_use = [] {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (f == nullptr || std::fscanf(f, "%lu", &pages) != 1) std::exit(kSetupFailed);
    std::fclose(f);
    return static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
  };
  rlimit r{};
  getrlimit(RLIMIT_AS, &r);
  const rlimit before = r;
  r.rlim_cur = in_use() + room;
  setrlimit(RLIMIT_AS, &r);
  bool made = true;
  try {
    open(env, "big_mlp");
  } catch (const Ort::Exception& e) {
    made = false;
    if (error != nullptr) *error = e.what();
  }
  setrlimit(RLIMIT_AS, &before);
  return made;
}

// Standard error goes through a pipe to the original one, watched for a
// line that holds `text`.
class WatchedStderr {
 public:
  explicit WatchedStderr(std::string text) : text_(std::move(text)) {
    int fds[2];
    if (pipe(fds) != 0) std::exit(kSetupFailed);
    original_ = dup(STDERR_FILENO);
    dup2(fds[1], STDERR_FILENO);
    close(fds[1]);
    std::thread([this, in = fds[0]] {
      std::string line;
      char c = 0;
      while (read(in, &c, 1) == 1) {
        line.push_back(c);
        if (c != '\n') continue;
        if (armed_.load() && line.find(text_) != std::string::npos) seen_.store(true);
        if (write(original_, line.data(), line.size()) < 0) return;
        line.clear();
      }
    }).detach();
  }
  void arm(bool on) { armed_.store(on); }
  bool seen() const { return seen_.load(); }

 private:
  std::string text_;
  int original_ = -1;
  std::atomic<bool> armed_{false};
  std::atomic<bool> seen_{false};
};

// The room over what is in use at which a session of big_mlp fails in the
// weights' upload: below the least room at which a session is made (found
// to 2 MiB), to 1 MiB. 0 when none was found.
rlim_t upload_failure_room(Ort::Env& env) {
  constexpr rlim_t MiB = rlim_t{1} << 20;
  rlim_t low = 0, high = 4096 * MiB;
  if (!opens_within(env, high)) return 0;
  while (high - low > 2 * MiB) {
    const rlim_t mid = low + (high - low) / 2;
    (opens_within(env, mid) ? high : low) = mid;
  }
  for (rlim_t less = MiB; less <= 64 * MiB && less < high; less += MiB) {
    std::string error;
    if (!opens_within(env, high - less, &error) && error.find("weight buffer") != std::string::npos)
      return high - less;
  }
  return 0;
}

int exit_while_a_compilation_fails() {
  // Every large block is mapped afresh and unmapped when freed, so that the
  // room a session needs stays the same from one session to the next.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  setenv("QUORVEL_LOG", "info", 1);
  auto* watched = new WatchedStderr("quorvel::exec::program: graph imported");
  auto* env = make_env().release();
  // The room found may fail the session before its compilation, as the
  // process's use of memory moves: then again.
  for (int attempt = 0; attempt < 10; ++attempt) {
    const rlim_t room = upload_failure_room(*env);
    if (room == 0) continue;
    std::atomic<bool> done{false};
    watched->arm(true);
    std::thread session([&] {
      opens_within(*env, room);
      done.store(true);
    });
    while (!watched->seen() && !done.load()) std::this_thread::yield();
    if (watched->seen()) {
      session.detach();
      say("ready\n");
      say("exit\n");
      std::exit(0);
    }
    session.join();
    watched->arm(false);
  }
  return kSetupFailed;
}

// A fatal signal writes where it struck: "crashed in: " and the file of the
// innermost frame outside the C and C++ runtimes, the sanitizers' run-time
// (whose interceptors stand for the C library's functions) and this program
// (the handler's own frames), then ends the process by the signal as before. It
// allocates nothing (the heap may be what broke), and a handler that still
// gets stuck is ended by SIGALRM.
void where_it_crashed(int sig) {
  alarm(5);
  void* frames[64];
  const int n = backtrace(frames, 64);
  const char* where = "?";
  for (int i = 0; i < n; ++i) {
    Dl_info info{};
    if (dladdr(frames[i], &info) == 0 || info.dli_fname == nullptr) continue;
    const char* base = std::strrchr(info.dli_fname, '/');
    base = base != nullptr ? base + 1 : info.dli_fname;
    if (std::strncmp(base, "libc.so", 7) == 0 || std::strncmp(base, "libstdc++", 9) == 0 ||
        std::strncmp(base, "libgcc_s", 8) == 0 || std::strncmp(base, "libasan", 7) == 0 ||
        std::strncmp(base, "libubsan", 8) == 0 || std::strcmp(base, "exit_host") == 0)
      continue;
    where = base;
    break;
  }
  say("crashed in: ");
  say(where);
  say("\n");
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: exit_host CASE quorvel|ort cpu|gpu|auto\n");
    return 2;
  }
  g_config = {argv[1], std::string(argv[2]) == "quorvel", argv[3]};
  void* warm[1];
  backtrace(warm, 1);  // loads what backtrace() needs now, not in a crash
  for (const int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGILL, SIGFPE}) signal(sig, &where_it_crashed);
  const std::unordered_map<std::string, int (*)()> cases = {
      {"calls", &exit_while_calls_run},
      {"join", &join_at_exit},
      {"sigterm-thread", [] { return sigterm(true); }},
      {"sigterm-process", [] { return sigterm(false); }},
      {"omp", &omp_cannot_start},
      {"first-session", [] { return exit_while_first_session_is_made(100ms); }},
      {"first-call", [] { return exit_during_first_call(200ms, 0); }},
      {"compile-fails", &exit_while_a_compilation_fails},
      {"exit-handler", &call_from_an_exit_handler},
      {"thread-end", &call_as_a_thread_ends},
      {"long-call-exit",
       [] { return exit_while_a_long_call_runs({.stdout_busy = true, .stderr_held = true}); }},
      {"long-call-sigterm",
       [] {
         return exit_while_a_long_call_runs(
             {.exit = LongCall::Exit::Signal, .stdout_busy = true, .stderr_held = true});
       }},
      {"long-call-stderr-full",
       [] { return exit_while_a_long_call_runs({.stdout_busy = true, .stderr_full = true}); }},
      {"long-call-holds-stdout", [] { return exit_while_a_long_call_runs({.holds_stdout = true}); }},
      {"long-call-holds-stdout-thread",
       [] { return exit_while_a_long_call_runs({.exit = LongCall::Exit::OtherThread, .holds_stdout = true}); }},
      {"long-call-blocked-stream",
       [] { return exit_while_a_long_call_runs({.stdout_busy = true, .blocked_stream = true}); }},
  };
  // "first-call-MS": exit(7) MS milliseconds into the first call;
  // "first-session-MS": exit(0) MS milliseconds after the first session's
  // making began.
  for (const std::string_view at : {"first-call-", "first-session-"}) {
    if (g_config.scenario.rfind(at, 0) != 0) continue;
    const int ms = std::atoi(g_config.scenario.c_str() + at.size());
    if (ms <= 0) {
      std::fprintf(stderr, "exit_host: no case %s\n", argv[1]);
      return 2;
    }
    try {
      if (at == "first-call-") return exit_during_first_call(std::chrono::milliseconds(ms), 7);
      return exit_while_first_session_is_made(std::chrono::milliseconds(ms));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "exit_host: %s\n", e.what());
      return kSetupFailed;
    }
  }
  const auto it = cases.find(g_config.scenario);
  if (it == cases.end()) {
    std::fprintf(stderr, "exit_host: no case %s\n", argv[1]);
    return 2;
  }
  try {
    return it->second();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "exit_host: %s\n", e.what());
    return kSetupFailed;
  }
}
