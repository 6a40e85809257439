/*
 * Tests for the logging module: the byte-size formatter, parsing of filter directives, level
 * names, per-thread capture sinks and spans, and the lines written to stderr after init(). Capture
 * and span tests run in this process, where init() is never called, so the default info filter
 * applies outside a capture while an installed capture receives every level. Anything that depends
 * on init() or on the QUORVEL_LOG variable runs in a forked child whose stderr is read back
 * through a pipe, so each case gets its own one-time initialisation and environment.
 */
#include "logging.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace lg = quorvel::logging;
using lg::Level;

// ---- byte counts ----

TEST(LoggingBytes, Table) {
  // bytes() stays in B below 1024, uses one decimal for KiB and MiB and two for GiB, and never
  // goes past GiB, so 5 << 40 prints as 5120.00 GiB.
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0 B"},
      {1, "1 B"},
      {512, "512 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048575, "1024.0 KiB"},  // rounds up but stays in the KiB step
      {1048576, "1.0 MiB"},
      {3 * 1048576, "3.0 MiB"},
      {1073741823, "1024.0 MiB"},
      {1073741824, "1.00 GiB"},
      {1610612736, "1.50 GiB"},
      {1342177280, "1.25 GiB"},
      {5ull << 40, "5120.00 GiB"},
      {UINT64_MAX, "17179869184.00 GiB"},  // 2^64 / 2^30 = 2^34
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(lg::bytes(n), want) << n;
}

// ---- directives ----

TEST(LoggingDirectives, ValidForms) {
  struct Case {
    std::string text;
    std::vector<lg::Directive> want;
  };
  // Levels are off=0, error=1, warn=2, info=3, debug=4, trace=5; names are case-insensitive,
  // blanks around items and around = are trimmed, a bare level sets the empty default target, a
  // trailing comma is ignored, and empty text gives no directives.
  const std::vector<Case> cases = {
      {"info", {{"", 3}}},
      {"OFF", {{"", 0}}},
      {"Trace", {{"", 5}}},
      {"warn,quorvel::exec=debug", {{"", 2}, {"quorvel::exec", 4}}},
      {" error , quorvel::ep::provider = TRACE ", {{"", 1}, {"quorvel::ep::provider", 5}}},
      {"quorvel=off,", {{"quorvel", 0}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The sentinel must be gone after success, so parse_directives replaces the output rather than
    // appending to it.
    std::vector<lg::Directive> out = {{"sentinel", 9}};
    ASSERT_TRUE(lg::parse_directives(c.text, out));
    ASSERT_EQ(out.size(), c.want.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].target, c.want[i].target);
      EXPECT_EQ(out[i].level, c.want[i].level);
    }
  }
}

TEST(LoggingDirectives, InvalidLeavesOutputAlone) {
  // Rejected forms: unknown level names, a missing target or level, two = signs, a blank inside a
  // target, a numeric level, and non-ASCII text.
  const std::vector<std::string> bad = {"verbose", "info,loud", "quorvel=", "=debug", "quorvel=debug=trace",
                                        "quorvel exec=info", "quorvel::exec=5", "info,quorvel=nope", "déb"};
  for (const auto& text : bad) {
    // On failure the previous contents must survive, so a bad value never half-applies.
    std::vector<lg::Directive> out = {{"sentinel", 2}};
    EXPECT_FALSE(lg::parse_directives(text, out)) << text;
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].target, "sentinel");
  }
}

TEST(LoggingLevels, Names) {
  EXPECT_EQ(lg::level_name(Level::Error), "ERROR");
  EXPECT_EQ(lg::level_name(Level::Warn), "WARN");
  EXPECT_EQ(lg::level_name(Level::Info), "INFO");
  EXPECT_EQ(lg::level_name(Level::Debug), "DEBUG");
  EXPECT_EQ(lg::level_name(Level::Trace), "TRACE");
}

// ---- captures and spans (this process never calls init, so the filter is
// the default "info") ----

