/*
 * Tests the backend layer: Options defaults and text form, how apply parses each key's value and
 * what it logs on bad input, how from_env reads QUORVEL_ variables, how choose_devices picks GPU
 * and accelerator slots through an injected init callback, the processor check, and real Backend
 * instances on this machine's CPU. Warnings are captured by an Events object constructed just
 * before the call under test and read afterwards. Environment tests use the Env fixture so
 * settings cannot pass between tests, and the resource-limit tests run their body through in_child
 * and expect it to return 0.
 */
#include "exec/backend.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <ggml-backend.h>

#include "error.h"
#include "logging.h"
#include "capture.h"
#include "child.h"
#include "ggml/cpu_variant.h"
#include "errors.h"

namespace {

using quorvel::testing::error_text;
using quorvel::testing::expect_error;
using quorvel::testing::in_child;
using namespace quorvel::exec::backend;
using quorvel::error::Error;
using quorvel::testing::Events;

// The names the Env fixture unsets; an option variable left out here would not be cleared between
// tests.
const char* const ALL_VARS[] = {"QUORVEL_DEVICE",  "QUORVEL_THREADS",  "QUORVEL_PARTIAL",
                                "QUORVEL_DUMP",    "QUORVEL_PROFILE",  "QUORVEL_CONV_TRANSPOSE_CPU",
                                "QUORVEL_CONV_TRANSPOSE_MATMUL",       "QUORVEL_GPU_MIN_WEIGHT_MB",
                                "QUORVEL_ATTENTION", "QUORVEL_ACCEL",  "QUORVEL_WEIGHTS",
                                "QUORVEL_STICKY"};

// Clears every QUORVEL_ option variable for the test and afterwards.
class Env : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  // Running before and after each test means a test that fails part-way still leaves nothing set
  // for the next one.
  static void clear() {
    for (const char* v : ALL_VARS) unsetenv(v);
  }
};

// ---- defaults ----

TEST(OptionsDefaults, TextAndThreadRule) {
  // Threads is set explicitly because its default depends on the processor count, which keeps the
  // expected text the same on every machine; 268435456 is 256 MiB.
  Options o;
  o.threads = 4;  // as on a machine with eight processors
  EXPECT_EQ(o.text(),
            "Options { attention: Auto, device: Auto, threads: 4, partial: false, dump: false, profile: false, "
            "conv_transpose_cpu: false, conv_transpose_matmul: true, gpu_min_weight_bytes: 268435456, accel: false, "
            "weights: F16, sticky: true }");
  // fmt formatting of Options gives exactly the text() string.
  EXPECT_EQ(fmt::format("{}", o), o.text());

  // The rule is half the processor count rounded down, at least 1 and at most 8, with 2 when the
  // count is unknown: 15 gives 7, 3 gives 1 and 64 is capped at 8.
  const std::vector<std::pair<std::optional<unsigned>, int>> threads = {
      {std::nullopt, 2}, {1u, 1}, {2u, 1}, {3u, 1}, {4u, 2}, {8u, 4}, {15u, 7}, {16u, 8}, {64u, 8}};
  // The processor count (0 for unknown) is printed to identify a failing row.
  for (const auto& [n, want] : threads) EXPECT_EQ(default_threads_for(n), want) << (n ? *n : 0);
  EXPECT_GE(default_threads(), 1);
  EXPECT_LE(default_threads(), 8);
  EXPECT_EQ(Options{}.threads, default_threads());
}

// With nothing set, from_env must match a default Options and log nothing.
TEST_F(Env, FromEnvWithNothingSetGivesDefaults) {
  Events ev;
  EXPECT_EQ(Options::from_env().text(), Options{}.text());
  EXPECT_TRUE(ev.records.empty());
}

// ---- apply ----

struct ApplyCase {
  std::string key;
  // std::nullopt means the key is present with no value, which apply must ignore silently.
  std::optional<std::string> value;
  std::function<std::string(const Options&)> read;  // the setting as text
  // The expected result of read after apply.
  std::string want;
  std::string warning;        // "" for none
  std::string warning_field;  // the field's value as logged
};

