/*
 * Implements the logging facade. A filter is parsed once from QUORVEL_LOG and published through an
 * atomic pointer. Each thread's capture sink and span stack live in a thread_state slot, and a
 * writer formats each record as one line on standard error. event decides both routes first, then
 * builds one Record carrying the thread's joined spans, hands it to the thread's sink if one is
 * set, and writes it if the filter allows. Span, ScopedCapture and Carried::Use change the
 * thread's ThreadLog when constructed and undo it when destroyed, so they must end in reverse
 * order of creation on the same thread.
 */
#include "logging.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "thread_state.h"

namespace quorvel::logging {

namespace {

// The filter in force; nullptr means the default, "info" for every target.
// Set once by init() and never freed, so readers need no lock.
std::atomic<const std::vector<Directive>*> g_filter{nullptr};
// Guards init's body so that concurrent first calls build the filter only once.
std::once_flag g_init;

// A thread's capture and open spans. Kept apart from the thread's
// thread_local objects, so that a call from a host's thread_local
// destructor or exit handler still finds them whole.
struct ThreadLog {
  // Empty when no capture is active on this thread; capturing tests exactly this.
  std::function<void(const Record&)> sink;
  // Formatted span texts, outermost first; Span pushes one and its destructor pops the last.
  std::vector<std::string> spans;
};
using Here = thread_state::Slot<ThreadLog>;

// Info is 3, so the default filter lets Error, Warn and Info through and drops Debug and Trace.
constexpr int kDefaultLevel = static_cast<int>(Level::Info);

// Folds only A to Z, so level names match in any case ("WARN" equals "warn"); all other bytes must
// match exactly.
bool ascii_ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Strips only spaces and tabs, so " debug " parses as debug.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// -1 when `s` names no level.
int parse_level(std::string_view s) {
  // Values match Level, plus 0 for off, which no event level is at or below.
  static constexpr std::pair<std::string_view, int> kLevels[] = {
      {"off", 0}, {"error", 1}, {"warn", 2}, {"info", 3}, {"debug", 4}, {"trace", 5}};
  for (const auto& [name, value] : kLevels)
    if (ascii_ieq(s, name)) return value;
  return -1;
}

// Rejects an empty name and any byte other than letters, digits and _ : - ., so "a b=info" makes
// the whole filter invalid.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// True when `target` is `prefix` or lies below it ("a::b" covers "a::b::c",
// not "a::bc").
bool target_matches(std::string_view target, std::string_view prefix) {
  // An empty prefix is the catch-all directive that a bare level produces.
  if (prefix.empty()) return true;
  if (target.size() < prefix.size() || target.substr(0, prefix.size()) != prefix) return false;
  // Example: prefix "a::b" against "a::bc" leaves "c" after the prefix rather than "::", so it
  // does not match.
  return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

// The most verbose level let through for `target`; 0 when none is.
int max_level(std::string_view target) {
  const std::vector<Directive>* filter = g_filter.load(std::memory_order_acquire);
  // Until init has stored a filter, every event at info or above passes.
  if (filter == nullptr) return kDefaultLevel;
  int level = 0;
  std::size_t best = 0;
  bool found = false;
  for (const Directive& d : *filter) {
    if (!target_matches(target, d.target)) continue;
    // The longest matching target wins, and with >= a later directive of equal length overrides an
    // earlier one, so "info,debug" gives debug. With "warn,quorvel::exec=debug", target
    // "quorvel::exec::runtime" gets 4 and "quorvel::ep" gets 2; with no match the level stays 0
    // and nothing passes.
    if (!found || d.target.size() >= best) {
      found = true;
      best = d.target.size();
      level = d.level;
    }
  }
  return level;
}

bool filter_allows(Level level, std::string_view target) {
  return static_cast<int>(level) <= max_level(target);
}

bool capturing() {
  // A thread with no ThreadLog yet has no sink, so nothing is captured.
  const ThreadLog* here = Here::find();
  return here != nullptr && static_cast<bool>(here->sink);
}

// Joins the span texts with ':', e.g. "compile{graph=g}:lower".
std::string join_spans() {
  std::string out;
  const ThreadLog* here = Here::find();
  if (here == nullptr) return out;
  for (const std::string& s : here->spans) {
    if (!out.empty()) out.push_back(':');
    out.append(s);
  }
  return out;
}

std::string timestamp() {
  using namespace std::chrono;
  const auto us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  long long secs = us / 1000000;
  long long frac = us % 1000000;
  // Integer division truncates toward zero, so a time before the epoch gives a negative remainder.
  // Borrowing one second keeps frac within 0 to 999999 and floors secs.
  if (frac < 0) {
    frac += 1000000;
    secs -= 1;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

// The line holds the time and LEVEL, then the spans followed by ": " when any are open, then
// target, ": " and the message, then each field as " name=value".
void write_line(const Record& r) {
  std::string line = timestamp();
  line.push_back(' ');
  line.append(level_name(r.level));
  line.push_back(' ');
  if (!r.spans.empty()) {
    line.append(r.spans);
    line.append(": ");
  }
  line.append(r.target);
  line.append(": ");
  line.append(r.message);
  for (const Field& f : r.fields) {
    line.push_back(' ');
    line.append(f.name);
    line.push_back('=');
    line.append(f.value);
  }
  line.push_back('\n');
  // Standard error's own lock keeps lines whole; the C library's fork()
  // hands the child every stream's lock free.
  flockfile(stderr);
  fwrite_unlocked(line.data(), 1, line.size(), stderr);
  fflush_unlocked(stderr);
  funlockfile(stderr);
}

}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "UNKNOWN";
}

const Field* Record::field(std::string_view name) const {
  for (const Field& f : fields)
    if (f.name == name) return &f;
  return nullptr;
}

// Items are split on commas and trimmed. Empty items are skipped, so "info,,debug" and a trailing
// comma are accepted, and empty text gives an empty list. The loop runs while start <= size so
// that the last item, after the final comma, is still read. A bare level becomes a directive for
// every target; results are built locally and moved out only on success.
bool parse_directives(std::string_view text, std::vector<Directive>& out) {
  std::vector<Directive> parsed;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view item = trim(text.substr(start, comma - start));
    start = comma + 1;
    if (item.empty()) continue;
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      const int level = parse_level(item);
      if (level < 0) return false;
      parsed.push_back(Directive{std::string(), level});
    } else {
      const std::string_view target = trim(item.substr(0, eq));
      const int level = parse_level(trim(item.substr(eq + 1)));
      if (level < 0 || !valid_target(target)) return false;
      parsed.push_back(Directive{std::string(target), level});
    }
  }
  out = std::move(parsed);
  return true;
}

void init() {
  std::call_once(g_init, [] {
    std::vector<Directive> directives;
    const char* env = std::getenv("QUORVEL_LOG");
    const bool bad = env != nullptr && !parse_directives(env, directives);
    // An unset, invalid or empty QUORVEL_LOG falls back to one catch-all info directive.
    if (env == nullptr || bad || directives.empty()) directives = {Directive{std::string(), kDefaultLevel}};
    g_filter.store(new std::vector<Directive>(std::move(directives)), std::memory_order_release);
    // Logged after the store, so the new filter decides whether it prints; the value is shown
    // quoted and escaped.
    if (bad)
      QV_WARN("quorvel::logging", "bad QUORVEL_LOG value, using info",
              {"value", fmt::format("{:?}", std::string_view(env))});
    QV_DEBUG("quorvel::logging", "tracing initialised (QUORVEL_LOG)");
  });
}

// A capture on this thread enables every event, whatever the filter.
bool enabled(Level level, std::string_view target) { return capturing() || filter_allows(level, target); }

void event(Level level, std::string_view target, std::string_view message, std::vector<Field> fields) {
  const bool capture = capturing();
  const bool write = filter_allows(level, target);
  // Both routes are decided before the record is built, so a dropped event costs no allocation.
  if (!capture && !write) return;
  Record r{level, std::string(target), std::string(message), std::move(fields), join_spans()};
  if (capture) {
    // Copy the sink so that a sink that logs or swaps captures stays valid.
    std::function<void(const Record&)> sink = Here::get().sink;
    sink(r);
  }
  if (write) write_line(r);
}

Span::Span(Level level, std::string_view target, std::string_view name, std::vector<Field> fields) {
  // A span disabled at construction is never pushed; active_ records this so the destructor pops
  // only what was pushed.
  if (!enabled(level, target)) return;
  std::string text(name);
  // Fields are appended as name{k=v k2=v2}.
  if (!fields.empty()) {
    text.push_back('{');
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) text.push_back(' ');
      text.append(fields[i].name);
      text.push_back('=');
      text.append(fields[i].value);
    }
    text.push_back('}');
  }
  Here::get().spans.push_back(std::move(text));
  active_ = true;
}