TEST(LoggingCapture, ReceivesEveryLevelWithFieldsAndSpans) {
  // With no capture the default info filter applies to every target.
  EXPECT_FALSE(lg::enabled(Level::Debug, "quorvel::exec::runtime"));
  EXPECT_TRUE(lg::enabled(Level::Info, "quorvel::exec::runtime"));

  std::vector<lg::Record> got;
  {
    // While a capture is installed on this thread every level is enabled for every target.
    lg::ScopedCapture cap([&](const lg::Record& r) { got.push_back(r); });
    EXPECT_TRUE(lg::enabled(Level::Trace, "anything"));
    QV_TRACE("quorvel::test", "values", {"x", 3}, {"name", "abc"}, {"ratio", 1.5});
    {
      // Spans nest: a record made inside both shows them outermost first, joined by a colon, with
      // span fields in braces; leaving the block closes both, so the next record has no spans.
      lg::Span outer(Level::Info, "quorvel::test", "compile", {{"graph", "g"}});
      lg::Span inner(Level::Debug, "quorvel::test", "flush");
      QV_DEBUG("quorvel::test", "inside");
    }
    QV_DEBUG("quorvel::test", "after");
  }
  // Dropping the capture restores the default filter, so the following debug event reaches nobody
  // and got keeps three records.
  EXPECT_FALSE(lg::enabled(Level::Trace, "anything"));
  QV_DEBUG("quorvel::test", "not captured");

  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].level, Level::Trace);
  EXPECT_EQ(got[0].target, "quorvel::test");
  EXPECT_EQ(got[0].message, "values");
  EXPECT_EQ(got[0].spans, "");
  ASSERT_NE(got[0].field("x"), nullptr);
  // Field values arrive as text, whether given as an int, a string or a double.
  EXPECT_EQ(got[0].field("x")->value, "3");
  EXPECT_EQ(got[0].field("name")->value, "abc");
  EXPECT_EQ(got[0].field("ratio")->value, "1.5");
  EXPECT_EQ(got[0].field("missing"), nullptr);
  EXPECT_EQ(got[1].message, "inside");
  EXPECT_EQ(got[1].spans, "compile{graph=g}:flush");
  EXPECT_EQ(got[2].message, "after");
  EXPECT_EQ(got[2].spans, "");
}

// Captures stack: the inner one takes records while it lives, then the outer one is restored, so
// outer sees one and three and inner only two.
TEST(LoggingCapture, NestedCapturesRestoreThePreviousSink) {
  int outer = 0, inner = 0;
  {
    lg::ScopedCapture a([&](const lg::Record&) { ++outer; });
    QV_DEBUG("t", "one");
    {
      lg::ScopedCapture b([&](const lg::Record&) { ++inner; });
      QV_DEBUG("t", "two");
    }
    QV_DEBUG("t", "three");
  }
  EXPECT_EQ(outer, 2);
  EXPECT_EQ(inner, 1);
}

// The capture belongs to this thread only: the other thread still has the default filter, drops
// its debug event, and seen counts only this thread's record.
TEST(LoggingCapture, IsPerThread) {
  int seen = 0;
  lg::ScopedCapture cap([&](const lg::Record&) { ++seen; });
  std::thread other([] {
    EXPECT_FALSE(lg::enabled(Level::Debug, "t"));
    QV_DEBUG("t", "other thread");
  });
  other.join();
  QV_DEBUG("t", "this thread");
  EXPECT_EQ(seen, 1);
}

// A thread_local object of the caller's, made before the thread first
// logged, logs with a capture and spans from its destructor, after the
// thread's later thread_local objects were destroyed; again from a
// thread-specific key's destructor, which runs after those. Each sees its
// own spans, and nothing of the library's is used after it was freed.
void log_at_end(std::vector<std::string>* seen, const char* where) {
  lg::ScopedCapture cap([&](const lg::Record& r) { seen->push_back(r.spans + " " + r.message); });
  const lg::Span outer(Level::Debug, "t", "end", {{"at", where}});
  const lg::Span inner(Level::Debug, "t", "inner");
  QV_DEBUG("t", "logged");
}
// Thread-local object whose destructor logs during thread teardown once it has been given a target
// vector.
struct LogsAtThreadEnd {
  std::vector<std::string>* seen = nullptr;
  ~LogsAtThreadEnd() {
    if (seen != nullptr) log_at_end(seen, "tls");
  }
};
// Constructed on its first use in a thread, which the test makes before that thread logs anything,
// so it is destroyed after the library's own later thread_local objects.
thread_local LogsAtThreadEnd t_logs_at_end;

