// Chooses which of the two CPU builds of ggml serves the process: the AVX2
// build ("hsw": AVX2, FMA, F16C, BMI2) or the baseline ("x64": AVX, F16C).
// ggml's registry obtains its CPU backend through the exported C function
// ggml_backend_cpu_reg, which asks `choose`.
#pragma once

#include <optional>
#include <string_view>

extern "C" {
struct ggml_backend_reg;
// The two builds' registrations (renamed at build time).
ggml_backend_reg* ggml_backend_cpu_reg_hsw(void);
ggml_backend_reg* ggml_backend_cpu_reg_x64(void);
}

namespace quorvel::ggml::cpu_variant {

enum class Build { Hsw, X64 };

// Processor features as CPUID and XCR0 report them.
struct Features {
  bool avx = false;
  bool avx2 = false;
  bool fma = false;
  bool f16c = false;
  bool bmi2 = false;
  bool xsave = false;
  bool osxsave = false;
  bool xcr0_avx = false;  // XCR0 bits 1 and 2: the OS saves SSE and AVX state
};

Features detect() noexcept;

// True when the processor has everything the AVX2 build executes.
bool can_run_hsw(const Features& f) noexcept;
// True when the processor has everything the baseline build executes.
bool can_run_baseline(const Features& f) noexcept;

struct Choice {
  Build build;
  // A forced AVX2 build this processor cannot execute was refused.
  bool refused_forced = false;
  // The value names no build (the processor decided).
  bool unknown_value = false;
};

// Pure choice from the QUORVEL_CPU_VARIANT value (compared exactly) and the
// features: "x64"/"baseline" and "hsw"/"avx2" force a build; any other value
// is unknown and, like an unset variable, lets the processor decide.
Choice choose(std::optional<std::string_view> env, const Features& f) noexcept;

std::string_view build_name(Build b) noexcept;

}  // namespace quorvel::ggml::cpu_variant
