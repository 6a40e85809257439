#!/usr/bin/env bash
# Runs the GPU end-to-end cases where no Vulkan loader can be opened (an
# invalid libvulkan.so.1 comes first on LD_LIBRARY_PATH) while the software
# device is asked for: the provider library must load and run on the CPU
# alone, and device=gpu must fail with the backend's error.
#   tests/no_vulkan_loader.sh GPU_E2E_PROGRAM
set -euo pipefail
prog="${1:?usage: no_vulkan_loader.sh GPU_E2E_PROGRAM}"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
echo "not a shared library" >"$dir/libvulkan.so.1"
log="$dir/log"

status=0
LD_LIBRARY_PATH="$dir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" GGML_VK_VISIBLE_DEVICES=0 \
  QUORVEL_LOG=quorvel::exec::backend=info \
  "$prog" --gtest_filter='GpuE2e.DeviceAuto*:GpuE2e.DeviceGpuWithout*' >"$log" 2>&1 || status=$?

fail=0
check() {  # description, command...
  local what="$1"
  shift
  if ! "$@"; then
    echo "FAILED: $what"
    fail=1
  fi
}
check "the cases pass (exit status $status)" test "$status" -eq 0
check "both cases ran, none skipped" grep -q '^\[  PASSED  \] 2 tests' "$log"
check "no case skipped" bash -c "! grep -q 'SKIPPED' '$log'"
check "the backend was CPU only" grep -q 'backend ready primary=CPU n_backends=1 gpu=false' "$log"
check "no Vulkan device was listed" bash -c "! grep -q 'ggml device .*name=Vulkan' '$log'"
check "no GPU backend was used" bash -c "! grep -qE 'using gpu backend|gpu=true' '$log'"
if ((fail)); then
  cat "$log"
  exit 1
fi
echo "ok: without a Vulkan loader the library ran on the CPU and device=gpu failed cleanly"
