// The library's version, taken from the build's project version.
#pragma once

#ifndef QUORVEL_VERSION
#error "QUORVEL_VERSION is defined by the build (CMake's project version)"
#endif

namespace quorvel {

inline constexpr const char* VERSION = QUORVEL_VERSION;

}  // namespace quorvel
