// Keeps device copies of large f32 graph inputs across compute calls and
// serves them again while the input's bytes are unchanged. An input seen to
// change before its copy was ever reused is marked volatile and skipped from
// then on.
//
// Whether an input is unchanged is decided exactly where the copy is in host
// memory (the CPU backend): the new bytes are compared with the copy. Where
// the copy is on a device, the new bytes are compared through a keyed
// 128-bit hash (SipHash-2-4) under a key drawn from the system's random
// source once per process, so that no input can be crafted to pass for
// another.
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

// A 128-bit hash value.
struct Digest {
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;
  bool operator==(const Digest&) const = default;
};

// A 128-bit hash key.
struct Key {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

// SipHash-2-4 with its 128-bit output: `lo` holds output bytes 0-7, `hi`
// bytes 8-15, each read little-endian.
Digest siphash128(const Key& key, std::span<const unsigned char> bytes) noexcept;

// The process's key, drawn at first use.
const Key& process_key() noexcept;

// The keyed hash of the values' bytes under the process's key.
Digest fingerprint(std::span<const float> values) noexcept;

// One cached input. Owns its context (one tensor header) and its buffer;
// frees the buffer, then the context (the members' reverse order).
struct Entry {
  DeviceTensor tensor;  // named "sticky:{}"
  ggml::Context ctx;
  ggml_backend_buffer_ptr buffer;
  bool host = false;   // the copy is in host memory: compared byte for byte
  Digest fingerprint;  // of the copy, when it is not in host memory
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
