#!/usr/bin/env bash
# Checks the symbols of the provider library:
#   tests/lib_exports.sh LIBRARY LINK_INPUT...
# - LIBRARY exports exactly CreateEpFactories, ReleaseEpFactory and
#   ggml_backend_cpu_reg;
# - it does not need the Vulkan loader at load time (the loader is opened at
#   run time, so the library loads where there is none);
# - no global symbol is defined (strongly) in two of the objects and archives
#   it is linked from: the linker would take whichever it meets first, which
#   is how two builds of one function end up mixed silently.
set -euo pipefail
lib="${1:?usage: lib_exports.sh LIBRARY LINK_INPUT...}"
shift
fail=0

want="$(printf '%s\n' CreateEpFactories ReleaseEpFactory ggml_backend_cpu_reg)"
got="$(nm -D --defined-only --format=posix "$lib" | awk '{print $1}' | LC_ALL=C sort)"
if [[ "$got" != "$want" ]]; then
  echo "exported symbols differ from the three entry points:"
  diff <(echo "$want") <(echo "$got") || true
  fail=1
fi

if readelf -d "$lib" | grep -E 'NEEDED.*libvulkan' ; then
  echo "the library needs the Vulkan loader at load time"
  fail=1
fi

# Each input once, even when named twice.
inputs=()
while IFS= read -r f; do inputs+=("$f"); done < <(for f in "$@"; do
  [[ -n "$f" ]] || continue
  [[ -r "$f" ]] || { echo "missing link input: $f" >&2; exit 2; }
  realpath "$f"
done | LC_ALL=C sort -u)
((${#inputs[@]})) || { echo "no link inputs given"; exit 2; }

# "file[member]: name type value size"; strong definitions only (weak,
# unique-global and vague-linkage symbols are merged by design).
dups="$(nm -A -g --defined-only --format=posix "${inputs[@]}" 2>/dev/null |
  awk '$3 ~ /^[ABDGRSTi]$/ { n[$2]++; where[$2] = where[$2] " " $1 }
       END { for (s in n) if (n[s] > 1) print s ":" where[s] }' | LC_ALL=C sort)"
if [[ -n "$dups" ]]; then
  echo "global symbols defined more than once among the link inputs:"
  echo "$dups" | head -50
  fail=1
fi

if ((fail == 0)); then
  echo "ok: 3 exports, no link-time Vulkan loader, ${#inputs[@]} link inputs without duplicate globals"
fi
exit "$fail"
