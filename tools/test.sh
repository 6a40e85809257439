#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test through CTest,
# then repeats the conformance test's summary as the last line.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QUORVEL_BUILD_DIR:-$here/build/release}"
"$here/tools/dev-build.sh" "$build"
status=0
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 600 || status=$?
# CTest keeps every test's output, passed ones included, in its log.
summary="$(grep -h '^conformance: ' "$build/Testing/Temporary/LastTest.log" 2>/dev/null | tail -n 1 || true)"
if [[ -n "$summary" ]]; then
  echo
  echo "$summary"
fi
exit "$status"
