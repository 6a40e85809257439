// The error type every fallible operation throws. Its kind decides what the
// caller does next (an unsupported error from a device emitter declines the
// node; shape, model and internal errors end the run) and which status code
// ONNX Runtime receives.
#pragma once

#include <cstdint>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace quorvel::error {

class Error : public std::exception {
 public:
  enum class Kind { Ort, Unsupported, Shape, Ggml, Model, Internal };

  Error(Kind kind, std::string message);

  static Error unsupported(std::string_view message) { return {Kind::Unsupported, std::string(message)}; }
  static Error shape(std::string_view message) { return {Kind::Shape, std::string(message)}; }
  static Error ggml(std::string_view message) { return {Kind::Ggml, std::string(message)}; }
  static Error model(std::string_view message) { return {Kind::Model, std::string(message)}; }
  static Error internal(std::string_view message) { return {Kind::Internal, std::string(message)}; }

  Kind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }

  // The kind's display prefix followed by the message ("shape: cannot ...").
  const std::string& text() const noexcept { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }

  // ONNX Runtime status code for the kind: 11, 9, 2, 11, 10, 1.
  int ort_code() const noexcept;

  static std::string_view prefix(Kind kind) noexcept;

 private:
  Kind kind_;
  std::string message_;
  std::string text_;
};

// An allocation of `bytes` that could not be satisfied. A failed allocation
// leaves every structure as it was, so this is an ordinary error of the call
// (internal, ONNX Runtime's FAIL), never a reason to distrust later calls.
Error out_of_memory(std::uint64_t bytes);

// Runs `f`, which allocates about `bytes`; an allocation failure inside it
// becomes out_of_memory(bytes).
template <typename F>
decltype(auto) allocating(std::uint64_t bytes, F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (const std::bad_alloc&) {
    throw out_of_memory(bytes);
  } catch (const std::length_error&) {
    throw out_of_memory(bytes);
  }
}

}  // namespace quorvel::error

template <>
struct fmt::formatter<quorvel::error::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const quorvel::error::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
