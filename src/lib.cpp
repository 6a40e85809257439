// The library's exported entry points for ONNX Runtime.
#include <new>
#include <string>

#include <onnxruntime_c_api.h>

#include "ep/factory.h"
#include "error.h"
#include "exec/lock.h"
#include "logging.h"
#include "ort/api.h"
#include "version.h"

#define QUORVEL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
constexpr const char* kTarget = "quorvel";

// One destructor of a static object, as registered.
struct AtExit {
  void (*fn)(void*);
  void* arg;
};

void at_exit(void* p) {
  const auto* e = static_cast<const AtExit*>(p);
  quorvel::exec::lock::run_at_exit(e->fn, e->arg);
}
}  // namespace

// The library is linked with --wrap=__cxa_atexit: every destructor of a
// static object in it (its own and ggml's) is registered through here and
// runs through exec::lock::run_at_exit at exit.
extern "C" int __real___cxa_atexit(void (*fn)(void*), void* arg, void* dso);
extern "C" int __wrap___cxa_atexit(void (*fn)(void*), void* arg, void* dso) {
  auto* e = new (std::nothrow) AtExit{fn, arg};  // never freed: read at exit
  if (e == nullptr) return __real___cxa_atexit(fn, arg, dso);
  return __real___cxa_atexit(&at_exit, e, dso);
}

QUORVEL_EXPORT OrtStatus* CreateEpFactories(const char* registered_name, const OrtApiBase* ort_api_base,
                                            const OrtLogger* default_logger, OrtEpFactory** factories,
                                            size_t max_factories, size_t* num_factories) {
  using namespace quorvel;
  try {
    logging::init();
    std::string name = registered_name != nullptr ? ort::api::cstr(registered_name) : std::string("ggml");
    QV_INFO(kTarget, "CreateEpFactories", {"registration_name", name}, {"version", quorvel::VERSION},
            {"ort_api_version", ort::api::VERSION});
    try {
      ort::api::init(ort_api_base);
    } catch (const error::Error& e) {
      QV_ERROR(kTarget, "onnxruntime API table unavailable", {"err", e.text()});
      if (num_factories != nullptr) *num_factories = 0;
      return nullptr;
    }
    if (max_factories == 0 || factories == nullptr) return ort::api::status(2, "need room for at least one factory");
    factories[0] = ep::factory::Factory::create(std::move(name), default_logger);
    if (num_factories != nullptr) *num_factories = 1;
    return nullptr;
  } catch (const std::exception& e) {
    if (num_factories != nullptr) *num_factories = 0;
    return ort::api::to_status(error::Error::internal(std::string("CreateEpFactories panicked: ") + e.what()));
  } catch (...) {
    if (num_factories != nullptr) *num_factories = 0;
    return ort::api::to_status(error::Error::internal("CreateEpFactories panicked: panic"));
  }
}

QUORVEL_EXPORT OrtStatus* ReleaseEpFactory(OrtEpFactory* factory) {
  using namespace quorvel;
  try {
    QV_INFO(kTarget, "ReleaseEpFactory");
  } catch (...) {
  }
  ep::factory::Factory::release(factory);
  return nullptr;
}
