#!/usr/bin/env bash
# The benchmarks' options: a value that is not what the option takes is
# refused before anything runs, with a message naming the option and exit
# status 2 (the options are checked first, so no benchmark model is needed).
#   tests/bench_cli.sh BENCH_PROGRAM STICKY_BENCH_PROGRAM
set -uo pipefail
bench="${1:?usage: bench_cli.sh BENCH_PROGRAM STICKY_BENCH_PROGRAM}"
sticky="${2:?usage: bench_cli.sh BENCH_PROGRAM STICKY_BENCH_PROGRAM}"
out="$(mktemp)"
trap 'rm -f "$out"' EXIT
export QUORVEL_LOG=warn

fail=0
# refused PROGRAM EXPECTED_TEXT ARGS...: the program exits with status 2,
# prints EXPECTED_TEXT and runs nothing.
refused() {
  local prog="$1" want="$2"
  shift 2
  local status=0
  "$prog" "$@" >"$out" 2>&1 || status=$?
  if [[ $status -ne 2 ]] || ! grep -qF -- "$want" "$out" || grep -q "onnxruntime\|check ms/MiB" "$out"; then
    echo "FAILED: $(basename "$prog") $* (exit status $status), expected: $want"
    cat "$out"
    fail=1
  fi
}

for v in abc 0 -5 2.5 "" 3x 99999999999999999999; do
  refused "$bench" "--iterations must be a positive whole number, not \"$v\"" --iterations "$v"
  refused "$sticky" "--iterations must be a positive whole number, not \"$v\"" --iterations "$v"
done
for opt in --warmup --sessions --callers; do
  for v in x -1 1.5 ""; do
    refused "$bench" "$opt must be a whole number of at least 0, not \"$v\"" "$opt" "$v"
  done
done
for v in x 0 -2 1.5; do
  refused "$bench" "--threads must be a positive whole number, not \"$v\"" --threads "1,$v"
  refused "$sticky" "--mib must be a positive whole number, not \"$v\"" --mib "4,$v"
done
for v in "" , "1,,2" "2,"; do
  refused "$bench" "--threads takes a comma-separated list without empty items, not \"$v\"" --threads "$v"
  refused "$sticky" "--mib takes a comma-separated list without empty items, not \"$v\"" --mib "$v"
done
refused "$bench" '--weights: unknown value "int4" (one of f32, f16, q8_0)' --weights int4
refused "$bench" '--weights: unknown value "F16" (one of f32, f16, q8_0)' --weights f32,F16
refused "$bench" "--weights takes a comma-separated list without empty items" --weights f16,
refused "$bench" "--model takes a comma-separated list without empty items" --model ""
refused "$bench" "cannot read the model /nonexistent/nosuch.onnx (--models DIR, --model NAME)" --model nosuch --models /nonexistent
refused "$bench" "missing value for --iterations" --threads 1 --iterations
refused "$bench" "unknown option --itertions" --itertions 3
refused "$bench" "unknown option --sticky (tools/bench.sh takes it first, alone)" --iterations 3 --sticky
refused "$sticky" "unknown option --threads" --threads 2
refused "$sticky" "missing value for --mib" --mib

# Good values still run: one small input on the CPU backend.
status=0
"$sticky" --mib 1 --iterations 1 >"$out" 2>&1 || status=$?
if [[ $status -ne 0 ]] || ! grep -q "^CPU .* 1 " "$out"; then
  echo "FAILED: sticky benchmark with good options (exit status $status):"
  cat "$out"
  fail=1
fi
exit $fail
