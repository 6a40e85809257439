#!/usr/bin/env bash
# Builds the library, the tests and the programs they start with
# AddressSanitizer and UndefinedBehaviorSanitizer (-DQUORVEL_SANITIZE=ON) and
# runs the tests under them through CTest:
#   tools/sanitize.sh [ctest arguments...]
# Build output goes to build/asan (override with QUORVEL_BUILD_DIR). ggml and
# ONNX Runtime are used as built by tools/deps.sh (not instrumented).
# Every report of either sanitizer, in any process a test starts, is written
# to a file under BUILD/sanitizer; the run fails when one was written, and
# prints them. Every test runs (the GPU ones on lavapipe too) but the few
# cases listed below, which cannot run under ASan.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QUORVEL_BUILD_DIR:-$here/build/asan}"
jobs="${QUORVEL_JOBS:-$(nproc)}"
supp="$here/tools/sanitize"
start=$SECONDS

prefix="$("$here/tools/deps.sh" | tail -n 1)"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
if [[ ! -f "$build/build.ninja" ]] || ! grep -q "QUORVEL_GGML_DIR:PATH=$prefix\$" "$build/CMakeCache.txt" 2>/dev/null ||
  ! grep -q "QUORVEL_SANITIZE:BOOL=ON" "$build/CMakeCache.txt"; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_SANITIZE=ON \
    -DQUORVEL_GGML_DIR="$prefix" "${launcher[@]}" >/dev/null
fi
ninja -C "$build" -j "$jobs"
built=$SECONDS

reports="$build/sanitizer"
rm -rf "$reports"
mkdir -p "$reports"
# The options every process of the run gets, each for a reason:
# - halt_on_error=1, exitcode=86: the first report ends the process, with a
#   status no test expects;
# - print_stacktrace=1: UBSan's reports carry their stack;
# - log_path: reports go to files (one per process: PREFIX.PID), so that
#   those of child processes whose output a test reads or drops are kept;
# - detect_leaks=1: the leak check at every process's exit (left out where
#   said below);
# - detect_stack_use_after_return=1: stack frames outlive their return, to
#   catch their use after it;
# - check_initialization_order=1: a static object's initialiser that reads
#   another's not yet made;
# - allocator_may_return_null=1: an allocation that cannot be had returns
#   null (std::bad_alloc from tests/sanitize/throwing_new.cpp), as without
#   ASan, where the tests expect a clear error rather than the end;
# - intercept_tls_get_addr=0: g++ 12's run-time, finding the blocks of
#   dynamic TLS (the thread_local objects of libraries loaded with dlopen:
#   the library, Mesa's driver), takes one that starts 16 bytes into a page
#   for an old C library's layout and reads a header before it: the leak
#   check then scans a range made of that header's bits, and its tracer
#   dies ("Tracer caught signal 11 ... LeakSanitizer has encountered a
#   fatal error"), in every test whose process has such a thread alive at
#   its exit. Where a block lands depends on the allocations before it, so
#   it strikes some machines and not others; test_sanitize_leak_check puts
#   one there on purpose. Without the interception the check still finds
#   what dynamic TLS holds: the C library allocates those blocks with
#   malloc and keeps them in each thread's vector of blocks, which the
#   check reaches from the thread's descriptor (that test shows a pointer
#   held only there is no leak, and a leak still reported);
# - suppressions: each entry in tools/sanitize/ says what it hides and why.
common="halt_on_error=1:print_stacktrace=1:exitcode=86:log_path=$reports"
export ASAN_OPTIONS="$common/asan:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:allocator_may_return_null=1:intercept_tls_get_addr=0:suppressions=$supp/asan.supp"
export UBSAN_OPTIONS="$common/ubsan:suppressions=$supp/ubsan.supp"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"

# Left out (names are CTest regular expressions):
# - lib_exports: it checks the symbols of the uninstrumented library (an
#   instrumented one needs ASan's run-time at load time);
# - a case that tunes the C library's malloc (mallopt) and caps the address
#   space at a few MiB above what the process holds: ASan's allocator
#   replaces that malloc and reserves its memory up front, so the cap never
#   bites;
# - a case that caps the address space at 300 MiB above what the process
#   holds and expects a graph of 160 MiB to fit: ASan keeps freed memory
#   in quarantine (256 MiB) and adds redzones, so it does not;
# - a case that forks while another thread makes a session: the child
#   inherits ASan's allocator with a lock held by a thread it does not have
#   (g++ 12's ASan takes no locks around fork), and waits on it for ever.
exclude=('^lib_exports$' '^HostileRequests\.ACallShortOfMemoryForItsGraphContextFails$'
  '^GraphRoom\.AGraphLargerInEitherDimensionIsChecked$' '^ProcessLife\.ForkWhileAnotherThreadMakesTheFirstSession$')
