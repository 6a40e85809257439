// Keeps device copies of large f32 graph inputs across compute calls and
// serves them again while the input's bytes are unchanged. An input seen to
// change before its copy was ever reused is marked volatile and skipped from
// then on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <ggml-cpp.h>

#include "exec/ggml.h"
#include "exec/value.h"
#include "host/tensor.h"

struct ggml_backend;

namespace quorvel::exec::sticky {

using value::DeviceTensor;

// A 64-bit hash over every byte of the values (and their count). Any change
// of a single value always changes it.
std::uint64_t fingerprint(std::span<const float> values) noexcept;

// One cached input. Owns its context (one tensor header) and its buffer;
// frees the buffer, then the context (the members' reverse order).
struct Entry {
  DeviceTensor tensor;  // named "sticky:{}"
  ggml::Context ctx;
  ggml_backend_buffer_ptr buffer;
  std::uint64_t fingerprint = 0;
  std::uint64_t nbytes = 0;
  std::uint64_t hits = 0;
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
  // the caller must upload them itself. Throws error::Error (ggml).
  std::optional<DeviceTensor> get_raw(ggml_backend* device, std::string_view name, const host::tensor::Shape& shape,
                                      std::span<const float> values);
};

}  // namespace quorvel::exec::sticky
