#!/usr/bin/env bash
# The example program as a first user meets it: an iteration count that is
# not a positive whole number is refused before anything runs, and the
# example model agrees with ONNX Runtime's CPU provider under every weights
# precision (the tolerance follows QUORVEL_WEIGHTS).
#   tests/example_cli.sh EXAMPLE_PROGRAM MODEL.onnx
set -uo pipefail
prog="${1:?usage: example_cli.sh EXAMPLE_PROGRAM MODEL.onnx}"
model="${2:?usage: example_cli.sh EXAMPLE_PROGRAM MODEL.onnx}"
out="$(mktemp)"
trap 'rm -f "$out"' EXIT
export QUORVEL_LOG=warn

fail=0
for count in abc 0 -5 "" 3x 2.5 99999999999999999999; do
  status=0
  "$prog" "$model" "$count" >"$out" 2>&1 || status=$?
  if [[ $status -ne 1 ]] || ! grep -q "ITERATIONS must be a positive whole number, not \"$count\"" "$out" ||
    grep -q "time per run" "$out"; then
    echo "FAILED: iterations '$count' (exit status $status):"
    cat "$out"
    fail=1
  fi
done

for weights in f32 f16 " Q8_0 "; do
  status=0
  QUORVEL_WEIGHTS="$weights" "$prog" "$model" 2 >"$out" 2>&1 || status=$?
  if [[ $status -ne 0 ]] || grep -q DISAGREES "$out" || ! grep -q "time per run over 2 runs" "$out"; then
    echo "FAILED: QUORVEL_WEIGHTS='$weights' (exit status $status):"
    cat "$out"
    fail=1
  fi
done
exit $fail