# The exit cases' table runs by itself, below.
exit_cases='^Cases/ProcessExit\.'
regex="$(IFS='|'; echo "${exclude[*]}|$exit_cases")"

status=0
times=()
part() {  # NAME: the time since the last part, for the summary
  times+=("$1 $((SECONDS - part_start)) s")
  part_start=$SECONDS
}
part_start=$built

# ONNX Runtime 1.29's leaking call site is left out of the leak check by
# tests/sanitize/ort_env.cpp, so every test here, the conformance test and
# gpu_shader_cache among them, runs with leak detection.
ctest --test-dir "$build" --output-on-failure -j "${QUORVEL_CTEST_JOBS:-$(nproc)}" --timeout 1800 \
  -E "$regex" "$@" || status=$?
part "main"

# The exit cases end host programs with exit() while their sessions are in
# use: nothing is released, by design, so leak detection says nothing there;
# and ONNX Runtime's own static objects are destroyed by exit() under its
# calling threads (tools/sanitize/asan-exit.supp). One case caps the
# address space so that a compilation fails: ASan's stacks for
# use-after-return checks (11 MiB mapped per new thread) would not fit, nor
# would the alternate signal stack ASan maps for every new thread
# (use_sigaltstack; the run-time stops the process when it cannot map it:
# "failed to allocate ... SetAlternateSignalStack", "CHECK failed"). That
# stack serves ASan's own report of a stack overflow; the host program
# installs handlers of its own for the fatal signals, which take the place
# of ASan's, so nothing is lost there. That case runs with ONNX Runtime's
# telemetry off, in every build (its row says why).
exit_options="${ASAN_OPTIONS/detect_leaks=1/detect_leaks=0}"
exit_options="${exit_options/detect_stack_use_after_return=1/detect_stack_use_after_return=0}:use_sigaltstack=0"
# The signal cases of ONNX Runtime's CPU provider alone (sigterm_*_ort_cpu:
# no Quorvel in the process; they show the host without the library, and
# run in the plain build's tests) are left out. Their handler calls exit()
# on whichever thread the signal interrupts; there, ONNX Runtime's kernels
# allocate all the time, and under ASan a signal that lands while the
# thread holds the spin lock of ASan's stack store (taken while it maps
# more room) leaves the thread's exit handlers waiting on that lock for
# ever: sigterm_process_ort_cpu did not end in 1 run of 3 in a whole run,
# and in 1 of 192 runs by itself here (stacks: the exiting thread inside
# the signal handler, spinning on the lock it holds in the frames below),
# none in 80 without ASan. The cases with Quorvel share that risk, at a
# rate not seen (none in 210 runs of them by themselves).
ASAN_OPTIONS="${exit_options/asan.supp/asan-exit.supp}" \
  ctest --test-dir "$build" --output-on-failure -j "${QUORVEL_CTEST_JOBS:-$(nproc)}" --timeout 1800 \
  -R "$exit_cases" -E 'sigterm_[a-z]+_ort_cpu' "$@" || status=$?
part "exit cases"

# What the processes left in $reports, a file each: a finding (a report of
# a fault: "ERROR: AddressSanitizer: ...", "ERROR: LeakSanitizer: ...",
# UBSan's "runtime error: "), a failure of the sanitizer's run-time itself
# (its leak check's tracer died, an internal CHECK failed, it could not map
# its own memory: that process's checks did not finish, so the run cannot
# pass, but it is not a fault of the code), or only a warning (ASan's
# "failed to allocate", which the tests that run out of memory on purpose
# cause). A file with a finding is listed as one whatever else it holds.
findings=()
failures=()
while IFS= read -r f; do
  if grep -q -E 'ERROR: [A-Za-z]+Sanitizer: |runtime error: ' "$f"; then
    findings+=("$f")
  elif grep -q -E 'CHECK failed|has encountered a fatal error|Tracer caught signal|ERROR: [A-Za-z]+Sanitizer failed|ERROR' "$f"; then
    failures+=("$f")
  fi
done < <(find "$reports" -type f | sort)
show() {  # TITLE FILES...
  local title="$1"
  shift
  echo
  echo "$title ($#):"
  for f in "$@"; do
    echo "==== $f"
    cat "$f"
  done
}
if ((${#findings[@]})); then
  show "sanitizer findings" "${findings[@]}"
  status=1
fi
if ((${#failures[@]})); then
  show "failures of the sanitizer's run-time (not findings; those processes were not fully checked)" "${failures[@]}"
  status=1
fi
echo
echo "sanitize: ${#findings[@]} findings, ${#failures[@]} run-time failures; build $((built - start)) s; tests: $(IFS=','; echo "${times[*]}" | sed 's/,/, /g')"
exit "$status"
