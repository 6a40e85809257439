#!/usr/bin/env bash
# Configures (if needed) and builds the project in the given build directory:
#   tools/dev-build.sh BUILD_DIR [ninja targets...]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="${1:?usage: tools/dev-build.sh BUILD_DIR [targets...]}"
shift
prefix="$("$here/tools/deps.sh" | tail -n 1)"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
if [[ ! -f "$dir/build.ninja" ]] || ! grep -q "QUORVEL_GGML_DIR:PATH=$prefix\$" "$dir/CMakeCache.txt" 2>/dev/null; then
  cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_GGML_DIR="$prefix" "${launcher[@]}" >/dev/null
fi
exec ninja -C "$dir" "$@"
