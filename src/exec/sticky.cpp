/*
 * Keeps one device copy per input name of large f32 inputs and hands it back while the input's
 * bytes stay the same. get_raw finds the entry for a name and compares the new values byte for
 * byte against the entry's host bytes; on a match it returns the kept tensor. alloc builds a fresh
 * entry with its own context and buffer, plus a shadow vector when the buffer is not in host
 * memory. An entry that changes before it is ever reused is dropped, and its name goes into
 * volatile_names, after which get_raw returns nothing for it. An entry that changes after hits is
 * refreshed in place, or reallocated when its shape differs.
 */
#include "exec/sticky.h"

#include <chrono>
#include <cstring>

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml.h>
#include <fmt/format.h>

#include "error.h"
#include "exec/ggml.h"
#include "logging.h"

namespace quorvel::exec::sticky {

namespace {

constexpr std::string_view TARGET = "quorvel::exec::sticky";

}  // namespace

const void* Entry::host_bytes() const noexcept {
  // Host entries are read through the tensor's own data. Others are read through shadow, which
  // alloc and the in-place refresh keep equal to the uploaded values.
  return host ? tensor.tensor->data : static_cast<const void*>(shadow.data());
}

// ---- the cache ----

bool Sticky::eligible(const host::tensor::Shape& shape) {
  if (shape.empty() || shape.size() > 4) return false;
  std::uint64_t n = 1;
  for (auto d : shape) {
    if (d == 0) return false;
    // For example, shape {65536, 5} reaches n = 65536 after the first extent, so the second
    // iteration returns true before multiplying.
    if (n >= 65536) return true;  // no need to multiply further (and no overflow)
    n *= d;
  }
  return n >= 65536;
}

std::optional<DeviceTensor> Sticky::get(ggml_backend* device, std::string_view name,
                                        const host::tensor::HostTensor& t) {
  const auto values = t.as_f32();
  return get_raw(device, name, t.shape, values.span());
}

namespace {

Entry alloc(ggml_backend* device, std::string_view name, const host::tensor::Shape& shape,
            std::span<const float> values) {
  Entry e;
  // Only tensor headers go in this context. The tensor's data comes from the backend buffer
  // allocated below.
  e.ctx = ggml::new_context(2 * ggml_tensor_overhead(), "ggml_init for a sticky input failed");
  e.tensor = ggml::new_tensor(e.ctx.get(), ir::DType::F32, shape);  // on error `e` frees the context
  ggml::set_name(e.tensor.tensor, fmt::format("sticky:{}", name));
  e.buffer.reset(ggml_backend_alloc_ctx_tensors(e.ctx.get(), device));
  if (e.buffer == nullptr) throw error::Error::ggml("could not allocate a sticky input buffer");
  const std::size_t nbytes = values.size() * sizeof(float);
  e.host = ggml_backend_buffer_is_host(e.buffer.get()) && e.tensor.tensor->data != nullptr;
  // The shadow is filled before the upload. A failure to get its memory surfaces as the
  // out-of-memory error.
  if (!e.host) error::allocating(nbytes, [&] { e.shadow.assign(values.begin(), values.end()); });
  ggml::tensor_set(e.tensor.tensor, values.data(), nbytes);
  e.nbytes = nbytes;
  return e;
}

}  // namespace

std::optional<DeviceTensor> Sticky::get_raw(ggml_backend* device, std::string_view name,
                                            const host::tensor::Shape& shape, std::span<const float> values) {
  const std::string key(name);
  // Once a name is volatile, it is never cached again by this Sticky.
  if (volatile_names.count(key) != 0) return std::nullopt;

  if (host::tensor::numel_of(shape) != values.size())
    throw error::Error::internal(fmt::format("sticky input {}: {} values for shape {}", name, values.size(),
                                             host::tensor::shape_text(shape)));

  const std::uint64_t nbytes = values.size() * sizeof(float);
  const auto it = entries.find(key);
  // memcmp runs only when the byte count and the shape both match, so it never reads past either
  // side.
  const bool same_layout = it != entries.end() && it->second.nbytes == nbytes && it->second.tensor.shape() == shape;
  const auto t0 = std::chrono::steady_clock::now();
  // Byte for byte: stops at the first difference.
  const bool same = same_layout && (nbytes == 0 || std::memcmp(it->second.host_bytes(), values.data(), nbytes) == 0);
  QV_TRACE(TARGET, "sticky fingerprint", {"name", name}, {"nbytes", nbytes},
           {"fp_us", std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
                         .count()});

  if (it != entries.end()) {
    Entry& e = it->second;
    if (same) {
      e.hits += 1;
      hits += 1;
      saved_bytes += nbytes;
      QV_TRACE(TARGET, "sticky hit", {"name", name}, {"bytes", nbytes});
      return e.tensor;
    }
    // hits is 0 both after allocation and after a refresh, so two changes in a row with no reuse
    // between them mark the name volatile.
    if (e.hits == 0) {
      entries.erase(it);
      volatile_names.insert(key);
      misses += 1;
      QV_DEBUG(TARGET, "sticky input changes every run, not kept resident", {"name", name}, {"bytes", nbytes});
      return std::nullopt;
    }
    const std::uint64_t old_hits = e.hits;
    // The existing buffer and shadow are overwritten. Resetting hits means the next change without
    // a hit makes the name volatile.
    if (same_layout) {
      ggml::tensor_set(e.tensor.tensor, values.data(), nbytes);
      if (!e.host) std::memcpy(e.shadow.data(), values.data(), nbytes);
      e.hits = 0;
      misses += 1;
      QV_DEBUG(TARGET, "sticky input changed, refreshed in place", {"name", name}, {"bytes", nbytes},
               {"hits", old_hits});
      return e.tensor;
    }
    // The entry is dropped and control falls through to a fresh allocation with the new shape.
    entries.erase(it);
    QV_DEBUG(TARGET, "sticky input changed shape, reallocated", {"name", name}, {"bytes", nbytes},
             {"hits", old_hits});
  }

  // If alloc throws, an entry erased above stays gone.
  Entry e = alloc(device, name, shape, values);
  e.hits = 0;
  // The tensor is copied out before the entry is moved into the map.
  const DeviceTensor t = e.tensor;
  entries.emplace(key, std::move(e));
  misses += 1;
  QV_TRACE(TARGET, "sticky allocate", {"name", name}, {"bytes", nbytes});
  return t;
}

}  // namespace quorvel::exec::sticky
