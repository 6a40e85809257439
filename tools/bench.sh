#!/usr/bin/env bash
# Builds the provider library, the benchmark and its models, then times each
# model through ONNX Runtime with Quorvel and with ONNX Runtime's own CPU
# provider (every weight precision and thread count unless told otherwise).
#   tools/bench.sh [--weights f32,f16,q8_0] [--threads 1,2,4] [--model mlp,conv,mlp1,encoder,decoder,attention,tiny]
#                  [--iterations N] [--warmup N] [--profile] [--sessions N] [--callers N]
#   tools/bench.sh --sticky [--mib 4,64] [--iterations N]
#     times the sticky input cache's check of an unchanged input against the
#     upload it saves, per MiB, on the CPU backend and on each visible GPU
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QUORVEL_BUILD_DIR:-$here/build/release}"
if [[ "${1:-}" == "--sticky" ]]; then
  shift
  "$here/tools/dev-build.sh" "$build" quorvel_bench_sticky
  export QUORVEL_LOG="${QUORVEL_LOG:-warn}"
  exec "$build/bench/quorvel_bench_sticky" "$@"
fi
"$here/tools/dev-build.sh" "$build" quorvel quorvel_bench quorvel_bench_models
exec "$build/bench/quorvel_bench" "$@"
