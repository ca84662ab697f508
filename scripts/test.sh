#!/usr/bin/env bash
# Builds and runs every test. Variants: release, sanitize (AddressSanitizer + UBSan),
# fuzz (each libFuzzer target for a short fixed time), tsan (ThreadSanitizer, every test
# binary), or all (the four in turn); windows (the mingw-w64 cross build and its tests
# under Wine; it runs scripts/windows/setup.sh first) is run by .ci/run after all four.
# Warnings are errors in every variant.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc 2>/dev/null || echo 2)
fuzz_seconds=${KESTO_FUZZ_SECONDS:-20}

# Compilations are cached outside the clone when ccache is there (scripts/setup.sh installs
# it), so a machine that keeps its cache between runs rebuilds only what changed.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

build_and_test() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DKESTO_WERROR=ON "${launcher[@]}" "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

# The release variant also runs the checks of the tree: the layer order of the includes
# (scripts/check_layers.py, before the build: a second), the formatting of the C++ files the
# change touches (scripts/format_check.sh) and clang-tidy over the sources it touches
# (scripts/tidy.sh, on the release build's compile commands).
run_release() {
  python3 scripts/check_layers.py
  bash scripts/format_check.sh
  build_and_test build/release -DCMAKE_BUILD_TYPE=Release
  bash scripts/tidy.sh build/release
}

# intercept_tls_get_addr=0: GCC 12's runtime takes a dynamic TLS block (libcurl's, which
# is loaded at the first server exchange) whose address falls 16 bytes into a page for a
# header that glibc stopped writing in 2.25, reads a bogus range from it, and the leak
# checker's tracer then dies at exit ("Tracer caught signal 11") in a test that passed.
run_sanitize() {
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  build_and_test build/sanitize -DCMAKE_BUILD_TYPE=Debug -DKESTO_SANITIZE=ON -DKESTO_BENCH=OFF
}

# Clang (its ThreadSanitizer runtime is the one set up by scripts/setup.sh), optimised but
# with line information so that each report names the lines. The first report fails the
# test that made it. The suppressions file covers third-party code only.
run_tsan() {
  export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:history_size=4:suppressions=$PWD/scripts/tsan.supp}
  build_and_test build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKESTO_TSAN=ON -DKESTO_BENCH=OFF
}

run_fuzz() {
  local dir=build/fuzz
  cmake -S . -B "$dir" -G Ninja -DKESTO_WERROR=ON "${launcher[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKESTO_FUZZ=ON -DKESTO_BENCH=OFF
  # Only the fuzz targets and the libraries they link: the tsan variant builds every test
  # with clang anyway, and on a 2-core machine the tests are most of a build's time.
  local targets=()
  for source in fuzz/*_fuzz.cc; do targets+=("$(basename "$source" .cc)"); done
  cmake --build "$dir" -j "$jobs" --target "${targets[@]}"
  local found=0
  for target in "$dir"/fuzz/*_fuzz; do
    [ -x "$target" ] || continue
    found=1
    local name corpus
    name=$(basename "$target")
    corpus=$(mktemp -d)
    [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$corpus/"
    echo "fuzzing $name for ${fuzz_seconds}s"
    "$target" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$corpus"
    rm -rf "$corpus"
  done
  [ "$found" = 1 ] || { echo "no fuzz targets were built" >&2; exit 1; }
}

# The Windows cross build, its tests under Wine in a prefix inside the build tree. One
# wineserver is kept alive for the whole run (each start otherwise costs about 2 s) and
# stopped at the end; its output goes nowhere, as it outlives the pipes it would hold.
run_windows() {
  bash scripts/windows/setup.sh
  local dir=build/windows
  cmake -S . -B "$dir" -G Ninja -DKESTO_WERROR=ON "${launcher[@]}" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DKESTO_BENCH=OFF
  cmake --build "$dir" -j "$jobs"
  export WINEPREFIX=$PWD/$dir/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  # wineserver refuses a prefix directory that is not there yet (a fresh build tree).
  mkdir -p "$WINEPREFIX"
  # A server left over in this prefix is ended first: `wineserver -p` refuses to start
  # beside one, and wineboot would start a short-lived one of its own.
  wineserver -k >/dev/null 2>&1 </dev/null || true
  wineserver -p >/dev/null 2>&1 </dev/null
  trap 'wineserver -k >/dev/null 2>&1 || true' RETURN
  wine wineboot -i >/dev/null 2>&1 </dev/null
  # Windows gives a starting service 30 s to reach its dispatcher; Wine's manager, 10 s
  # unless this says otherwise, and a service's first start in a fresh prefix can take
  # longer. The manager reads it when it starts, so the prefix is started again (a server
  # started without wineboot after it can leave test processes hanging at exit).
  wine reg add 'HKLM\System\CurrentControlSet\Control' /v ServicesPipeTimeout /t REG_DWORD /d 30000 /f \
    >/dev/null 2>&1 </dev/null
  wineserver -k >/dev/null 2>&1 </dev/null || true
  wineserver -w >/dev/null 2>&1 </dev/null || true
  wineserver -p >/dev/null 2>&1 </dev/null
  wine wineboot >/dev/null 2>&1 </dev/null
  # Two test processes at a time, whatever the machine: on a 15-core machine Wine 8's
  # wineserver segfaulted ("wineserver crashed") in every run with 8 or 15 at once and in
  # one of two with 4, and every process attached to it then waits for its answer until
  # the test's time-out. At two it never did; the suite takes about 35 s that way.
  # A failed case is run once more (its first failure stays in the log): in one of about
  # ten full runs the stand-in powershell.exe of the file-dialog case came back as the
  # dialog error within 27 ms, which 90 further runs of it, alone and beside the agent
  # test, never showed again. The Linux variants get no second run.
  ctest --test-dir "$dir" --output-on-failure -j "${KESTO_WINE_JOBS:-2}" --repeat until-pass:2
}

variant=${1:-all}
case "$variant" in
  release) run_release ;;
  sanitize) run_sanitize ;;
  fuzz) run_fuzz ;;
  tsan) run_tsan ;;
  windows) run_windows ;;
  all) run_release; run_sanitize; run_fuzz; run_tsan ;;
  *) echo "usage: scripts/test.sh [release|sanitize|fuzz|tsan|windows|all]" >&2; exit 2 ;;
esac
