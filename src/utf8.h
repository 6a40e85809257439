// UTF-8 decoding shared by everything that reads text from ONNX Runtime,
// ggml or the environment: one decoder, strict about what a scalar value is
// (no overlong forms, no surrogates, nothing above U+10FFFF).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::utf8 {

// One step of the decoder at s[i] (i < s.size()). A valid sequence gives its
// length and value. An invalid one gives the length of its maximal valid
// prefix (at least 1 byte), which readers replace as a whole.
struct Step {
  std::size_t length = 0;
  bool valid = false;
  char32_t value = 0;
};
Step step(std::string_view s, std::size_t i) noexcept;

// The length of the valid sequence at s[i] and its value in `out`; 0 when
// the bytes there are not valid UTF-8.
std::size_t decode(std::string_view s, std::size_t i, char32_t& out) noexcept;

// True when all of `s` is valid UTF-8.
bool valid(std::string_view s) noexcept;

// `s` with every invalid sequence (maximal valid prefix of an ill-formed
// sequence, or a lone bad byte) replaced by U+FFFD.
std::string lossy(std::string_view s);

}  // namespace quorvel::utf8
