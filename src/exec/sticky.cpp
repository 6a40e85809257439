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

constexpr std::uint64_t P1 = 0x9E3779B97F4A7C15ull;
constexpr std::uint64_t P2 = 0xC2B2AE3D27D4EB4Full;
constexpr std::uint64_t P3 = 0x165667B19E3779F9ull;

inline std::uint64_t rotl(std::uint64_t x, int r) noexcept { return (x << r) | (x >> (64 - r)); }

inline std::uint64_t load64(const unsigned char* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// One mixing step. For a fixed state it is a bijection of the word, and for
// a fixed word a bijection of the state, so a changed word always leaves a
// changed state behind, whatever follows.
inline std::uint64_t step(std::uint64_t h, std::uint64_t w) noexcept { return rotl(h ^ (w * P1), 31) * P2; }

}  // namespace

std::uint64_t fingerprint(std::span<const float> values) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(values.data());
  const std::size_t n = values.size() * sizeof(float);
  // Four independent lanes over 32-byte blocks.
  std::uint64_t lane[4] = {P1 + P2, P2, 0, 0 - P1};
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    lane[0] = step(lane[0], load64(p + i));
    lane[1] = step(lane[1], load64(p + i + 8));
    lane[2] = step(lane[2], load64(p + i + 16));
    lane[3] = step(lane[3], load64(p + i + 24));
  }
  std::uint64_t h = step(P3, static_cast<std::uint64_t>(values.size()));
  for (std::uint64_t l : lane) h = step(h, l);
  for (; i + 8 <= n; i += 8) h = step(h, load64(p + i));
  if (i < n) {  // one f32 left
    std::uint32_t w;
    std::memcpy(&w, p + i, 4);
    h = step(h, w);
  }
  h ^= h >> 33;
  h *= P2;
  h ^= h >> 29;
  h *= P3;
  h ^= h >> 32;
  return h;
}

// ---- the cache ----

bool Sticky::eligible(const host::tensor::Shape& shape) {
  if (shape.empty() || shape.size() > 4) return false;
  std::uint64_t n = 1;
  for (auto d : shape) {
    if (d == 0) return false;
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
  e.ctx = ggml::new_context(2 * ggml_tensor_overhead(), "ggml_init for a sticky input failed");
  e.tensor = ggml::new_tensor(e.ctx.get(), ir::DType::F32, shape);  // on error `e` frees the context
  ggml::set_name(e.tensor.tensor, fmt::format("sticky:{}", name));
  e.buffer.reset(ggml_backend_alloc_ctx_tensors(e.ctx.get(), device));
  if (e.buffer == nullptr) throw error::Error::ggml("could not allocate a sticky input buffer");
  const std::size_t nbytes = values.size() * sizeof(float);
  ggml::tensor_set(e.tensor.tensor, values.data(), nbytes);
  e.nbytes = nbytes;
  return e;
}

}  // namespace

std::optional<DeviceTensor> Sticky::get_raw(ggml_backend* device, std::string_view name,
                                            const host::tensor::Shape& shape, std::span<const float> values) {
  const std::string key(name);
  if (volatile_names.count(key) != 0) return std::nullopt;

  if (host::tensor::numel_of(shape) != values.size())
    throw error::Error::internal(fmt::format("sticky input {}: {} values for shape {}", name, values.size(),
                                             host::tensor::shape_text(shape)));

  const auto t0 = std::chrono::steady_clock::now();
  const std::uint64_t fp = fingerprint(values);
  const std::uint64_t nbytes = values.size() * sizeof(float);
  QV_TRACE(TARGET, "sticky fingerprint", {"name", name}, {"nbytes", nbytes},
           {"fp_us", std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
                         .count()});

  if (auto it = entries.find(key); it != entries.end()) {
    Entry& e = it->second;
    const bool same_layout = e.nbytes == nbytes && e.tensor.shape() == shape;
    if (same_layout && e.fingerprint == fp) {
      e.hits += 1;
      hits += 1;
      saved_bytes += nbytes;
      QV_TRACE(TARGET, "sticky hit", {"name", name}, {"bytes", nbytes});
      return e.tensor;
    }
    if (e.hits == 0) {
      entries.erase(it);
      volatile_names.insert(key);
      misses += 1;
      QV_DEBUG(TARGET, "sticky input changes every run, not kept resident", {"name", name}, {"bytes", nbytes});
      return std::nullopt;
    }
    const std::uint64_t old_hits = e.hits;
    if (same_layout) {
      ggml::tensor_set(e.tensor.tensor, values.data(), nbytes);
      e.fingerprint = fp;
      e.hits = 0;
      misses += 1;
      QV_DEBUG(TARGET, "sticky input changed, refreshed in place", {"name", name}, {"bytes", nbytes},
               {"hits", old_hits});
      return e.tensor;
    }
    entries.erase(it);
    QV_DEBUG(TARGET, "sticky input changed shape, reallocated", {"name", name}, {"bytes", nbytes},
             {"hits", old_hits});
  }

  Entry e = alloc(device, name, shape, values);
  e.fingerprint = fp;
  e.hits = 0;
  const DeviceTensor t = e.tensor;
  entries.emplace(key, std::move(e));
  misses += 1;
  QV_TRACE(TARGET, "sticky allocate", {"name", name}, {"bytes", nbytes});
  return t;
}

}  // namespace quorvel::exec::sticky
