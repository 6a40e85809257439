/*
 * Checks that utf8::decode, utf8::lossy and utf8::valid agree on each byte string: decode gives
 * the first sequence's length and value or 0, lossy puts U+FFFD in place of bad bytes, and valid
 * holds just when lossy changes nothing.
 */
#include "utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

namespace utf8 = quorvel::utf8;

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8, DecodeLossyAndValidAgree) {
  struct Case {
    std::string_view bytes;
    std::size_t length;  // of the first sequence when valid, else 0
    char32_t value;
    std::string lossy;
  };
  // Bytes that can start no valid sequence each get their own replacement, while a truncated
  // prefix, as in the two-byte case, gets one for the whole prefix.
  const std::vector<Case> cases = {
      {"a", 1, U'a', "a"},
      {"\xC3\xA9", 2, U'\u00E9', "\xC3\xA9"},
      {"\xE2\x82\xAC", 3, U'\u20AC', "\xE2\x82\xAC"},
      {"\xF0\x9F\x98\x80", 4, U'\U0001F600', "\xF0\x9F\x98\x80"},
      {"\xF4\x8F\xBF\xBF", 4, U'\U0010FFFF', "\xF4\x8F\xBF\xBF"},
      {"\xC0\x80", 0, 0, R + R},                 // overlong NUL: two bad bytes
      {"\xE0\x80\x80", 0, 0, R + R + R},         // overlong three-byte form
      {"\xED\xA0\x80", 0, 0, R + R + R},         // surrogate
      {"\xF4\x90\x80\x80", 0, 0, R + R + R + R}, // above U+10FFFF
      {"\xF5", 0, 0, R},
      {"\x80x", 0, 0, R + "x"},                  // lone continuation byte
      {"\xE2\x82", 0, 0, R},                     // truncated: one replacement
      {"\xE2\x82x", 0, 0, R + "x"},
      {"\xF0\x9F\x98", 0, 0, R},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    char32_t v = 0;
    EXPECT_EQ(utf8::decode(c.bytes, 0, v), c.length);
    if (c.length != 0) {
      EXPECT_EQ(v, c.value);
    }
    EXPECT_EQ(utf8::lossy(c.bytes), c.lossy);
    EXPECT_EQ(utf8::valid(c.bytes), c.lossy == c.bytes);
  }
  EXPECT_TRUE(utf8::valid(""));
  // An embedded NUL is valid and passes through lossy unchanged.
  EXPECT_EQ(utf8::lossy(std::string_view("a\0b", 3)), std::string("a\0b", 3));
}

}  // namespace
