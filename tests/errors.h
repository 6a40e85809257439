// Test support: catching the quorvel::error::Error a call throws, to compare
// its kind and text with what the test expects.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "error.h"

namespace quorvel::testing {

// What error_text gives for a call that throws nothing.
inline constexpr std::string_view NOT_THROWN = "<no error>";

// The text ("shape: ...") of the error `f` throws, or NOT_THROWN.
template <typename F>
std::string error_text(F&& f) {
  try {
    f();
  } catch (const error::Error& e) {
    return e.text();
  }
  return std::string(NOT_THROWN);
}

// The error `f` throws. A call that throws nothing is a test failure (naming
// `what`) and gives an internal error whose message is NOT_THROWN.
template <typename F>
error::Error error_of(F&& f, std::string_view what = {}) {
  try {
    f();
  } catch (const error::Error& e) {
    return e;
  }
  ADD_FAILURE() << "no error" << (what.empty() ? "" : " for ") << what;
  return error::Error::internal(NOT_THROWN);
}

namespace detail {
template <typename F>
void expect_thrown(F&& f, error::Error::Kind kind, std::string_view want, bool message_only) {
  try {
    f();
    ADD_FAILURE() << "no error, expected: " << want;
  } catch (const error::Error& e) {
    EXPECT_EQ(e.kind(), kind) << e.text();
    EXPECT_EQ(message_only ? e.message() : e.text(), want);
  }
}
}  // namespace detail

// `f` must throw an error of `kind` whose text (prefix and message) is `text`.
template <typename F>
void expect_error(F&& f, error::Error::Kind kind, std::string_view text) {
  detail::expect_thrown(f, kind, text, false);
}

// `f` must throw an error of `kind` whose message (the text without the kind's
// prefix) is `message`.
template <typename F>
void expect_error_message(F&& f, error::Error::Kind kind, std::string_view message) {
  detail::expect_thrown(f, kind, message, true);
}

}  // namespace quorvel::testing
