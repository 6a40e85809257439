/*
 * step decodes one UTF-8 sequence at a position and reports its length, validity and value;
 * decode, valid and lossy all walk a string with it. lossy replaces each invalid step with the
 * UTF-8 bytes of U+FFFD.
 */
#include "utf8.h"

namespace quorvel::utf8 {

Step step(std::string_view s, std::size_t i) noexcept {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return {1, true, c};
  std::size_t len = 0;
  char32_t value = 0;
  // E0 narrows the second byte to A0–BF (no overlong forms) and ED to 80–9F (no surrogates). F0
  // narrows it to 90–BF (no overlong forms) and F4 to 80–8F (nothing above U+10FFFF).
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  // C0 and C1 could only start overlong two-byte forms. They fall to the else with continuation
  // bytes and F5–FF, giving a one-byte invalid step.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, value = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, value = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, value = c & 0x07;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {1, false, 0};
  }
  std::size_t k = 1;
  // Stops at a byte outside its bounds or at the string's end, leaving k below len for a truncated
  // sequence.
  while (k < len && i + k < s.size()) {
    const unsigned char b = byte(i + k);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) break;
    value = (value << 6) | (b & 0x3F);
    ++k;
  }
  // For example, E2 82 followed by 'A' stops at k = 2, so lossy writes one U+FFFD for both bytes
  // and resumes at 'A'.
  if (k < len) return {k, false, 0};
  return {len, true, value};
}

std::size_t decode(std::string_view s, std::size_t i, char32_t& out) noexcept {
  const Step st = step(s, i);
  if (!st.valid) return 0;
  out = st.value;
  return st.length;
}

bool valid(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size();) {
    const Step st = step(s, i);
    if (!st.valid) return false;
    i += st.length;
  }
  return true;
}

std::string lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Step st = step(s, i);
    if (st.valid) out.append(s.substr(i, st.length));
    else out += "\xEF\xBF\xBD";
    // Every step has length at least 1, so the loop always advances.
    i += st.length;
  }
  return out;
}

}  // namespace quorvel::utf8
