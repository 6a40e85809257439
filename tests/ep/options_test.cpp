/*
 * Tests how provider options are read: the session-key format, session entries overriding
 * environment variables, warnings about entries the provider does not read, and the fallbacks when
 * the session options or API functions are absent. The fixture sets QUORVEL_THREADS to 2, so a
 * test can tell an environment value from a session one, and unsets it afterwards. Log records are
 * collected with ScopedCapture to see which entries were read and which were warned about.
 */
#include "ep/options.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "logging.h"
#include "ort/fake_ort.h"

namespace {

namespace options = quorvel::ep::options;

class Options : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::capture();
    ::setenv("QUORVEL_THREADS", "2", 1);
  }
  void TearDown() override {
    ::unsetenv("QUORVEL_THREADS");
    fake::install();
  }
};

TEST_F(Options, KeysUseTheNameInLowerCase) {
  // The provider name is lowercased and placed between "ep." and the option name, whatever the
  // casing of the name passed in.
  EXPECT_EQ(options::session_key("ggml", "device"), "ep.ggml.device");
  EXPECT_EQ(options::session_key("GGML", "threads"), "ep.ggml.threads");
  EXPECT_EQ(options::session_key("Quorvel_X1", "partial"), "ep.quorvel_x1.partial");
}

TEST_F(Options, SessionEntriesOverrideTheEnvironment) {
  OrtSessionOptions session;
  session.entries["ep.ggml.threads"] = "4";
  // The value is 1 followed by two NUL bytes. It still turns partial on and is logged as plain 1,
  // so the value ends at the first NUL.
  session.entries["ep.ggml.partial"] = std::string("1\0\0", 3);
  // An entry under another provider's prefix is not read, so dump keeps its default of false and
  // no record mentions it.
  session.entries["ep.other.dump"] = "1";
  std::vector<quorvel::logging::Record> records;
  quorvel::logging::ScopedCapture capture([&](const quorvel::logging::Record& r) { records.push_back(r); });
  // GGML is lowercased, so the ep.ggml entries apply, and threads 4 overrides the environment's 2.
  const auto opts = options::from_session("GGML", &session);
  EXPECT_EQ(opts.threads, 4);
  EXPECT_TRUE(opts.partial);
  EXPECT_FALSE(opts.dump);
  std::vector<std::string> keys;
  for (const auto& r : records)
    if (r.message == "session option") keys.push_back(r.field("key")->value + "=" + r.field("value")->value);
  // Each entry that is read is logged once as "session option", and the summary "provider options"
  // record comes last.
  EXPECT_EQ(keys, (std::vector<std::string>{"ep.ggml.threads=4", "ep.ggml.partial=1"}));
  EXPECT_EQ(records.back().message, "provider options");
}

// Entries under the provider's prefix that it does not read are each
// warned about once: a misspelt key with the keys that exist, a key read
// only from the environment with its variable. Read keys, other providers'
// entries and ONNX Runtime's own are not.
TEST_F(Options, UnreadEntriesAreWarnedAbout) {
  OrtSessionOptions session;
  // A misspelt key is reported together with the list of known options.
  session.entries["ep.ggml.threds"] = "4";
  // This option exists but is read only from its environment variable, so the warning names the
  // variable instead.
  session.entries["ep.ggml.gpu_min_weight_mb"] = "0";
  // Option names are matched with their exact case, so Threads counts as unknown even though
  // threads exists.
  session.entries["ep.ggml.Threads"] = "5";
  session.entries["ep.ggml.threads"] = "3";
  session.entries["ep.other.threds"] = "1";
  // The prefix must match up to its dot, so ep.ggmlx belongs to another provider and is not warned
  // about.
  session.entries["ep.ggmlx.threds"] = "1";
  session.entries["session.intra_op.allow_spinning"] = "0";
  const auto warnings = [&] {
    std::vector<std::string> out;
    quorvel::logging::ScopedCapture capture([&](const quorvel::logging::Record& r) {
      if (r.level != quorvel::logging::Level::Warn) return;
      std::string line = r.target + ": " + r.message;
      for (const auto& f : r.fields) line += " " + f.name + "=" + f.value;
      out.push_back(line);
    });
    // The correctly spelt threads entry still applies, with 3.
    EXPECT_EQ(options::from_session("GGML", &session).threads, 3);
    return out;
  };
  const std::string known =
      "device, threads, partial, dump, accel, weights, attention, sticky, profile, conv_transpose_cpu, "
      "conv_transpose_matmul";
  // The warnings come out in byte order of the keys, so the uppercase Threads comes first.
  EXPECT_EQ(warnings(), (std::vector<std::string>{
                            "quorvel::ep::options: unknown provider option, ignored key=ep.ggml.Threads known=" + known,
                            "quorvel::ep::options: provider option read only from the environment, ignored "
                            "key=ep.ggml.gpu_min_weight_mb variable=QUORVEL_GPU_MIN_WEIGHT_MB",
                            "quorvel::ep::options: unknown provider option, ignored key=ep.ggml.threds known=" + known,
                        }));
  // An ONNX Runtime that cannot list the entries: the options as before.
  fake::table.GetSessionOptionsConfigEntries = nullptr;
  // threads is still read as 3 through the per-key lookup. Only the unread-entry warnings
  // disappear.
  EXPECT_TRUE(warnings().empty());
}

TEST_F(Options, WithoutSessionOptionsOnlyTheEnvironmentApplies) {
  std::vector<quorvel::logging::Record> records;
  quorvel::logging::ScopedCapture capture([&](const quorvel::logging::Record& r) { records.push_back(r); });
  // With no session options the environment's 2 applies, and no "provider options" summary is
  // logged.
  EXPECT_EQ(options::from_session("ggml", nullptr).threads, 2);
  for (const auto& r : records) EXPECT_NE(r.message, "provider options");
}

TEST_F(Options, UnreadableEntriesKeepTheEarlierValue) {
  OrtSessionOptions session;
  session.entries["ep.ggml.threads"] = "4";
  // The fake reports a 2-byte size when asked for the length, then fails the real read, so the
  // threads entry cannot be read and the environment's 2 remains.
  fake::table.GetSessionConfigEntry = [](const OrtSessionOptions*, const char*, char* buf, size_t* size) noexcept
      -> OrtStatus* {
    if (buf == nullptr) {
      *size = 2;
      return nullptr;
    }
    return fake::fail(1, "read failed");
  };
  EXPECT_EQ(options::from_session("ggml", &session).threads, 2);
  // Without HasSessionConfigEntry no session entry is looked up at all, so the environment value
  // applies again.
  fake::table.HasSessionConfigEntry = nullptr;
  EXPECT_EQ(options::from_session("ggml", &session).threads, 2);
}

}  // namespace
