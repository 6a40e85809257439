#!/usr/bin/env bash
# Builds the provider library and the example, then runs the example model
# through ONNX Runtime with Quorvel and with ONNX Runtime's own CPU provider,
# printing how far their outputs agree and how long a run takes with each.
#   tools/example.sh [MODEL.onnx [ITERATIONS]]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QUORVEL_BUILD_DIR:-$here/build/release}"
"$here/tools/dev-build.sh" "$build" quorvel quorvel_example quorvel_models
echo "built $build/libquorvel.so"
export QUORVEL_LOG="${QUORVEL_LOG:-warn}"
exec "$build/quorvel_example" "$@"
