#include "ggml/log.h"

#include <string>
#include <string_view>

#include "logging.h"
#include "thread_state.h"

namespace quorvel::ggml::log {

namespace {

constexpr std::string_view TARGET = "quorvel::ggml::log";

logging::Level level_of(ggml_log_level level, std::string_view line) noexcept {
  // ggml logs some warnings at info or debug level, saying so in the text;
  // a line it logged at error level stays an error.
  if (level != GGML_LOG_LEVEL_ERROR &&
      (line.find("Warning") != std::string_view::npos || line.find("WARNING") != std::string_view::npos))
    return logging::Level::Warn;
  if (line.find("No devices found.") != std::string_view::npos) return logging::Level::Debug;
  switch (level) {
    case GGML_LOG_LEVEL_ERROR: return logging::Level::Error;
    case GGML_LOG_LEVEL_WARN: return logging::Level::Warn;
    case GGML_LOG_LEVEL_DEBUG: return logging::Level::Debug;
    default: return logging::Level::Info;
  }
}

// The line this thread has begun and not yet ended, with its ggml level.
struct Pending {
  std::string text;
  ggml_log_level level = GGML_LOG_LEVEL_INFO;
};

void emit(ggml_log_level level, std::string_view line) {
  if (line.empty()) return;
  const logging::Level l = level_of(level, line);
  if (logging::enabled(l, TARGET)) logging::event(l, TARGET, line);
}

}  // namespace

void forward(ggml_log_level level, const char* text, void*) noexcept {
  try {
    Pending& p = thread_state::Slot<Pending>::get();
    if (level != GGML_LOG_LEVEL_CONT) {
      // A new message ends an unfinished line before it.
      emit(p.level, p.text);
      p.text.clear();
      p.level = level;
    }
    p.text += text == nullptr ? "" : text;
    for (std::size_t nl; (nl = p.text.find('\n')) != std::string::npos;) {
      emit(p.level, std::string_view(p.text).substr(0, nl));
      p.text.erase(0, nl + 1);
    }
  } catch (...) {
    // A message that cannot be logged (no memory) is dropped.
  }
}

void route() noexcept { ggml_log_set(&forward, nullptr); }

}  // namespace quorvel::ggml::log