// Device and threshold are read together because choosing gpu also sets gpu_min_weight_bytes to 0,
// while cpu and auto leave it at 268435456.
std::string dev(const Options& o) { return std::string(to_string(o.device)) + "/" + std::to_string(o.gpu_min_weight_bytes); }
std::string thr(const Options& o) { return std::to_string(o.threads); }
std::string mb(const Options& o) { return std::to_string(o.gpu_min_weight_bytes); }
std::string att(const Options& o) { return std::string(to_string(o.attention)); }
std::string wts(const Options& o) { return std::string(to_string(o.weights)); }
std::string stk(const Options& o) { return o.sticky ? "true" : "false"; }

TEST(OptionsApply, Table) {
  // Values are trimmed, including the non-ASCII spaces in the device row, and names match without
  // case. An unknown enum name resets that setting to its default variant and warns with the
  // quoted value. A bad number keeps the previous value: "2147483648" is one past the largest int
  // and is refused, and "+16" MiB gives 16 × 1048576 = 16777216 bytes.
  const std::vector<ApplyCase> cases = {
      // device
      {"device", " GPU ", dev, "Gpu/0", "", ""},
      {"device", "vulkan", dev, "Gpu/0", "", ""},
      {"device", "metal", dev, "Gpu/0", "", ""},
      {"device", "cpu", dev, "Cpu/268435456", "", ""},
      {"device", "", dev, "Auto/268435456", "", ""},
      {"device", "AUTO", dev, "Auto/268435456", "", ""},
      {"device", "tpu", dev, "Auto/268435456", "unknown device option, using auto", "\"tpu\""},
      {"device", "\xC2\xA0gpu\xE3\x80\x80", dev, "Gpu/0", "", ""},  // U+00A0 and U+3000 are trimmed
      // threads
      {"threads", "6", thr, "6", "", ""},
      {"threads", "+6", thr, "6", "", ""},
      {"threads", " 6\t", thr, "6", "", ""},
      {"threads", "2147483647", thr, "2147483647", "", ""},
      {"threads", "0", thr, "3", "bad threads option", "0"},
      {"threads", "-2", thr, "3", "bad threads option", "-2"},
      {"threads", "4.0", thr, "3", "bad threads option", "4.0"},
      {"threads", "", thr, "3", "bad threads option", ""},
      {"threads", "+", thr, "3", "bad threads option", "+"},
      {"threads", "++6", thr, "3", "bad threads option", "++6"},
      {"threads", "2147483648", thr, "3", "bad threads option", "2147483648"},
      {"threads", "99999999999999999999999", thr, "3", "bad threads option", "99999999999999999999999"},
      // gpu_min_weight_mb
      {"gpu_min_weight_mb", "0", mb, "0", "", ""},
      {"gpu_min_weight_mb", "+16", mb, "16777216", "", ""},
      {"gpu_min_weight_mb", "64", mb, "67108864", "", ""},
      {"gpu_min_weight_mb", "-1", mb, "268435456", "bad gpu_min_weight_mb option", "-1"},
      {"gpu_min_weight_mb", "", mb, "268435456", "bad gpu_min_weight_mb option", ""},
      {"gpu_min_weight_mb", "1e3", mb, "268435456", "bad gpu_min_weight_mb option", "1e3"},
      // 2^44 - 1 MiB is the largest count whose byte count fits in 64 bits
      {"gpu_min_weight_mb", "17592186044415", mb, "18446744073708503040", "", ""},
      {"gpu_min_weight_mb", "17592186044416", mb, "268435456", "bad gpu_min_weight_mb option", "17592186044416"},
      {"gpu_min_weight_mb", "18446744073709551616", mb, "268435456", "bad gpu_min_weight_mb option",
       "18446744073709551616"},
      // attention
      {"attention", "FLASH-F32", att, "FlashF32", "", ""},
      {"attention", "flash32", att, "FlashF32", "", ""},
      {"attention", "1", att, "Flash", "", ""},
      {"attention", "flash-f16", att, "Flash", "", ""},
      {"attention", "off", att, "Matmul", "", ""},
      {"attention", "0", att, "Matmul", "", ""},
      {"attention", "", att, "Auto", "", ""},
      {"attention", "flash_f32", att, "Auto", "unknown attention option, using auto", "\"flash_f32\""},
      // weights
      {"weights", "Q8_0", wts, "Q8_0", "", ""},
      {"weights", "int8", wts, "Q8_0", "", ""},
      {"weights", "fp32", wts, "F32", "", ""},
      {"weights", "half", wts, "F16", "", ""},
      {"weights", "bf16", wts, "F16", "unknown weights option, using f16", "\"bf16\""},
      // booleans: 1/yes/true/on and 0/no/false/off in any case; anything
      // else warns and leaves the setting as it was
      {"sticky", "on", stk, "true", "", ""},
      {"sticky", " OFF ", stk, "false", "", ""},
      {"sticky", "0", stk, "false", "", ""},
      {"sticky", "No", stk, "false", "", ""},
      {"sticky", "false", stk, "false", "", ""},
      {"sticky", "TRUE", stk, "true", "", ""},
      {"sticky", " Yes ", stk, "true", "", ""},
      {"sticky", "1", stk, "true", "", ""},
      {"sticky", "", stk, "true", "bad boolean option", "\"\""},
      {"sticky", "enable", stk, "true", "bad boolean option", "\"enable\""},
      {"sticky", "2", stk, "true", "bad boolean option", "\"2\""},
      // keys are exact
      {"Threads", "5", thr, "3", "unknown option", "\"Threads\""},
      {"Threads", std::nullopt, thr, "3", "", ""},
      {"threads", std::nullopt, thr, "3", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + "=" + (c.value ? "'" + *c.value + "'" : "<absent>"));
    Options o;
    // Starting from 3 rather than the machine default makes a kept value visible, e.g. "0" leaves
    // 3 and logs using=3.
    o.threads = 3;
    // Constructed per row so only this row's apply is recorded.
    Events ev;
    // The optional view points into c.value, which outlives the call.
    o.apply(c.key, c.value ? std::optional<std::string_view>(*c.value) : std::nullopt);
    EXPECT_EQ(c.read(o), c.want);
    if (c.warning.empty()) {
      EXPECT_TRUE(ev.records.empty());
    } else {
      ASSERT_EQ(ev.records.size(), 1u);
      const auto& r = ev.records[0];
      EXPECT_EQ(r.level, quorvel::logging::Level::Warn);
      EXPECT_EQ(r.target, "quorvel::exec::backend");
      EXPECT_EQ(r.message, c.warning);
      ASSERT_FALSE(r.fields.empty());
      // The key first where the message does not name it.
      const bool names_key = c.warning == "unknown option" || c.warning == "bad boolean option";
      EXPECT_EQ(r.fields[0].name, names_key ? "key" : "value");
      // The value as logged; what is used instead, where the setting stays.
      const auto* value = r.field(c.warning == "unknown option" ? "key" : "value");
      ASSERT_NE(value, nullptr);
      EXPECT_EQ(value->value, c.warning_field);
      if (c.warning == "bad threads option") {
        ASSERT_EQ(r.fields.size(), 2u);
        EXPECT_EQ(r.field("using")->value, c.want);
      } else if (c.warning == "bad boolean option") {
        ASSERT_EQ(r.fields.size(), 3u);
        EXPECT_EQ(r.fields[0].value, "\"" + c.key + "\"");
        // The kept boolean is logged as on or off, not true or false.
        EXPECT_EQ(r.field("using")->value, c.want == "true" ? "on" : "off");
      } else {
        EXPECT_EQ(r.fields.size(), 1u);
      }
    }
  }
}