TEST(LoggingCapture, WorksAsTheThreadEnds) {
  std::vector<std::string> seen;
  // Static so that the key's destructor, a capture-less lambda, can reach the key and the vector.
  static pthread_key_t key;
  static std::vector<std::string>* key_seen = nullptr;
  key_seen = &seen;
  ASSERT_EQ(pthread_key_create(&key, [](void*) { log_at_end(key_seen, "key"); }), 0);
  std::thread([&] {
    t_logs_at_end.seen = &seen;  // made before the thread's first event
    // A pthread key destructor runs at thread exit only for a non-null value, so setting one here
    // is what makes the key case log.
    pthread_setspecific(key, &seen);
    log_at_end(&seen, "body");
  }).join();
  // Deleted after join, so its destructor has already run on the exiting thread.
  pthread_key_delete(key);
  // Expected order: the thread body, then the thread_local destructor, then the key destructor,
  // each with its own two spans intact.
  EXPECT_EQ(seen, (std::vector<std::string>{"end{at=body}:inner logged", "end{at=tls}:inner logged",
                                            "end{at=key}:inner logged"}));
}

TEST(LoggingSpan, DisabledSpanIsNotShown) {
  // Opened with no capture and a filter that drops debug: not shown later.
  auto span = std::make_unique<lg::Span>(Level::Debug, "quorvel::test", "hidden");
  std::vector<std::string> spans;
  {
    lg::ScopedCapture cap([&](const lg::Record& r) { spans.push_back(r.spans); });
    QV_INFO("quorvel::test", "x");
  }
  span.reset();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0], "");
}

// ---- the written lines, checked in a child process so that init() runs
// there with its own environment ----

struct Child {
  // Everything the child wrote to stderr, plus its raw wait status; -1 if the child was never
  // started.
  std::string err;
  int status = -1;
  // Splits err on newlines; a last line without a trailing newline is still returned.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(err);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
};

// Forks a child whose stderr is the pipe's write end, sets or clears QUORVEL_LOG there, runs body
// and exits with 0, or 3 if body threw. The parent reads the pipe to end of file and then reaps
// the child. If pipe() fails, an empty Child is returned.
Child run_child(const char* log_env, const std::function<void()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  // Flushing first keeps text buffered in stderr from being written once by each process.
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // File descriptor 2 now points at the pipe, so everything logged to stderr reaches the parent.
    dup2(fds[1], 2);
    close(fds[1]);
    if (log_env != nullptr)
      setenv("QUORVEL_LOG", log_env, 1);
    else
      unsetenv("QUORVEL_LOG");
    int code = 0;
    try {
      body();
    } catch (...) {
      code = 3;
    }
    std::fflush(stderr);
    // _exit skips atexit handlers and static destructors, so the child runs none of the test
    // framework's exit-time teardown; stderr is flushed by hand just before.
    _exit(code);
  }
  // The parent closes its write end, otherwise read() would never see end of file.
  close(fds[1]);
  Child c;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) c.err.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  waitpid(pid, &c.status, 0);
  return c;
}

// Timestamp pattern: UTC date and time with six fractional digits and a Z suffix.
const std::string kStamp = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z)";

// One event per level, on targets chosen so the directive cases can tell quorvel::exec apart from
// quorvel::executor and from other quorvel targets.
void emit_samples() {
  QV_ERROR("quorvel::ep::provider", "e1");
  QV_WARN("quorvel::exec::runtime", "w1");
  QV_INFO("quorvel::exec::runtime", "i1");
  QV_DEBUG("quorvel::exec::runtime", "d1");
  QV_DEBUG("quorvel::executor", "d2");
  QV_TRACE("quorvel::exec::program", "t1");
  QV_DEBUG("quorvel::host::eval", "d3");
}

// The messages of the lines written, in order.
std::vector<std::string> messages(const Child& c) {
  std::vector<std::string> out;
  // Captures the first word of the message, after the timestamp, the level, an optional span
  // prefix and the target; lines that do not match are kept, marked malformed, so a comparison
  // failure shows them.
  const std::regex line("^" + kStamp + R"( [A-Z]+ (?:\S+: )?\S+: (\S+).*$)");
  for (const auto& l : c.lines()) {
    std::smatch m;
    if (std::regex_match(l, m, line)) out.push_back(m[1]);
    else out.push_back("<malformed: " + l + ">");
  }
  return out;
}

