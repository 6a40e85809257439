// The library's exported entry points for ONNX Runtime.
#include <string>

#include <onnxruntime_c_api.h>

#include "ep/factory.h"
#include "error.h"
#include "logging.h"
#include "ort/api.h"
#include "version.h"

#define QUORVEL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
constexpr const char* kTarget = "quorvel";
}  // namespace

// The library is linked with --wrap=__cxa_atexit: the destructors of its
// static objects (its own and ggml's) are never registered, so exit()
// destroys none of them. The library is never unloaded (-z nodelete), and
// its static objects stay whole until the process ends: calls still under
// way on other threads while exit() runs, and sessions a host releases from
// its own exit handlers, find them as they were, and exit() waits for none
// of them. The system takes their memory, files and devices back when the
// process ends.
extern "C" int __wrap___cxa_atexit(void (*)(void*), void*, void*) { return 0; }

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
