// The provider's options: defaults, then the QUORVEL_ environment, then the
// session's configuration entries "ep.<name>.<key>".
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include <onnxruntime_c_api.h>

#include "exec/backend.h"

namespace quorvel::ep::options {

// The option keys read from the session, in reading order.
inline constexpr std::array<std::string_view, 11> SESSION_KEYS = {
    "device", "threads", "partial", "dump", "accel", "weights", "attention", "sticky", "profile",
    "conv_transpose_cpu", "conv_transpose_matmul"};

// Options read only from the environment, each with its variable: a session
// entry for one is ignored with a warning.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 1> ENVIRONMENT_ONLY = {
    {{"gpu_min_weight_mb", "QUORVEL_GPU_MIN_WEIGHT_MB"}}};

// "ep.<name>.<key>" with the EP name in lower case, as ONNX Runtime writes
// the entries of a provider's options.
std::string session_key(std::string_view ep_name, std::string_view key);

// Never fails: an entry that cannot be read keeps the earlier value. Each
// entry under the provider's prefix that names no option read from the
// session is warned about, once per call.
exec::backend::Options from_session(std::string_view ep_name, const OrtSessionOptions* session);

}  // namespace quorvel::ep::options
