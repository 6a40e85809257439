// The library's exported entry points for ONNX Runtime.
#include <onnxruntime_c_api.h>

#include "logging.h"

#define QUORVEL_EXPORT extern "C" __attribute__((visibility("default")))

QUORVEL_EXPORT OrtStatus* CreateEpFactories(const char* /*registered_name*/, const OrtApiBase* /*ort_api_base*/,
                                            const OrtLogger* /*default_logger*/, OrtEpFactory** /*factories*/,
                                            size_t /*max_factories*/, size_t* num_factories) {
  quorvel::logging::init();
  if (num_factories) *num_factories = 0;
  return nullptr;
}

QUORVEL_EXPORT OrtStatus* ReleaseEpFactory(OrtEpFactory* /*factory*/) { return nullptr; }
