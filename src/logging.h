// A small structured-logging facade: events with a level, a target (the module
// path, e.g. "quorvel::exec::runtime"), a message and named fields, written as
// one compact line each to standard error. The filter comes from QUORVEL_LOG
// (comma-separated directives "level" or "target=level"; default "info").
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace quorvel::logging {

enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level) noexcept;

// One named field; the value is formatted once when the field is built.
struct Field {
  std::string name;
  std::string value;

  Field(std::string_view n, std::string v) : name(n), value(std::move(v)) {}
  Field(std::string_view n, std::string_view v) : name(n), value(v) {}
  Field(std::string_view n, const char* v) : name(n), value(v) {}
  template <typename T>
  Field(std::string_view n, const T& v) : name(n), value(fmt::format("{}", v)) {}
};

// What a subscriber receives for one event.
struct Record {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;
  // The names of the spans open on this thread, outermost first, each with
  // its fields ("compile{graph=g}").
  std::string spans;

  const Field* field(std::string_view name) const;
};

// One-time set-up; later calls do nothing. Never fails.
void init();

// True when an event of this level and target would be recorded (by the
// filter or by a capture on this thread). Check it before formatting costly
// fields.
bool enabled(Level level, std::string_view target);

// Records one event if `enabled`.
void event(Level level, std::string_view target, std::string_view message,
           std::vector<Field> fields = {});

// An open span: events emitted on this thread while it lives show it.
class Span {
 public:
  Span(Level level, std::string_view target, std::string_view name, std::vector<Field> fields = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

 private:
  bool active_ = false;
};

// Test hook: while alive, every event emitted on the creating thread is also
// handed to `sink`, whatever the filter says.
class ScopedCapture {
 public:
  explicit ScopedCapture(std::function<void(const Record&)> sink);
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

 private:
  std::function<void(const Record&)> previous_;
};

// The open spans and the capture of one thread, carried to another thread
// that works on its behalf while it waits.
class Carried {
 public:
  // What the calling thread has now.
  Carried();
  // Installs `from` on the calling thread while alive; restores the thread's
  // own afterwards.
  class Use {
   public:
    explicit Use(const Carried& from);
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

   private:
    std::function<void(const Record&)> sink_;
    std::vector<std::string> spans_;
  };

 private:
  std::function<void(const Record&)> sink_;
  std::vector<std::string> spans_;
};

// Parses filter directives; returns false (and leaves `out` alone) when any
// directive is invalid. Exposed for tests.
struct Directive {
  std::string target;  // empty: every target
  int level;           // 0 = off, else a Level value
};
bool parse_directives(std::string_view text, std::vector<Directive>& out);

// A byte count as text: "512 B", "1.5 KiB", "3.0 MiB", "1.25 GiB".
std::string bytes(std::uint64_t n);

}  // namespace quorvel::logging

// Convenience macros: the fields are only built when the event is enabled.
#define QV_LOG(level, target, message, ...)                                    \
  do {                                                                         \
    if (::quorvel::logging::enabled(level, target))                            \
      ::quorvel::logging::event(level, target, message, {__VA_ARGS__});        \
  } while (0)
#define QV_ERROR(target, message, ...) QV_LOG(::quorvel::logging::Level::Error, target, message, __VA_ARGS__)
#define QV_WARN(target, message, ...) QV_LOG(::quorvel::logging::Level::Warn, target, message, __VA_ARGS__)
#define QV_INFO(target, message, ...) QV_LOG(::quorvel::logging::Level::Info, target, message, __VA_ARGS__)
#define QV_DEBUG(target, message, ...) QV_LOG(::quorvel::logging::Level::Debug, target, message, __VA_ARGS__)
#define QV_TRACE(target, message, ...) QV_LOG(::quorvel::logging::Level::Trace, target, message, __VA_ARGS__)
