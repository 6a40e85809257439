// The provider's options: defaults, then the QUORVEL_ environment, then the
// session's configuration entries "ep.<name>.<key>".
#pragma once

#include <array>
#include <string>
#include <string_view>

#include <onnxruntime_c_api.h>

#include "exec/backend.h"

namespace quorvel::ep::options {

// The option keys read from the session, in reading order.
inline constexpr std::array<std::string_view, 11> SESSION_KEYS = {
    "device", "threads", "partial", "dump", "accel", "weights", "attention", "sticky", "profile",
    "conv_transpose_cpu", "conv_transpose_matmul"};

// "ep.<name>.<key>" with the EP name in lower case, as ONNX Runtime writes
// the entries of a provider's options.
std::string session_key(std::string_view ep_name, std::string_view key);

// Never fails: an entry that cannot be read keeps the earlier value.
exec::backend::Options from_session(std::string_view ep_name, const OrtSessionOptions* session);

}  // namespace quorvel::ep::options
