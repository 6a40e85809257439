/*
 * Picks which CPU build of ggml to register. detect reads CPUID and XCR0 into Features, choose
 * combines them with QUORVEL_CPU_VARIANT, and the exported ggml_backend_cpu_reg logs the outcome
 * and returns the chosen build's registration. choose is a pure function, so it can be tested with
 * made-up features.
 */
#include "ggml/cpu_variant.h"

#include <cpuid.h>

#include <cstdint>
#include <cstdlib>

#include "logging.h"

namespace quorvel::ggml::cpu_variant {

namespace {

constexpr const char* kTarget = "quorvel::ggml::cpu_variant";

std::uint64_t read_xcr0() noexcept {
  std::uint32_t eax = 0, edx = 0;
  // xgetbv with ECX 0 returns XCR0 split across EDX (high half) and EAX (low half).
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return (static_cast<std::uint64_t>(edx) << 32) | eax;
}

}  // namespace

Features detect() noexcept {
  Features f;
  unsigned a = 0, b = 0, c = 0, d = 0;
  // If leaf 1 is unavailable, every flag it sets stays false.
  if (__get_cpuid(1, &a, &b, &c, &d)) {
    f.fma = (c >> 12) & 1;
    f.xsave = (c >> 26) & 1;
    f.osxsave = (c >> 27) & 1;
    f.avx = (c >> 28) & 1;
    f.f16c = (c >> 29) & 1;
  }
  // Leaf 7, subleaf 0, reports AVX2 and BMI2 in EBX.
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
    f.avx2 = (b >> 5) & 1;
    f.bmi2 = (b >> 8) & 1;
  }
  // xgetbv is only valid once the OS has enabled it (OSXSAVE).
  if (f.xsave && f.osxsave) f.xcr0_avx = (read_xcr0() & 0x6) == 0x6;
  return f;
}

namespace {
// AVX code runs only if the processor supports XSAVE and the OS both enabled it and saves AVX
// state.
bool avx_state(const Features& f) noexcept { return f.xsave && f.osxsave && f.xcr0_avx; }
}  // namespace

bool can_run_hsw(const Features& f) noexcept {
  return avx_state(f) && f.avx2 && f.fma && f.bmi2;
}

bool can_run_baseline(const Features& f) noexcept {
  return avx_state(f) && f.avx && f.f16c;
}

Choice choose(std::optional<std::string_view> env, const Features& f) noexcept {
  if (env) {
    if (*env == "x64" || *env == "baseline") return {Build::X64, false};
    if (*env == "hsw" || *env == "avx2") {
      if (can_run_hsw(f)) return {Build::Hsw, false};
      // A forced AVX2 request on a processor without it gets the baseline, with refused_forced
      // set.
      return {Build::X64, true};
    }
  }
  // An unmatched value such as "sse" reaches this line with unknown_value true; an unset variable
  // reaches it with false.
  return {can_run_hsw(f) ? Build::Hsw : Build::X64, false, env.has_value()};
}

std::string_view build_name(Build b) noexcept { return b == Build::Hsw ? "hsw" : "x64"; }

}  // namespace quorvel::ggml::cpu_variant

// Exported with default visibility so that ggml's registry obtains its CPU backend through this
// function.
extern "C" __attribute__((visibility("default"))) ggml_backend_reg* ggml_backend_cpu_reg(void) {
  using namespace quorvel::ggml::cpu_variant;
  const char* env = std::getenv("QUORVEL_CPU_VARIANT");
  Features f = detect();
  Choice c = choose(env ? std::optional<std::string_view>(env) : std::nullopt, f);
  if (c.unknown_value) {
    QV_WARN(kTarget, "unknown QUORVEL_CPU_VARIANT value, the processor decides",
            {"value", fmt::format("{:?}", std::string_view(env))}, {"using", build_name(c.build)});
  }
  if (c.refused_forced) {
    QV_WARN(kTarget, "QUORVEL_CPU_VARIANT asks for the AVX2 build, which this processor cannot run; using the baseline",
            {"requested", env});
  }
  // This only logs; a registration is still returned.
  if (!can_run_baseline(f)) {
    QV_ERROR(kTarget, "this processor lacks AVX or F16C, which both CPU builds of ggml need");
  }
  QV_DEBUG(kTarget, "cpu build chosen", {"build", build_name(c.build)});
  return c.build == Build::Hsw ? ggml_backend_cpu_reg_hsw() : ggml_backend_cpu_reg_x64();
}
