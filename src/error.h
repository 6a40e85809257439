// The error type every fallible operation throws. Its kind decides what the
// caller does next (an unsupported error from a device emitter declines the
// node; shape, model and internal errors end the run) and which status code
// ONNX Runtime receives.
#pragma once

#include <exception>
#include <string>
#include <string_view>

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

}  // namespace quorvel::error

template <>
struct fmt::formatter<quorvel::error::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const quorvel::error::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
