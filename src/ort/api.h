// Access to ONNX Runtime's C API: the process-wide function tables, the rule
// by which a function is looked up and called, status conversion in both
// directions, messages to ONNX Runtime's logger, and the guard under which
// every working callback runs so that nothing unwinds into ONNX Runtime.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <onnxruntime_c_api.h>

#include "error.h"

namespace quorvel::ort::api {

// The API version requested from ONNX Runtime and written into every
// structure the provider fills.
inline constexpr std::uint32_t VERSION = 29;

// ONNX Runtime's two tables; never freed or changed.
struct Table {
  const OrtApi* api = nullptr;
  const OrtEpApi* ep = nullptr;
};

// Captures the tables once per process (the first successful capture
// stays). Throws error::Error of kind Ort.
void init(const OrtApiBase* base);

// The captured tables. Before a capture they throw a plain exception
// ("onnxruntime API not initialised"), which a guard reports as internal.
const OrtApi& api();
const OrtEpApi& ep_api();
// True once a capture succeeded.
bool ready() noexcept;

// An error of kind Ort.
error::Error ort_error(std::string message);

// Releases a non-null status and turns it into the error
// "{name}: {message} (code {code})". A null status is success.
void check(OrtStatus* status, std::string_view name);

// A new status carrying `code` and `message` (NUL bytes become blanks);
// null when ONNX Runtime offers no status creation.
OrtStatus* status(std::uint32_t code, std::string_view message) noexcept;

// Logs the error and returns a status with the kind's code and its text.
OrtStatus* to_status(const error::Error& err) noexcept;

// Severity codes of ONNX Runtime's logger.
inline constexpr std::uint32_t INFO = 1;
inline constexpr std::uint32_t WARNING = 2;

// Sends a message to ONNX Runtime's logger; never fails.
void log(const OrtLogger* logger, std::uint32_t severity, std::string_view message) noexcept;

// A C string from ONNX Runtime as owned UTF-8 text (null gives "").
std::string cstr(const char* s);
// Bytes as UTF-8 text, every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Runs `body`; an error::Error or any other failure becomes a status (null
// for success). `name` names the callback in the "{} panicked: {}" text.
OrtStatus* guard(std::string_view name, const std::function<void()>& body) noexcept;

}  // namespace quorvel::ort::api

// The entry of an OrtApi function, or the error "OrtApi::{} is not available".
#define QV_ORT_FN(Name)                                                                              \
  ([]() {                                                                                            \
    auto f_ = ::quorvel::ort::api::api().Name;                                                       \
    if (f_ == nullptr) throw ::quorvel::ort::api::ort_error("OrtApi::" #Name " is not available");   \
    return f_;                                                                                       \
  }())
// The same for an OrtEpApi function.
#define QV_ORT_EP_FN(Name)                                                                             \
  ([]() {                                                                                              \
    auto f_ = ::quorvel::ort::api::ep_api().Name;                                                      \
    if (f_ == nullptr) throw ::quorvel::ort::api::ort_error("OrtEpApi::" #Name " is not available");   \
    return f_;                                                                                         \
  }())
// Looks up an OrtApi function that returns a status, calls it and checks the
// status under the function's name.
#define QV_ORT_CALL(Name, ...) ::quorvel::ort::api::check(QV_ORT_FN(Name)(__VA_ARGS__), #Name)
#define QV_ORT_EP_CALL(Name, ...) ::quorvel::ort::api::check(QV_ORT_EP_FN(Name)(__VA_ARGS__), #Name)
