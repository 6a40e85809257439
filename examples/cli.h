// Command-line values of the example and the benchmarks, checked: a value
// that is not what the option takes is refused with a message naming the
// option, never read as 0 or cut short as atoi would.
#pragma once

#include <algorithm>
#include <charconv>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qvx::cli {

// A whole number of at least `lo`, written as decimal digits and nothing
// else; nothing for any other text or a number beyond int.
inline std::optional<int> whole_number(std::string_view text, int lo) {
  int n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < lo) return std::nullopt;
  return n;
}

// A refused value; what() names the option.
struct Refused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The value of `option` as a whole number of at least `lo`.
inline int count(std::string_view option, std::string_view text, int lo) {
  if (const auto n = whole_number(text, lo)) return *n;
  const std::string want = lo == 1 ? "a positive whole number" : "a whole number of at least " + std::to_string(lo);
  throw Refused(std::string(option) + " must be " + want + ", not \"" + std::string(text) + "\"");
}

// The comma-separated items of `option`'s value, none of them empty, each
// one of `allowed` unless that is empty.
inline std::vector<std::string> items(std::string_view option, std::string_view text,
                                      const std::vector<std::string_view>& allowed = {}) {
  std::vector<std::string> out;
  for (std::size_t from = 0;;) {
    const std::size_t comma = std::min(text.find(',', from), text.size());
    const std::string_view item = text.substr(from, comma - from);
    if (item.empty())
      throw Refused(std::string(option) + " takes a comma-separated list without empty items, not \"" +
                    std::string(text) + "\"");
    if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), item) == allowed.end()) {
      std::string known;
      for (const auto a : allowed) known += (known.empty() ? "" : ", ") + std::string(a);
      throw Refused(std::string(option) + ": unknown value \"" + std::string(item) + "\" (one of " + known + ")");
    }
    out.emplace_back(item);
    if (comma == text.size()) return out;
    from = comma + 1;
  }
}

// The comma-separated whole numbers of `option`'s value, each at least `lo`.
inline std::vector<int> counts(std::string_view option, std::string_view text, int lo) {
  std::vector<int> out;
  for (const std::string& item : items(option, text)) out.push_back(count(option, item, lo));
  return out;
}

}  // namespace qvx::cli