TEST(LoggingInit, FilterFromEnvironment) {
  struct Case {
    const char* env;
    std::vector<std::string> want;
  };
  const std::string init_msg = "tracing";
  // init() emits its own debug record under quorvel::logging whose message starts with tracing, so
  // it appears only where that target allows debug; an unparsable value instead yields a warning
  // whose message starts with bad.
  const std::vector<Case> cases = {
      {nullptr, {"e1", "w1", "i1"}},
      {"info", {"e1", "w1", "i1"}},
      // A value that does not parse is said, and "info" used instead.
      {"bogus", {"bad", "e1", "w1", "i1"}},
      {"debug,nonsense=loud", {"bad", "e1", "w1", "i1"}},
      {"", {"e1", "w1", "i1"}},
      {"debug", {init_msg, "e1", "w1", "i1", "d1", "d2", "d3"}},
      {"WARN", {"e1", "w1"}},
      {"off", {}},
      // The most specific matching directive wins; "quorvel::exec" covers
      // "quorvel::exec::runtime" but not "quorvel::executor".
      {"warn,quorvel::exec=debug", {"e1", "w1", "i1", "d1"}},
      {"trace,quorvel::exec=error", {init_msg, "e1", "d2", "d3"}},
      {"quorvel::exec=trace", {"w1", "i1", "d1", "t1"}},
      {"quorvel::exec::runtime=off,quorvel=info", {"e1"}},
      {"quorvel::logging=debug", {init_msg}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    const Child child = run_child(c.env, [] {
      quorvel::logging::init();
      emit_samples();
    });
    ASSERT_TRUE(WIFEXITED(child.status));
    EXPECT_EQ(WEXITSTATUS(child.status), 0);
    EXPECT_EQ(messages(child), c.want) << child.err;
    // For the bad cases, the warning must quote the rejected value in full.
    if (!c.want.empty() && c.want[0] == "bad") {
      EXPECT_NE(child.lines()[0].find(R"(WARN quorvel::logging: bad QUORVEL_LOG value, using info value=")" +
                                      std::string(c.env) + "\""),
                std::string::npos)
          << child.err;
    }
  }
}

TEST(LoggingInit, LineFormatAndOnce) {
  // init() runs twice but its line appears once, so the second call does nothing; the span prefix
  // sits between the level and the target.
  const Child child = run_child("debug", [] {
    lg::init();
    lg::init();
    lg::Span span(Level::Info, "quorvel::exec::program", "compile", {{"graph", "main"}});
    lg::Span inner(Level::Debug, "quorvel::exec::program", "fold");
    QV_INFO("quorvel::exec::program", "compiled", {"nodes", 12}, {"ms", "1.5"});
  });
  ASSERT_TRUE(WIFEXITED(child.status));
  const auto lines = child.lines();
  ASSERT_EQ(lines.size(), 2u) << child.err;
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("^" + kStamp + R"( DEBUG quorvel::logging: tracing initialised \(QUORVEL_LOG\)$)")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(
      lines[1],
      std::regex("^" + kStamp + R"( INFO compile\{graph=main\}:fold: quorvel::exec::program: compiled nodes=12 ms=1\.5$)")))
      << lines[1];
}

TEST(LoggingInit, EventsBeforeInitUseTheDefaultFilter) {
  // Events before init() use the default info filter even though QUORVEL_LOG says trace; only
  // after init() does the trace event pass.
  const Child child = run_child("trace", [] {
    QV_INFO("quorvel::x", "early");
    QV_DEBUG("quorvel::x", "dropped");
    lg::init();
    QV_TRACE("quorvel::x", "late");
  });
  EXPECT_EQ(messages(child), (std::vector<std::string>{"early", "tracing", "late"})) << child.err;
}

TEST(LoggingInit, ConcurrentWritersKeepLinesWhole) {
  constexpr int kThreads = 4, kEach = 200;
  // Four threads each call init() and log 200 lines concurrently; the count and the per-line
  // pattern check that no line is split or interleaved with another.
  const Child child = run_child("info", [] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([t] {
        lg::init();
        for (int i = 0; i < kEach; ++i) QV_INFO("quorvel::test", "tick", {"thread", t}, {"i", i});
      });
    for (auto& th : threads) th.join();
  });
  const auto lines = child.lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
  const std::regex line("^" + kStamp + R"( INFO quorvel::test: tick thread=\d i=\d+$)");
  for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, line)) << l;
}

}  // namespace
