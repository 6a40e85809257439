#include "exec/sticky.h"

#include <sys/random.h>

#include <chrono>
#include <cstring>
#include <random>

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

inline std::uint64_t rotl(std::uint64_t x, int r) noexcept { return (x << r) | (x >> (64 - r)); }

inline std::uint64_t load64(const unsigned char* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() noexcept {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void absorb(std::uint64_t m) noexcept {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
  std::uint64_t squeeze() noexcept {
    round();
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

// 16 bytes from the system's random source; std::random_device when
// getrandom is unavailable; the clock and this process's addresses when
// neither works (no secret then, but still a different key per process).
Key draw_key() noexcept {
  unsigned char bytes[16] = {};
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  Key key;
  if (got == sizeof bytes) {
    key.k0 = load64(bytes);
    key.k1 = load64(bytes + 8);
    return key;
  }
  try {
    std::random_device rd;
    key.k0 = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    key.k1 = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    return key;
  } catch (...) {
  }
  QV_WARN(TARGET, "no random source for the sticky cache key; using the clock");
  key.k0 = static_cast<std::uint64_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count());
  key.k1 = reinterpret_cast<std::uintptr_t>(&key) ^ (reinterpret_cast<std::uintptr_t>(&draw_key) << 17);
  return key;
}

}  // namespace

Digest siphash128(const Key& key, std::span<const unsigned char> bytes) noexcept {
  SipState s{0x736f6d6570736575ull ^ key.k0, 0x646f72616e646f6dull ^ key.k1 ^ 0xee, 0x6c7967656e657261ull ^ key.k0,
             0x7465646279746573ull ^ key.k1};
  const unsigned char* p = bytes.data();
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) s.absorb(load64(p + i));
  std::uint64_t last = static_cast<std::uint64_t>(n) << 56;
  for (std::size_t k = 0; i + k < n; ++k) last |= static_cast<std::uint64_t>(p[i + k]) << (8 * k);
  s.absorb(last);
  s.v2 ^= 0xee;
  Digest d;
  d.lo = s.squeeze();
  s.v1 ^= 0xdd;
  d.hi = s.squeeze();
  return d;
}

const Key& process_key() noexcept {
  static const Key key = draw_key();
  return key;
}

Digest fingerprint(std::span<const float> values) noexcept {
  return siphash128(process_key(),
                    std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(values.data()),
                                                   values.size_bytes()));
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
  e.host = ggml_backend_buffer_is_host(e.buffer.get()) && e.tensor.tensor->data != nullptr;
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

  const std::uint64_t nbytes = values.size() * sizeof(float);
  // The keyed hash of the values, computed once and only for a copy that is
  // not in host memory.
  std::optional<Digest> digest;
  const auto hashed = [&] {
    if (!digest) digest = fingerprint(values);
    return *digest;
  };
  const auto it = entries.find(key);
  const bool same_layout = it != entries.end() && it->second.nbytes == nbytes && it->second.tensor.shape() == shape;
  const auto t0 = std::chrono::steady_clock::now();
  bool same = false;
  if (same_layout) {
    const Entry& e = it->second;
    same = e.host ? std::memcmp(e.tensor.tensor->data, values.data(), nbytes) == 0 : e.fingerprint == hashed();
  }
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
      if (!e.host) e.fingerprint = hashed();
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
  if (!e.host) e.fingerprint = hashed();
  e.hits = 0;
  const DeviceTensor t = e.tensor;
  entries.emplace(key, std::move(e));
  misses += 1;
  QV_TRACE(TARGET, "sticky allocate", {"name", name}, {"bytes", nbytes});
  return t;
}

}  // namespace quorvel::exec::sticky
