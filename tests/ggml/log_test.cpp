/*
 * Checks that glog::forward, which receives ggml's log calls, turns them into captured records
 * under the target "quorvel::ggml::log", one per text line with the newline removed. Each case
 * passes a list of (level, text) calls through forwarded and compares the levels and messages that
 * come out. The cases cover the level mapping, DEBUG and INFO lines whose level changes because of
 * their text, ERROR lines that keep their level, and GGML_LOG_LEVEL_CONT pieces and embedded
 * newlines that join or split lines.
 */
#include "ggml/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture.h"

namespace {

using quorvel::logging::Level;
namespace glog = quorvel::ggml::log;

// One captured record reduced to its level and message. The defaulted == lets whole expected lines
// be compared at once.
struct Line {
  Level level;
  std::string message;
  bool operator==(const Line&) const = default;
};

// The Events capture is created before any call so it sees every record. Each call goes to
// glog::forward with a null user pointer. The final DEBUG "\n" ends any line that is still open.
// When no line is open it adds nothing, which is why the "levels" case expects exactly four lines.
std::vector<Line> forwarded(const std::vector<std::pair<ggml_log_level, const char*>>& calls) {
  quorvel::testing::Events ev;
  for (const auto& [level, text] : calls) glog::forward(level, text, nullptr);
  glog::forward(GGML_LOG_LEVEL_DEBUG, "\n", nullptr);  // ends a line left open
  std::vector<Line> out;
  for (const auto& r : ev.records) {
    // Every forwarded record must carry this target, whatever its level.
    EXPECT_EQ(r.target, "quorvel::ggml::log");
    out.push_back({r.level, r.message});
  }
  return out;
}

TEST(GgmlLog, LinesKeepTheirLevelAndContinuationsJoinTheirLine) {
  struct Case {
    std::string label;
    std::vector<std::pair<ggml_log_level, const char*>> calls;
    std::vector<Line> want;
  };
  // In the last case "unfinished" never gets a newline. The next non-continuation call still
  // closes it as its own line at its own Info level, before "next" is logged at Debug.
  const std::vector<Case> cases = {
      {"levels",
       {{GGML_LOG_LEVEL_DEBUG, "ggml_vulkan: Found 1 Vulkan devices:\n"},
        {GGML_LOG_LEVEL_INFO, "loaded\n"},
        {GGML_LOG_LEVEL_WARN, "slow\n"},
        {GGML_LOG_LEVEL_ERROR, "failed\n"}},
       {{Level::Debug, "ggml_vulkan: Found 1 Vulkan devices:"},
        {Level::Info, "loaded"},
        {Level::Warn, "slow"},
        {Level::Error, "failed"}}},
      {"a warning by its text, the empty device list with the list",
       {{GGML_LOG_LEVEL_DEBUG, "ggml_vulkan: Warning: Device type is CPU. This is probably not the device you want.\n"},
        {GGML_LOG_LEVEL_INFO, "ggml_vulkan: No devices found.\n"}},
       {{Level::Warn, "ggml_vulkan: Warning: Device type is CPU. This is probably not the device you want."},
        {Level::Debug, "ggml_vulkan: No devices found."}}},
      {"a line logged as an error keeps its level whatever its text says",
       {{GGML_LOG_LEVEL_ERROR, "ggml_vulkan: Warning: out of device memory\n"},
        {GGML_LOG_LEVEL_ERROR, "WARNING: allocation failed\n"}},
       {{Level::Error, "ggml_vulkan: Warning: out of device memory"}, {Level::Error, "WARNING: allocation failed"}}},
      {"continuations and several lines in one message",
       {{GGML_LOG_LEVEL_ERROR, "device lost:\n"},
        {GGML_LOG_LEVEL_CONT, "  node 1"},
        {GGML_LOG_LEVEL_CONT, " (MUL_MAT)\n  total: 2 ops\n"},
        {GGML_LOG_LEVEL_INFO, "unfinished"},
        {GGML_LOG_LEVEL_DEBUG, "next\n"}},
       {{Level::Error, "device lost:"},
        {Level::Error, "  node 1 (MUL_MAT)"},
        {Level::Error, "  total: 2 ops"},
        {Level::Info, "unfinished"},
        {Level::Debug, "next"}}},
  };
  for (const Case& c : cases) {
    const std::vector<Line> got = forwarded(c.calls);
    // Asserting the count first keeps the loop below from indexing past the shorter of the two
    // vectors.
    ASSERT_EQ(got.size(), c.want.size()) << c.label;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].level, c.want[i].level) << c.label << ": " << got[i].message;
      EXPECT_EQ(got[i].message, c.want[i].message) << c.label;
    }
  }
}

}  // namespace
