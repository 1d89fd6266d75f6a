#!/usr/bin/env bash
# Fuzz smoke run: builds every harness with Clang (libFuzzer, ASan, UBSan) in out/fuzz, then runs
# each one for a bounded number of inputs, starting from its committed corpus. New inputs go to a
# scratch directory, never into the committed corpus. Exits non-zero when a harness does not
# build, or finds a crash, a leak, a sanitizer report or a broken invariant; the input that did it
# is left in out/fuzz/findings/<harness>/.
#
#   fuzz/run-smoke.sh [runs-per-harness]     (default 20000)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build="$root/out/fuzz"
runs="${1:-20000}"
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 2 ] && jobs=2

harnesses=(settings flash_catalogue code_image ui_formats firmware_header replies job_file serial serve_request package)

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug \
    -DQV_BUILD_BENCH=OFF >/dev/null
make -C "$build" -j"$jobs" "${harnesses[@]/#/qv_fuzz_}" >/dev/null

export QT_QPA_PLATFORM=offscreen
status=0
for name in "${harnesses[@]}"; do
    scratch="$build/scratch/$name"
    findings="$build/findings/$name"
    rm -rf "$scratch"
    mkdir -p "$scratch" "$findings"
    start=$(date +%s.%N)
    extra=()
    # Qt and the virtual programmer keep allocations across inputs; a leak scan after every
    # input would triple this harness's time. Leaks are still looked for at exit.
    [ "$name" = firmware_header ] && extra=(-detect_leaks=0)
    # Qt's JSON parser leaks on a key given twice (fuzz/lsan-qt-json.supp): that one stack is
    # suppressed, which needs whole stacks through Qt, so the slow unwinder.
    sanitizers=()
    [ "$name" = package ] && sanitizers=(ASAN_OPTIONS=fast_unwind_on_malloc=0
        LSAN_OPTIONS=suppressions="$root/fuzz/lsan-qt-json.supp")
    if env "${sanitizers[@]}" "$build/fuzz/qv_fuzz_$name" -runs="$runs" -max_len=8192 -seed=1 -rss_limit_mb=2048 "${extra[@]}" \
        -artifact_prefix="$findings/" "$scratch" "$root/fuzz/corpus/$name" >"$build/$name.log" 2>&1; then
        result=ok
    else
        result=FAILED
        status=1
    fi
    end=$(date +%s.%N)
    execs=$(grep -oE '^Done [0-9]+ runs' "$build/$name.log" | grep -oE '[0-9]+' || true)
    printf '%-16s %-6s %8s runs %6.1f s\n' "$name" "$result" "${execs:-?}" "$(echo "$end - $start" | bc)"
    if [ "$result" != ok ]; then
        tail -n 40 "$build/$name.log" >&2
    fi
done
exit $status
