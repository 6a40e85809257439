// An input crafted to defeat an unkeyed, invertible 64-bit hash: B differs
// from A in three elements, chosen so that a four-lane multiply-rotate hash
// (each step a bijection of the word for a fixed state) reaches the same
// final state for both. A cache that trusts such a hash serves A's result
// for B. The hash is written out here as such caches use it, to build and
// check the collision.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace quorvel::testing {

namespace unkeyed {

constexpr std::uint64_t P1 = 0x9E3779B97F4A7C15ull;
constexpr std::uint64_t P2 = 0xC2B2AE3D27D4EB4Full;
constexpr std::uint64_t P3 = 0x165667B19E3779F9ull;

inline std::uint64_t rotl(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
inline std::uint64_t rotr(std::uint64_t x, int r) { return (x >> r) | (x << (64 - r)); }
inline std::uint64_t step(std::uint64_t h, std::uint64_t w) { return rotl(h ^ (w * P1), 31) * P2; }

// The multiplicative inverse of an odd number modulo 2^64.
inline std::uint64_t inverse(std::uint64_t a) {
  std::uint64_t x = a;
  for (int i = 0; i < 6; ++i) x *= 2 - a * x;
  return x;
}

inline std::uint64_t word(const std::vector<float>& v, std::size_t first) {
  std::uint64_t w;
  std::memcpy(&w, &v[first], 8);
  return w;
}

inline std::uint64_t hash(std::span<const float> values) {
  const auto* p = reinterpret_cast<const unsigned char*>(values.data());
  const std::size_t n = values.size() * sizeof(float);
  std::uint64_t lane[4] = {P1 + P2, P2, 0, 0 - P1};
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32)
    for (int k = 0; k < 4; ++k) {
      std::uint64_t w;
      std::memcpy(&w, p + i + 8 * k, 8);
      lane[k] = step(lane[k], w);
    }
  std::uint64_t h = step(P3, static_cast<std::uint64_t>(values.size()));
  for (std::uint64_t l : lane) h = step(h, l);
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    h = step(h, w);
  }
  if (i < n) {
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

}  // namespace unkeyed

// A copy of `a` (a multiple of 8 elements, at least 16) with element 0
// changed and elements 8 and 9 set so that lane 0 of the hash is back in
// step after the second block: the two inputs hash alike. Elements 8 and 9
// come out finite and below 1e30 in magnitude.
inline std::vector<float> crafted_collision(const std::vector<float>& a) {
  using namespace unkeyed;
  const std::uint64_t s0 = P1 + P2;  // lane 0 before the first block
  const std::uint64_t target = step(step(s0, word(a, 0)), word(a, 8));
  for (int k = 1;; ++k) {
    std::vector<float> b = a;
    b[0] = a[0] + 0.25f * static_cast<float>(k);
    const std::uint64_t s1 = step(s0, word(b, 0));
    const std::uint64_t w = (rotr(target * inverse(P2), 31) ^ s1) * inverse(P1);
    std::memcpy(&b[8], &w, 8);
    const bool tame = std::isfinite(b[8]) && std::isfinite(b[9]) && std::fabs(b[8]) < 1e30f && std::fabs(b[9]) < 1e30f;
    if (tame) return b;
  }
}

}  // namespace quorvel::testing