// Enum settings do not keep their value on bad input: after f32, matmul and cpu, nonsense resets
// each to F16, Auto and Auto.
TEST(OptionsApply, BadEnumValueResetsToDefaultVariant) {
  Options o;
  o.apply("weights", "f32");
  o.apply("attention", "matmul");
  o.apply("device", "cpu");
  o.apply("weights", "nonsense");
  o.apply("attention", "nonsense");
  o.apply("device", "nonsense");
  EXPECT_EQ(o.weights, WeightPrecision::F16);
  EXPECT_EQ(o.attention, Attention::Auto);
  EXPECT_EQ(o.device, Device::Auto);
}

// Each boolean key accepts yes, no, Off and ON in any case.
TEST(OptionsApply, EveryBooleanKey) {
  Options o;
  for (const char* k : {"partial", "dump", "profile", "conv_transpose_cpu", "accel"}) o.apply(k, "yes");
  o.apply("conv_transpose_matmul", "no");
  EXPECT_TRUE(o.partial && o.dump && o.profile && o.conv_transpose_cpu && o.accel);
  EXPECT_FALSE(o.conv_transpose_matmul);

  // on and off the other way round; a value that is neither names the key
  // and leaves each setting as it was.
  for (const char* k : {"partial", "dump", "profile", "conv_transpose_cpu", "accel"}) o.apply(k, "Off");
  o.apply("conv_transpose_matmul", "ON");
  EXPECT_FALSE(o.partial || o.dump || o.profile || o.conv_transpose_cpu || o.accel);
  EXPECT_TRUE(o.conv_transpose_matmul);
  // Constructed here so only the seven warnings for "enabled" are counted.
  Events ev;
  for (const char* k : {"partial", "dump", "profile", "conv_transpose_cpu", "conv_transpose_matmul", "accel", "sticky"})
    o.apply(k, "enabled");
  EXPECT_FALSE(o.partial || o.dump || o.profile || o.conv_transpose_cpu || o.accel);
  EXPECT_TRUE(o.conv_transpose_matmul && o.sticky);
  // There is one warning per key in call order, so index 4 is conv_transpose_matmul, which stays
  // on.
  ASSERT_EQ(ev.records.size(), 7u);
  EXPECT_EQ(ev.records[4].message, "bad boolean option");
  EXPECT_EQ(ev.records[4].field("key")->value, "\"conv_transpose_matmul\"");
  EXPECT_EQ(ev.records[4].field("using")->value, "on");
}

