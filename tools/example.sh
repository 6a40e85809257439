#!/usr/bin/env bash
# Builds the provider library (and, once the example program exists, runs a
# model through ONNX Runtime with Quorvel and with ONNX Runtime's own CPU
# provider, printing their agreement and timings).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QUORVEL_BUILD_DIR:-$here/build/release}"
"$here/tools/dev-build.sh" "$build" quorvel
echo "built $build/libquorvel.so"