Span::~Span() {
  if (!active_) return;
  ThreadLog* here = Here::find();
  // Pops the innermost span, which relies on spans closing in reverse order of opening.
  if (here != nullptr && !here->spans.empty()) here->spans.pop_back();
}

// Swaps the new sink in and keeps the old one, so a nested capture restores the outer one when
// destroyed.
ScopedCapture::ScopedCapture(std::function<void(const Record&)> sink)
    : previous_(std::exchange(Here::get().sink, std::move(sink))) {}

ScopedCapture::~ScopedCapture() { Here::get().sink = std::move(previous_); }

// Copies the sink and spans, so the snapshot stays valid after the originating thread moves on; a
// thread without a ThreadLog carries nothing.
Carried::Carried() {
  if (const ThreadLog* here = Here::find()) {
    sink_ = here->sink;
    spans_ = here->spans;
  }
}

// Saves this thread's own sink and spans while installing copies of the carried ones; the
// destructor puts them back.
Carried::Use::Use(const Carried& from)
    : sink_(std::exchange(Here::get().sink, from.sink_)), spans_(std::exchange(Here::get().spans, from.spans_)) {}

Carried::Use::~Use() {
  ThreadLog& here = Here::get();
  here.sink = std::move(sink_);
  here.spans = std::move(spans_);
}

// Each unit is 1024 times the previous one. For example, 1536 gives 1536/1024 = "1.5 KiB", and
// 1048575 is still under the MiB bound, so it prints as "1024.0 KiB" after rounding.
std::string bytes(std::uint64_t n) {
  const double x = static_cast<double>(n);
  constexpr double kStep = 1.0 / 1024.0;  // 2^-10, exact
  if (n < 1024) return fmt::format("{} B", n);
  if (n < 1048576) return fmt::format("{:.1f} KiB", x * kStep);
  if (n < 1073741824) return fmt::format("{:.1f} MiB", x * kStep * kStep);
  return fmt::format("{:.2f} GiB", x * kStep * kStep * kStep);
}

}  // namespace quorvel::logging