// ---- environment ----

TEST_F(Env, EnvironmentIsAppliedInOrderThenSessionEntriesOverride) {
  // from_env applies device before the threshold, so the reset to 0 that vulkan causes is then
  // replaced by 64 × 1048576 = 67108864 bytes, whatever order the variables were set in.
  setenv("QUORVEL_DEVICE", "vulkan", 1);
  setenv("QUORVEL_GPU_MIN_WEIGHT_MB", "64", 1);
  setenv("QUORVEL_THREADS", "+6", 1);
  setenv("QUORVEL_WEIGHTS", "f32", 1);
  setenv("QUORVEL_STICKY", "on", 1);
  setenv("QUORVEL_PROFILE", "1", 1);
  setenv("QUORVEL_CONV_TRANSPOSE_MATMUL", "Off", 1);
  setenv("QUORVEL_ATTENTION", "flash", 1);
  Events ev;
  Options o = Options::from_env();
  EXPECT_TRUE(ev.records.empty());
  EXPECT_FALSE(o.conv_transpose_matmul);
  EXPECT_EQ(o.device, Device::Gpu);
  EXPECT_EQ(o.gpu_min_weight_bytes, 67108864u);  // device first, then the threshold
  EXPECT_EQ(o.threads, 6);
  EXPECT_EQ(o.weights, WeightPrecision::F32);
  EXPECT_TRUE(o.sticky);
  EXPECT_TRUE(o.profile);
  EXPECT_EQ(o.attention, Attention::Flash);

  // A later apply wins over the environment: gpu sets the threshold back to 0.
  o.apply("device", "gpu");  // a session entry
  EXPECT_EQ(o.gpu_min_weight_bytes, 0u);
  // An unknown name resets the F32 taken from the environment to the default F16.
  o.apply("weights", "???");
  EXPECT_EQ(o.weights, WeightPrecision::F16);
}

