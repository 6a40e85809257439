// Linked into the programs of a QUORVEL_SANITIZE build that link ONNX
// Runtime, with -Wl,--wrap=OrtGetApiBase (CMakeLists.txt). ONNX Runtime
// 1.29 leaks a small allocation each time an environment is made (14 bytes
// at libonnxruntime.so.1+0x1415fc7, under OrtApi::CreateEnv); its frames
// carry no frame pointers, so LeakSanitizer's stack of it holds that one
// frame and no suppression can tell it from a leak of the library's own
// made under a call from ONNX Runtime. The program's API table is a copy of
// ONNX Runtime's in which the calls that make an environment run with leak
// detection off on their thread; nothing else changes. The library gets
// ONNX Runtime's own table (CreateEpFactories), so its allocations are
// checked as before.
#include <dlfcn.h>
#include <sanitizer/lsan_interface.h>

#include <cstdint>

#include <onnxruntime_c_api.h>

extern "C" const OrtApiBase* __real_OrtGetApiBase();

namespace {

const OrtApi* real_api(uint32_t version) { return __real_OrtGetApiBase()->GetApi(version); }

struct LeaksIgnored {
  LeaksIgnored() { __lsan_disable(); }
  ~LeaksIgnored() { __lsan_enable(); }
};

OrtStatus* ORT_API_CALL create_env(OrtLoggingLevel level, const char* id, OrtEnv** out) noexcept {
  LeaksIgnored ignored;
  return real_api(ORT_API_VERSION)->CreateEnv(level, id, out);
}
OrtStatus* ORT_API_CALL create_env_with_custom_logger(OrtLoggingFunction f, void* param, OrtLoggingLevel level,
                                                      const char* id, OrtEnv** out) noexcept {
  LeaksIgnored ignored;
  return real_api(ORT_API_VERSION)->CreateEnvWithCustomLogger(f, param, level, id, out);
}
OrtStatus* ORT_API_CALL create_env_with_global_thread_pools(OrtLoggingLevel level, const char* id,
                                                            const OrtThreadingOptions* options, OrtEnv** out) noexcept {
  LeaksIgnored ignored;
  return real_api(ORT_API_VERSION)->CreateEnvWithGlobalThreadPools(level, id, options, out);
}
OrtStatus* ORT_API_CALL create_env_with_custom_logger_and_global_thread_pools(OrtLoggingFunction f, void* param,
                                                                             OrtLoggingLevel level, const char* id,
                                                                             const OrtThreadingOptions* options,
                                                                             OrtEnv** out) noexcept {
  LeaksIgnored ignored;
  return real_api(ORT_API_VERSION)->CreateEnvWithCustomLoggerAndGlobalThreadPools(f, param, level, id, options, out);
}
OrtStatus* ORT_API_CALL create_env_with_options(const OrtEnvCreationOptions* options, OrtEnv** out) noexcept {
  LeaksIgnored ignored;
  return real_api(ORT_API_VERSION)->CreateEnvWithOptions(options, out);
}

const OrtApi* ORT_API_CALL get_api(uint32_t version) noexcept {
  const OrtApi* real = real_api(version);
  if (real == nullptr || version != ORT_API_VERSION) return real;
  static const OrtApi copy = [real] {
    OrtApi api = *real;
    api.CreateEnv = create_env;
    api.CreateEnvWithCustomLogger = create_env_with_custom_logger;
    api.CreateEnvWithGlobalThreadPools = create_env_with_global_thread_pools;
    api.CreateEnvWithCustomLoggerAndGlobalThreadPools = create_env_with_custom_logger_and_global_thread_pools;
    api.CreateEnvWithOptions = create_env_with_options;
    return api;
  }();
  return &copy;
}

const char* ORT_API_CALL version_string() noexcept { return __real_OrtGetApiBase()->GetVersionString(); }

}  // namespace

extern "C" const OrtApiBase* __wrap_OrtGetApiBase() {
  static const OrtApiBase base = {get_api, version_string};
  return &base;
}

// ONNX Runtime 1.29 also leaks objects of 152 bytes that it makes with
// operator new at one place (its call returns to
// libonnxruntime.so.1+0x1375cdd) on the threads of its own pools, now and
// then in any process that makes sessions with them (every run of
// gpu_shader_cache once the leak check sees through dynamic TLS). Their
// stacks hold that one frame. Only objects made right there, by ONNX
// Runtime's own code, are left out of the leak check: the library's
// allocations have the library's frame as their caller.
extern "C" bool quorvel_sanitize_ort_leak_site(void* caller) {
  static const std::uintptr_t site = [] {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&__real_OrtGetApiBase), &info) == 0 || info.dli_fbase == nullptr)
      return std::uintptr_t{0};
    return reinterpret_cast<std::uintptr_t>(info.dli_fbase) + 0x1375cdd;
  }();
  return site != 0 && reinterpret_cast<std::uintptr_t>(caller) == site;
}
