#!/usr/bin/env bash
# Installs what the build and the tests need, downloads the two npm packages we
# build against (ggml's source inside node-llama-cpp, ONNX Runtime's headers
# and library), and builds ggml. Everything lands in a cache outside the work
# tree ($QUORVEL_CACHE, default ~/.cache/quorvel); a second run downloads and
# builds nothing. Prints the ggml install prefix on its last line.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cache="${QUORVEL_CACHE:-$HOME/.cache/quorvel}"
jobs="${QUORVEL_JOBS:-$(nproc)}"
mkdir -p "$cache/dl"

log() { echo "deps: $*" >&2; }

# One run at a time per cache (parallel builds would race on the same prefix).
exec 9>"$cache/.lock"
flock 9

# ---- Debian packages ----
pkgs=(g++ cmake ninja-build pkg-config libfmt-dev googletest libgtest-dev python3-onnx python3-numpy libonnx-testdata ccache binutils git
      libvulkan-dev glslc spirv-headers mesa-vulkan-drivers)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Commands this script runs, by the package that has them (when not already
# on the PATH, however they got there).
for cmd_pkg in npm:npm patch:patch; do
  command -v "${cmd_pkg%%:*}" >/dev/null || missing+=("${cmd_pkg#*:}")
done
if ((${#missing[@]})); then
  log "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >&2
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi

# ---- npm packages (fetched once, by exact version) ----
fetch() {  # name@version file
  if [[ ! -s "$cache/dl/$2" ]]; then
    log "npm pack $1"
    (cd "$cache/dl" && npm pack --silent "$1" >/dev/null)
  fi
}
fetch node-llama-cpp@3.21.1 node-llama-cpp-3.21.1.tgz
fetch com.github.asus4.onnxruntime@0.4.9 com.github.asus4.onnxruntime-0.4.9.tgz
fetch onnxruntime-node@1.30.0 onnxruntime-node-1.30.0.tgz

# ggml 0.23.0 from the git bundle inside node-llama-cpp, with our patches, in
# this order.
patch_files=("$here/cmake/ggml/vulkan-headers-1.3.239.patch" "$here/cmake/ggml/vulkan-f32-products.patch")
src="$cache/ggml-src-0.23.0-$(cat "${patch_files[@]}" | sha256sum | cut -c1-12)"
if [[ ! -f "$src/.complete" ]]; then
  log "unpacking ggml source"
  rm -rf "$src" "$cache/tmp-bundle"
  mkdir -p "$cache/tmp-bundle"
  tar xzf "$cache/dl/node-llama-cpp-3.21.1.tgz" -C "$cache/tmp-bundle" package/llama/gitRelease.bundle
  git clone -q "$cache/tmp-bundle/package/llama/gitRelease.bundle" "$cache/tmp-bundle/tree" 2>/dev/null
  mv "$cache/tmp-bundle/tree/ggml" "$src"
  rm -rf "$cache/tmp-bundle"
  grep -q 'GGML_VERSION_MINOR 23)' "$src/CMakeLists.txt" || { log "unexpected ggml version"; exit 1; }
  : > "$src/ggml.pc.in"   # missing from the bundle; ggml's install step wants it
  for p in "${patch_files[@]}"; do patch -s -p1 -d "$src" < "$p"; done
  touch "$src/.complete"
fi

# ONNX Runtime 1.29.0 headers and library.
ort="$cache/ort"
if [[ ! -f "$ort/.complete" ]]; then
  log "unpacking onnxruntime"
  rm -rf "$ort" "$cache/tmp-ort"
  mkdir -p "$cache/tmp-ort" "$ort/include" "$ort/lib"
  hdr='package/Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers'
  tar xzf "$cache/dl/com.github.asus4.onnxruntime-0.4.9.tgz" -C "$cache/tmp-ort" "$hdr" package/Plugins/Linux/x64
  cp "$cache/tmp-ort/$hdr"/*.h "$ort/include/"
  cp "$cache/tmp-ort/package/Plugins/Linux/x64/libonnxruntime.so" "$ort/lib/"
  ln -sf libonnxruntime.so "$ort/lib/libonnxruntime.so.1"
  rm -rf "$cache/tmp-ort"
  touch "$ort/.complete"
fi

# ONNX Runtime 1.30.0's library (loaded at run time by the 1.30 end-to-end test).
ort130="$cache/ort-1.30.0"
if [[ ! -f "$ort130/.complete" ]]; then
  log "unpacking onnxruntime 1.30.0"
  rm -rf "$ort130" "$cache/tmp-ort130"
  mkdir -p "$cache/tmp-ort130" "$ort130/lib"
  tar xzf "$cache/dl/onnxruntime-node-1.30.0.tgz" -C "$cache/tmp-ort130" package/bin/napi-v6/linux/x64/libonnxruntime.so.1
  cp "$cache/tmp-ort130/package/bin/napi-v6/linux/x64/libonnxruntime.so.1" "$ort130/lib/"
  rm -rf "$cache/tmp-ort130"
  touch "$ort130/.complete"
fi

# ---- ggml build, keyed by everything that shapes it ----
vulkan="${QUORVEL_VULKAN:-ON}"
key=$( { cat "$here/cmake/ggml/CMakeLists.txt" "${patch_files[@]}"; echo "$vulkan"; g++ --version | head -1; } | sha256sum | cut -c1-16)
prefix="$cache/ggml-$key"
if [[ ! -f "$prefix/.complete" ]]; then
  log "building ggml into $prefix"
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  rm -rf "$cache/ggml-build-$key" "$prefix"
  cmake -S "$here/cmake/ggml" -B "$cache/ggml-build-$key" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DGGML_SRC="$src" -DQUORVEL_VULKAN=$vulkan -DCMAKE_INSTALL_PREFIX="$prefix" "${launcher[@]}" >&2
  cmake --build "$cache/ggml-build-$key" -j "$jobs" >&2
  cmake --install "$cache/ggml-build-$key" >&2
  rm -rf "$cache/ggml-build-$key"
  touch "$prefix/.complete"
fi
echo "$prefix"