// Only two warnings are expected: threads "0" falls back to default_threads() and the empty sticky
// keeps true, while the invalid UTF-8 device value is dropped without a record.
TEST_F(Env, BadEnvironmentValuesWarnOrAreIgnored) {
  setenv("QUORVEL_THREADS", "0", 1);
  setenv("QUORVEL_STICKY", "", 1);
  setenv("QUORVEL_DEVICE", "\xFFgpu", 1);  // not valid UTF-8: as if unset
  Events ev;
  const Options o = Options::from_env();
  EXPECT_EQ(o.threads, default_threads());
  EXPECT_TRUE(o.sticky);
  EXPECT_EQ(o.device, Device::Auto);
  ASSERT_EQ(ev.records.size(), 2u);
  EXPECT_EQ(ev.records[0].message, "bad threads option");
  EXPECT_EQ(ev.records[0].field("using")->value, std::to_string(default_threads()));
  EXPECT_EQ(ev.records[1].message, "bad boolean option");
  EXPECT_EQ(ev.records[1].field("key")->value, "\"sticky\"");
}

// ---- device choice ----

struct ChoiceCase {
  std::string what;
  Device device;
  bool accel;
  std::vector<std::uint32_t> types;  // 0 CPU, 1 GPU, 2 integrated GPU, 3 accelerator
  std::vector<bool> inits;           // whether each device initialises
  // Index of the slot chosen as the GPU, or none.
  std::optional<std::size_t> gpu;
  // Indices of the accelerator slots that initialised.
  std::vector<std::size_t> accels;
  // Slot indices in the order init was called.
  std::vector<std::size_t> tried;
  // Whether choose_devices must throw the gpu-required error.
  bool fails = false;
};

