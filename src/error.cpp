/*
 * Builds each error's display text and maps its kind to an ONNX Runtime status code and a prefix;
 * out_of_memory wraps a byte count as an internal error.
 */
#include "error.h"

#include <utility>

namespace quorvel::error {

// The prefixed text is built once here, so what() can hand out a pointer into it for the error's
// lifetime.
Error::Error(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {
  const std::string_view p = prefix(kind_);
  text_.reserve(p.size() + message_.size());
  text_.append(p);
  text_.append(message_);
}

int Error::ort_code() const noexcept {
  switch (kind_) {
    case Kind::Ort: return 11;
    case Kind::Unsupported: return 9;
    case Kind::Shape: return 2;
    case Kind::Ggml: return 11;
    case Kind::Model: return 10;
    case Kind::Internal: return 1;
  }
  // Reached only for a kind value outside the enumerators.
  return 1;
}

std::string_view Error::prefix(Kind kind) noexcept {
  switch (kind) {
    case Kind::Ort: return "onnxruntime: ";
    case Kind::Unsupported: return "unsupported: ";
    case Kind::Shape: return "shape: ";
    case Kind::Ggml: return "ggml: ";
    case Kind::Model: return "model: ";
    case Kind::Internal: return "internal: ";
  }
  return "internal: ";
}

// Internal kind, so ort_code gives 1.
Error out_of_memory(std::uint64_t bytes) {
  return Error::internal(fmt::format("out of memory: could not allocate {} bytes", bytes));
}

}  // namespace quorvel::error
