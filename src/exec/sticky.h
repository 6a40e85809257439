// Keeps device copies of large f32 graph inputs across compute calls and
// serves them again while the input's bytes are unchanged. An input seen to
// change before its copy was ever reused is marked volatile and skipped from
// then on.
//
// Whether an input is unchanged is decided exactly, byte for byte, against a
// copy in host memory: the kept copy itself where it is in host memory (the
// CPU backend), else a host copy kept beside the device copy. A changed
// input is told apart at its first differing byte; an unchanged one costs
// one read of the input and of the host copy, no more than the upload it
// saves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <ggml-cpp.h>

#include "exec/ggml.h"
#include "exec/value.h"
#include "host/tensor.h"

struct ggml_backend;

namespace quorvel::exec::sticky {

using value::DeviceTensor;

// One cached input. Owns its context (one tensor header) and its buffer;
// frees the buffer, then the context (the members' reverse order).
struct Entry {
  DeviceTensor tensor;  // named "sticky:{}"
  ggml::Context ctx;
  ggml_backend_buffer_ptr buffer;
  bool host = false;  // the copy itself is in host memory
  // Otherwise the values as the device copy holds them.
  std::vector<float> shadow;
  std::uint64_t nbytes = 0;
  std::uint64_t hits = 0;

  // The kept values in host memory: the copy itself, or its shadow.
  const void* host_bytes() const noexcept;
};

class Sticky {
 public:
  std::unordered_map<std::string, Entry> entries;
  std::unordered_set<std::string> volatile_names;
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::uint64_t saved_bytes = 0;

  // Rank 1 to 4 and at least 65536 elements.
  static bool eligible(const host::tensor::Shape& shape);

  // The values of a host tensor as f32; see get_raw.
  std::optional<DeviceTensor> get(ggml_backend* device, std::string_view name, const host::tensor::HostTensor& t);
  // A device tensor holding `values` for the input `name`, or nothing when
  // the caller must upload them itself. Throws error::Error (ggml; out of
  // memory when the host copy cannot be had).
  std::optional<DeviceTensor> get_raw(ggml_backend* device, std::string_view name, const host::tensor::Shape& shape,
                                      std::span<const float> values);
};

}  // namespace quorvel::exec::sticky
