// ggml's own messages (its backends' device lists, warnings and errors) as
// events of the library's logger, so that QUORVEL_LOG decides what of them
// is shown. ggml writes them to standard error itself until `route` has
// run.
#pragma once

#include <ggml.h>

namespace quorvel::ggml::log {

// Hands every later ggml message to `forward`. Called before ggml's
// backends are loaded; idempotent.
void route() noexcept;

// One ggml message as an event with the target "quorvel::ggml::log": each
// complete line is one event (without its line break); a continuation
// (GGML_LOG_LEVEL_CONT) is added to the line before it, at that line's
// level. ggml's debug, info, warning and error levels map to the logger's;
// a message that calls itself a warning is logged at warn, and the Vulkan
// backend's "No devices found." at debug, as the device list it belongs
// to.
void forward(ggml_log_level level, const char* text, void* user) noexcept;

}  // namespace quorvel::ggml::log
