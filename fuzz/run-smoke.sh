#!/usr/bin/env bash
# Fuzz smoke run: builds every harness with Clang (libFuzzer, ASan, UBSan) in out/fuzz, then runs
# each one for a bounded number of inputs, starting from its committed corpus. New inputs go to a
# scratch directory, never into the committed corpus. Exits non-zero when a harness does not
# build, or finds a crash, a leak, a sanitizer report or a broken invariant; the input that did it
# is left in out/fuzz/findings/<harness>/.
#
#   fuzz/run-smoke.sh [runs-per-harness]     (default 20000)
#   QV_FUZZ_PARALLEL=2 fuzz/run-smoke.sh     (two harnesses at a time)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build="$root/out/fuzz"
runs="${1:-20000}"
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 2 ] && jobs=2

harnesses=(settings flash_catalogue code_image ui_formats firmware_header replies job_file serial serve_request package)

# mold (or lld) links in a third of GNU ld's time.
linker=()
for candidate in mold lld; do
    if command -v "ld.$candidate" >/dev/null; then
        linker=(-DCMAKE_EXE_LINKER_FLAGS="-fuse-ld=$candidate" -DCMAKE_SHARED_LINKER_FLAGS="-fuse-ld=$candidate")
        break
    fi
done
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug \
    -DQV_BUILD_BENCH=OFF "${linker[@]}" >/dev/null
make -C "$build" -j"$jobs" "${harnesses[@]/#/qv_fuzz_}" >/dev/null

export QT_QPA_PLATFORM=offscreen
# run_harness NAME: one harness's bounded run; its line of results on standard output, the end of
# its log on standard error when it failed.
run_harness() {
    local name=$1 scratch="$build/scratch/$1" findings="$build/findings/$1" start end execs result
    rm -rf "$scratch"
    mkdir -p "$scratch" "$findings"
    start=$(date +%s.%N)
    local extra=()
    # Qt and the virtual programmer keep allocations across inputs; a leak scan after every
    # input would triple this harness's time. Leaks are still looked for at exit.
    [ "$name" = firmware_header ] && extra=(-detect_leaks=0)
    # Qt's JSON parser leaks on a key given twice (fuzz/lsan-qt-json.supp): that one stack is
    # suppressed, which needs whole stacks through Qt, so the slow unwinder.
    local sanitizers=()
    [ "$name" = package ] && sanitizers=(ASAN_OPTIONS=fast_unwind_on_malloc=0
        LSAN_OPTIONS=suppressions="$root/fuzz/lsan-qt-json.supp")
    if env "${sanitizers[@]}" "$build/fuzz/qv_fuzz_$name" -runs="$runs" -max_len=8192 -seed=1 -rss_limit_mb=2048 "${extra[@]}" \
        -artifact_prefix="$findings/" "$scratch" "$root/fuzz/corpus/$name" >"$build/$name.log" 2>&1; then
        result=ok
    else
        result=FAILED
    fi
    end=$(date +%s.%N)
    execs=$(grep -oE '^Done [0-9]+ runs' "$build/$name.log" | grep -oE '[0-9]+' || true)
    printf '%-16s %-6s %8s runs %6.1f s\n' "$name" "$result" "${execs:-?}" "$(echo "$end - $start" | bc)"
    if [ "$result" != ok ]; then
        tail -n 40 "$build/$name.log" >&2
        return 1
    fi
}

# QV_FUZZ_PARALLEL harnesses at a time (default 1), each with the same bounded number of runs.
parallel=${QV_FUZZ_PARALLEL:-1}
status=0
running=0
for name in "${harnesses[@]}"; do
    if [ "$running" -ge "$parallel" ]; then
        wait -n || status=1
        running=$((running - 1))
    fi
    run_harness "$name" &
    running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
    wait -n || status=1
    running=$((running - 1))
done
exit $status