// Auto and Gpu try GPU and integrated-GPU slots in slot order and stop at the first that
// initialises, while Cpu tries none. With accel set, accelerator slots are tried afterwards and
// each that initialises is kept. For example, types {3,2,3,0} give: slot 1 initialises as the GPU,
// then accelerators 0 (fails) and 2 are tried, so gpu 1, accels {2}, tried {1,0,2}. Gpu with none
// initialised throws before any accelerator is tried.
TEST(DeviceChoice, Table) {
  const std::vector<ChoiceCase> cases = {
      {"cpu only", Device::Auto, false, {0}, {true}, std::nullopt, {}, {}},
      {"one gpu", Device::Auto, false, {0, 1}, {true, true}, 1, {}, {1}},
      {"integrated gpu", Device::Auto, false, {2, 0}, {true, true}, 0, {}, {0}},
      {"first gpu fails", Device::Auto, false, {1, 1, 0}, {false, true, true}, 1, {}, {0, 1}},
      {"two gpus, only the first used", Device::Auto, false, {1, 1, 0}, {true, true, true}, 0, {}, {0}},
      {"all gpus fail, auto goes on", Device::Auto, false, {1, 2, 0}, {false, false, true}, std::nullopt, {}, {0, 1}},
      {"cpu never tries a gpu", Device::Cpu, false, {1, 0}, {true, true}, std::nullopt, {}, {}},
      {"cpu with accel", Device::Cpu, true, {1, 3, 0}, {true, true, true}, std::nullopt, {1}, {1}},
      {"accel off ignores accelerators", Device::Auto, false, {3, 0}, {true, true}, std::nullopt, {}, {}},
      {"gpu then accelerators", Device::Auto, true, {3, 2, 3, 0}, {false, true, true, true}, 1, {2}, {1, 0, 2}},
      {"gpu required, present", Device::Gpu, false, {0, 1}, {true, true}, 1, {}, {1}},
      {"gpu required, none", Device::Gpu, false, {0}, {true}, std::nullopt, {}, {}, true},
      {"gpu required, fails", Device::Gpu, true, {1, 3}, {false, true}, std::nullopt, {}, {0}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Options o;
    o.device = c.device;
    o.accel = c.accel;
    std::vector<DeviceSlot> slots;
    // Each slot is built from its type alone.
    for (auto t : c.types) slots.push_back({t});
    std::vector<std::size_t> tried;
    // Records each index asked for and answers from inits; at() throws if choose_devices asks for
    // a slot beyond the table.
    const auto init = [&](std::size_t i) {
      tried.push_back(i);
      return static_cast<bool>(c.inits.at(i));
    };
    if (c.fails) {
      expect_error([&] { choose_devices(o, slots, init); }, Error::Kind::Ggml,
                   "ggml: device=gpu requested but no gpu backend is available");
    } else {
      const DeviceChoice got = choose_devices(o, slots, init);
      EXPECT_EQ(got.gpu, c.gpu);
      EXPECT_EQ(got.accels, c.accels);
    }
    // Also checked on failing rows, showing which slots were tried before the error.
    EXPECT_EQ(tried, c.tried);
  }
}

// Valid UTF-8 passes unchanged, each invalid byte becomes a three-byte replacement sequence, and
// null gives an empty string.
TEST(LossyUtf8, ReplacesInvalidSequences) {
  EXPECT_EQ(lossy_utf8("CPU"), "CPU");
  EXPECT_EQ(lossy_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(lossy_utf8("\xC3\xA9"), "\xC3\xA9");
  EXPECT_EQ(lossy_utf8(nullptr), "");
}

// ---- processor ----

namespace cv = quorvel::ggml::cpu_variant;

// os_state sets all three operating-system support flags together; no_xcr0 below clears only
// xcr0_avx.
cv::Features features(bool avx, bool f16c, bool os_state) {
  cv::Features f;
  f.avx = avx;
  f.f16c = f16c;
  f.xsave = os_state;
  f.osxsave = os_state;
  f.xcr0_avx = os_state;
  return f;
}

// AVX2, FMA and BMI2 are not needed. A processor missing AVX, F16C or OS-enabled AVX state is
// refused with a ggml error listing what is missing, comma separated, in that fixed order.
TEST(ProcessorCheck, RefusesAProcessorBelowTheBaselineBuild) {
  const std::string prefix = "ggml: this processor cannot run ggml's CPU backend, which needs AVX and F16C (missing: ";
  struct Case {
    const char* what;
    cv::Features f;
    std::string missing;  // "" when accepted
  };
  cv::Features full = features(true, true, true);
  full.avx2 = full.fma = full.bmi2 = true;
  cv::Features no_xcr0 = features(true, true, true);
  no_xcr0.xcr0_avx = false;
  const std::vector<Case> cases = {
      {"AVX2 processor", full, ""},
      {"baseline processor", features(true, true, true), ""},
      {"no F16C", features(true, false, true), "F16C"},
      {"neither AVX nor F16C", features(false, false, true), "AVX, F16C"},
      {"AVX state not enabled by the OS", no_xcr0, "AVX register state enabled by the operating system"},
      {"nothing", features(false, false, false), "AVX, F16C, AVX register state enabled by the operating system"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // error_text gives NOT_THROWN when the processor is accepted.
    EXPECT_EQ(error_text([&] { check_processor(c.f); }),
              c.missing.empty() ? std::string(quorvel::testing::NOT_THROWN) : prefix + c.missing + ")");
  }
  // This machine runs the tests, so it runs the baseline build.
  EXPECT_NO_THROW(check_processor(cv::detect()));
}

// ---- the backend on this machine's CPU ----

TEST(Backend, CpuBackendIsLastAndPrimaryWithoutGpu) {
  Options o;
  o.device = Device::Cpu;
  o.threads = 2;
  Events ev;
  // With device Cpu the backend list holds one entry, the CPU backend.
  std::shared_ptr<Backend> b = Backend::make(o);
  ASSERT_EQ(b->backends.size(), 1u);
  // The CPU backend is the last entry, and without a GPU it is also the primary, named by ggml.
  EXPECT_EQ(b->cpu(), b->backends.back().get());
  EXPECT_EQ(b->primary_backend, b->cpu());
  EXPECT_EQ(b->primary, ggml_backend_name(b->cpu()));
  EXPECT_FALSE(b->has_gpu);
  EXPECT_NE(b->sched, nullptr);
  EXPECT_EQ(b->options.threads, 2);
  EXPECT_EQ(ggml_backend_dev_type(ggml_backend_get_device(b->cpu())), GGML_BACKEND_DEVICE_TYPE_CPU);

  // At least one, since ggml may list devices besides the CPU.
  EXPECT_GE(ev.count("ggml device"), 1u);
  EXPECT_EQ(ev.count("backend ready"), 1u);
  EXPECT_EQ(ev.field("cpu backend threads set", "threads"), "2");
  // Dropping the only reference destroys the backend, which logs its release exactly once.
  b.reset();
  EXPECT_EQ(ev.count("backend released"), 1u);
}

// Two backends made from the same options get their own CPU backend and scheduler but report the
// same primary name.
TEST(Backend, SecondBackendIsIndependent) {
  Options o;
  o.device = Device::Auto;
  auto a = Backend::make(o);
  auto b = Backend::make(o);
  EXPECT_NE(a->cpu(), b->cpu());
  EXPECT_NE(a->sched, b->sched);
  EXPECT_EQ(a->primary, b->primary);
}

using quorvel::testing::address_space;

constexpr std::uint64_t MiB = 1024 * 1024;

// A backend takes the address space its scheduler needs for small graphs
// (it grows with the graphs), not that of the largest graph up front.
TEST(Backend, EachBackendReservesLittleAddressSpace) {
  // The body runs through in_child, which must return 0.
  EXPECT_EQ(in_child([] {
              Options o;
              o.device = Device::Cpu;
              o.threads = 1;
              const auto first = Backend::make(o);  // ggml's registry is loaded now
              // Measured after the first backend so that loading ggml's registry is not counted.
              const std::uint64_t before = address_space();
              std::vector<std::shared_ptr<Backend>> more;
              for (int i = 0; i < 4; ++i) more.push_back(Backend::make(o));
              // Average growth over four backends, bounded at 160 MiB each.
              const std::uint64_t each = (address_space() - before) / 4;
              std::printf("address space per backend: %.1f MiB\n", static_cast<double>(each) / MiB);
              EXPECT_LT(each, 160 * MiB);
            }),
            0);
}

// The workers a backend starts are tried first: where they cannot start, the
// backend is refused with an error (OpenMP would stop the process).
TEST(Backend, WorkersThatCannotStartRefuseTheBackend) {
  EXPECT_EQ(in_child([] {
              Options o;
              o.device = Device::Cpu;
              o.threads = 2;
              Backend::make(o);  // ggml's registry is loaded now
              pthread_attr_t a;
              ASSERT_EQ(pthread_getattr_default_np(&a), 0);
              // Every new thread now asks for a 1 GiB stack by default.
              ASSERT_EQ(pthread_attr_setstacksize(&a, std::size_t{1} << 30), 0);
              ASSERT_EQ(pthread_setattr_default_np(&a), 0);
              pthread_attr_destroy(&a);
              rlimit r{};
              ASSERT_EQ(getrlimit(RLIMIT_AS, &r), 0);
              // The address-space limit is set 512 MiB above current use, so a 1 GiB stack cannot
              // be mapped and starting a thread fails.
              r.rlim_cur = static_cast<rlim_t>(address_space() + 512 * MiB);
              ASSERT_EQ(setrlimit(RLIMIT_AS, &r), 0);
              // Another thread count than the first backend's: its workers must start.
              o.threads = 1;
              // make must report this as an internal error naming the thread count, not end the
              // process.
              const std::string text = error_text([&] { Backend::make(o); });
              EXPECT_EQ(text.rfind("internal: could not start 1 compute thread: ", 0), 0u) << text;
            }),
            0);
}

TEST(Backend, GpuRequiredFailsWhenNoneInitialises) {
  // Only meaningful on machines without a usable GPU, as the test machines are.
  bool any_gpu = false;
  // Backends are loaded first so the device count covers every registered device.
  load_backends_once();
  for (std::size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    const auto t = ggml_backend_dev_type(ggml_backend_dev_get(i));
    any_gpu = any_gpu || t == GGML_BACKEND_DEVICE_TYPE_GPU || t == GGML_BACKEND_DEVICE_TYPE_IGPU;
  }
  // With a GPU or integrated GPU present, make would succeed, so the test is skipped.
  if (any_gpu) GTEST_SKIP() << "a GPU device is present";
  Options o;
  o.device = Device::Gpu;
  // Without a usable GPU, device=gpu must fail with a ggml error instead of falling back to the
  // CPU.
  expect_error([&] { Backend::make(o); }, Error::Kind::Ggml,
               "ggml: device=gpu requested but no gpu backend is available");
}

}  // namespace

