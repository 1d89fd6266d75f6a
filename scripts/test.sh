#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test. Two lanes run side by side
# after the packages:
#
#   Linux lane (in the foreground)
#     1. every test through ctest under AddressSanitizer and UndefinedBehaviorSanitizer, the bench
#        programs built with them;
#     2. ThreadSanitizer over the tests that cross threads (worker hand-over, transactions,
#        hot-plug, console sessions, rounds, the station, the service), three programs at a time;
#     3. a bounded fuzz run of every parser (libFuzzer, ASan, UBSan), two harnesses at a time;
#     4. the Debian package: built, checked (lintian, desktop and AppStream validators),
#        installed, every program started, purged again (scripts/test-package.sh; needs root or
#        sudo).
#   Windows lane (in the background, log in out/windows-lane.log)
#     5. the libraries for Windows from the cache (~/.cache/qv310-isp) or built: Qt in one job,
#        SQLite, OpenSSL and libpq, cpp-httplib, libsodium and minizip in another;
#     6. the Qt-free core with MinGW-w64 and its checks under Wine, beside the libraries;
#     7. the whole tool and the zip; the Windows tests and the window end to end against
#        qv310-vprog.exe under Wine; the zip unpacked and started under Wine on Xvfb.
#
# QV_TEST_QUICK=1 runs only the plain debug build and its tests (no unity build, so that two
# files' same-named local helpers can never hide each other there).
#
# While the libraries for Windows compile, the Linux builds after the first run at a lower
# priority (nice 10): the libraries are the longest chain of the run, and the ASan tests, which
# mostly wait, run beside them. Every stage's wall and processor time is
# printed at the end, held against its budget below (docs/testing.md has the same table) and
# appended to out/stage-times.tsv; the eight slowest tests follow each ctest run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

# ---------------------------------------------------------------------------------------------
# Budgets: seconds of wall time per stage on a quiet 2-core machine without any cache. A stage
# more than 15 % over its budget, or a run over 45 minutes, is warned about at the end.
# ---------------------------------------------------------------------------------------------
declare -A budget=(
    [packages]=150
    [debug]=600
    [asan]=1080
    [tsan]=660
    [fuzz]=240
    [package]=180
    [windows-libraries]=1500
    [windows-core]=90
    [windows-tool]=420
    [windows-tests]=240
    [windows-zip]=100
    [waiting-for-windows]=60
)
run_budget=2700

started=$(date +%s)
mkdir -p out
times_file="$root/out/stage-times.tsv"
[ -f "$times_file" ] || printf 'date\tcommit\tstage\twall_s\tcpu_s\tbudget_s\tresult\n' >"$times_file"
commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
ticks=$(getconf CLK_TCK)
lane_results="$root/out/stage-results.tmp"
: >"$lane_results"

# Processor time (1/100 s) of the lane's finished children, from /proc (fields 16, 17 after the
# command name) of the lane's shell, whose process stage_begin notes (a command substitution runs
# in a process of its own).
children_cpu() {
    local stat
    stat=$(</proc/"$stage_pid"/stat)
    stat=${stat##*) }
    read -r -a fields <<<"$stat"
    echo $(((fields[13] + fields[14]) * 100 / ticks))
}

# stage_begin KEY TITLE / stage_end [RESULT]: one stage of the current lane.
stage_begin() {
    stage_key=$1
    shift
    stage_title="$*"
    stage_pid=$BASHPID
    stage_t0=$(date +%s)
    stage_c0=$(children_cpu)
    lane_alive_at_begin=0
    if [ -n "${windows_pid:-}" ] && kill -0 "$windows_pid" 2>/dev/null; then lane_alive_at_begin=1; fi
    printf '\n==== %s ====\n' "$stage_title"
}
stage_end() {
    local result=${1:-passed} wall cpu
    wall=$(($(date +%s) - stage_t0))
    cpu=$(($(children_cpu) - stage_c0))
    # The Windows lane is a child of the Linux lane's shell: when it ended during this stage, its
    # processor time (counted in its own stages) came in with it and is taken out again.
    if [ "$lane_alive_at_begin" = 1 ] && ! kill -0 "$windows_pid" 2>/dev/null && [ -f "$windows_cpu" ]; then
        cpu=$((cpu - $(<"$windows_cpu")))
    fi
    cpu=$((cpu / 100))
    printf '%s\t%s\t%s\t%d\t%d\t%s\t%s\n' "$(date -u +%Y-%m-%dT%H:%M:%SZ)" "$commit" "$stage_key" "$wall" "$cpu" \
        "${budget[$stage_key]:-}" "$result" >>"$times_file"
    printf '%s\t%d\t%d\t%s\t%s\n' "$stage_key" "$wall" "$cpu" "$result" "$stage_title" >>"$lane_results"
}

stage_report() {
    local now total key wall cpu result title limit warnings=()
    now=$(date +%s)
    total=$((now - started))
    echo
    echo "Stage times (wall s, processor s, budget s):"
    while IFS=$'\t' read -r key wall cpu result title; do
        limit=${budget[$key]:-}
        printf '  %5d  %5d  %5s  %-7s %s\n' "$wall" "$cpu" "${limit:--}" "$result" "$title"
        if [ -n "$limit" ] && [ "$wall" -gt $((limit * 115 / 100)) ]; then
            warnings+=("WARNING: stage '$key' took $wall s, more than 15 % over its budget of $limit s")
        fi
    done <"$lane_results"
    printf '  %5d         %5d           in all\n' "$total" "$run_budget"
    if [ "${QV_TEST_QUICK:-0}" != 1 ] && [ "$total" -gt "$run_budget" ]; then
        warnings+=("WARNING: the run took $total s, over its budget of $run_budget s (45 minutes)")
    fi
    local w
    for w in "${warnings[@]}"; do echo "$w"; done
}

# slowest_tests BUILD_DIR: the eight tests that took longest in the last ctest run there.
slowest_tests() {
    local cost="$1/Testing/Temporary/CTestCostData.txt"
    [ -f "$cost" ] || return 0
    echo "Slowest tests (s):"
    sed '/^---/,$d' "$cost" | sort -k3,3 -g -r | head -n 8 | awk '{ printf "  %7.1f  %s\n", $3, $1 }'
}

# parallel_jobs N LOG_DIR: runs the commands read from standard input ("NAME<TAB>COMMAND" per
# line, COMMAND for bash -c), at most N at a time, each with its output in LOG_DIR/NAME.log.
# Prints a line per command as it ends and the log of each that failed; fails when any did.
parallel_jobs() {
    local limit=$1 logs=$2 name command pid failed=0 running=0
    local -A names=() begun=()
    mkdir -p "$logs"
    finish_one() {
        local done_pid status=0
        wait -n -p done_pid || status=$?
        running=$((running - 1))
        if [ "$status" -eq 0 ]; then
            printf '  ok      %4d s  %s\n' "$(($(date +%s) - begun[$done_pid]))" "${names[$done_pid]}"
        else
            printf '  FAILED  %4d s  %s (exit %d)\n' "$(($(date +%s) - begun[$done_pid]))" "${names[$done_pid]}" "$status"
            tail -n 80 "$logs/${names[$done_pid]}.log"
            failed=1
        fi
    }
    while IFS=$'\t' read -r name command; do
        [ -n "$name" ] || continue
        while [ "$running" -ge "$limit" ]; do finish_one; done
        bash -c "$command" >"$logs/$name.log" 2>&1 </dev/null &
        pid=$!
        names[$pid]=$name
        begun[$pid]=$(date +%s)
        running=$((running + 1))
    done
    while [ "$running" -gt 0 ]; do finish_one; done
    return "$failed"
}

jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen

# The link is the slowest step of a test program's build; mold (or lld) does it in a third of
# GNU ld's time.
fast_linker=()
for linker in mold lld; do
    if command -v "ld.$linker" >/dev/null; then
        fast_linker=(-DCMAKE_EXE_LINKER_FLAGS="-fuse-ld=$linker" -DCMAKE_SHARED_LINKER_FLAGS="-fuse-ld=$linker"
            -DCMAKE_MODULE_LINKER_FLAGS="-fuse-ld=$linker")
        break
    fi
done
# The sanitizer builds: batches of eight files compiled as one, line tables only for debug
# information (enough for the sanitizers' stack traces with file and line).
sanitizer_build=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=8
    -DCMAKE_CXX_FLAGS_DEBUG=-g1 "${fast_linker[@]}")

stage_begin packages "packages"
# Every package of every stage now, so that nothing running in the background meets the package
# lock.
if [ "${QV_TEST_QUICK:-0}" = 1 ]; then
    bash scripts/install-deps.sh mold
else
    bash scripts/install-deps.sh mold dpkg-dev help2man lintian desktop-file-utils appstream xdotool x11-utils
    bash scripts/build-windows.sh --deps-only
fi
stage_end

if [ "${QV_TEST_QUICK:-0}" = 1 ]; then
    stage_begin debug "debug build and tests"
    cmake -S . -B out/test -DCMAKE_BUILD_TYPE=Debug "${fast_linker[@]}"
    cmake --build out/test -j"$jobs"
    status=0
    ctest --test-dir out/test --output-on-failure -j"$jobs" || status=$?
    slowest_tests out/test
    [ "$status" -eq 0 ] && stage_end || { stage_end failed; stage_report; exit 1; }
    stage_report
    exit 0
fi

# ---------------------------------------------------------------------------------------------
# The Windows lane, in the background. Same session (and so the same scheduling group) as the
# Linux lane, so that the priorities below hold between the two; a process group of its own, so
# that it can be stopped as a whole.
# ---------------------------------------------------------------------------------------------
libs_done="$root/out/windows-libraries.done"
asan_built="$root/out/asan-build.done"
windows_failed="$root/out/windows-lane.failed"
windows_cpu="$root/out/windows-lane.cpu"
rm -f "$libs_done" "$asan_built" "$windows_failed" "$windows_cpu"
windows_lane() {
    set -euo pipefail
    local status=0 qt_pid others_pid core_pid
    # The Qt-free core needs none of the libraries: it is built and checked beside them.
    (
        stage_begin windows-core "Windows: the device and protocol core (MinGW-w64), its checks under Wine (beside the libraries)"
        if bash scripts/check-windows-build.sh >out/windows-core.log 2>&1 </dev/null; then
            tail -n 3 out/windows-core.log
            stage_end
        else
            tail -n 60 out/windows-core.log
            stage_end failed
            exit 1
        fi
    ) &
    core_pid=$!
    stage_begin windows-libraries "Windows: the libraries (Qt; SQLite, OpenSSL, libpq, cpp-httplib, libsodium, minizip)"
    bash scripts/build-windows.sh --qt-only >out/windows-qt.log 2>&1 </dev/null &
    qt_pid=$!
    bash scripts/build-windows.sh --libs-only --without-qt >out/windows-libs.log 2>&1 </dev/null &
    others_pid=$!
    wait "$qt_pid" || { status=1; tail -n 60 out/windows-qt.log; }
    wait "$others_pid" || { status=1; tail -n 60 out/windows-libs.log; }
    grep -hE "^(configure|amalgamation):|^(qtbase|SQLite|OpenSSL|libpq|cpp-httplib|libsodium|minizip).* (built|static)|from the cache" \
        out/windows-qt.log out/windows-libs.log || true
    touch "$libs_done"
    [ "$status" -eq 0 ] || { stage_end failed; return 1; }
    stage_end
    wait "$core_pid" || return 1

    stage_begin windows-tool "Windows: the whole tool and the zip"
    bash scripts/build-windows.sh || { stage_end failed; return 1; }
    stage_end

    # One of the Windows tests draws serial numbers with the Linux qv310 of the ASan build at the
    # same time (scripts/check-windows-postgres.sh).
    while [ ! -f "$asan_built" ]; do sleep 5; done
    stage_begin windows-tests "Windows: the tests and the window end to end against qv310-vprog.exe, under Wine"
    status=0
    ctest --test-dir out/windows-qt --output-on-failure -j"$jobs" || status=$?
    slowest_tests out/windows-qt
    [ "$status" -eq 0 ] || { stage_end failed; return 1; }
    stage_end

    stage_begin windows-zip "Windows: the zip unpacked and started under Wine on Xvfb"
    bash scripts/check-windows-zip.sh || { stage_end failed; return 1; }
    stage_end
}
set -m
(
    status=0
    windows_lane || status=$?
    stage_pid=$BASHPID
    children_cpu >"$windows_cpu"
    [ "$status" -eq 0 ] || touch "$windows_failed"
    exit "$status"
) >out/windows-lane.log 2>&1 </dev/null &
windows_pid=$!
set +m
echo "Windows lane: running in the background (out/windows-lane.log)"
stop_windows_lane() {
    if [ -n "$windows_pid" ]; then kill -- "-$windows_pid" 2>/dev/null || true; fi
}
trap stop_windows_lane EXIT

# A Linux build after the first (and the fuzz run, which is all processor time): at nice 10 while
# the libraries for Windows still compile. (The ASan build runs at normal priority: its tests,
# which mostly wait, then run while the libraries compile and leave them the processor time they
# do not use.)
while_libraries_compile_nice() {
    if [ -f "$libs_done" ]; then
        "$@"
    else
        nice -n 10 "$@"
    fi
}
# Ends the run at once when the Windows lane failed (called between the Linux stages).
windows_lane_failed_fast() {
    [ -f "$windows_failed" ] || return 0
    wait "$windows_pid" || true
    windows_pid=""
    echo "---- out/windows-lane.log (last 150 lines) ----"
    tail -n 150 out/windows-lane.log
    stage_report
    echo "FAILED: the Windows lane (out/windows-lane.log)"
    exit 1
}
# Ends the run when a Linux stage failed, after the Windows lane's stages were reported.
linux_failed() {
    stage_end failed
    stop_windows_lane
    windows_pid=""
    stage_report
    echo "FAILED: $1"
    exit 1
}

# ---------------------------------------------------------------------------------------------
# The Linux lane
# ---------------------------------------------------------------------------------------------
stage_begin asan "AddressSanitizer + UndefinedBehaviorSanitizer: build, every test, the bench programs built"
cmake -S . -B out/asan -DQV_SANITIZE=address,undefined "${sanitizer_build[@]}" || linux_failed "ASan configure"
cmake --build out/asan -j"$jobs" || linux_failed "ASan build"
touch "$asan_built"
# ctest starts the longest tests first when it knows their times: a fresh build folder takes them
# from the hints kept with the tests.
costs=out/asan/Testing/Temporary/CTestCostData.txt
if [ ! -f "$costs" ]; then
    mkdir -p "$(dirname "$costs")"
    grep -v '^#' tests/ctest-cost-hints.txt >"$costs"
fi
status=0
ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1" \
LSAN_OPTIONS="suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    ctest --test-dir out/asan --output-on-failure -j4 || status=$?
slowest_tests out/asan
[ "$status" -eq 0 ] || linux_failed "tests under ASan+UBSan"
stage_end

windows_lane_failed_fast
stage_begin tsan "ThreadSanitizer: worker hand-over, transactions, hot-plug, console sessions, rounds, the station, the service"
threaded_tests=(tests/usb/qv_usb_tests tests/protocol/qv_protocol_link tests/protocol/qv_protocol_firmware tests/targetcode/qv_target_tests tests/app/qv_app_window_tests tests/cli/qv_cli_tests tests/station/qv_station_tests tests/engine/qv_engine_tests tests/serve/qv_serve_tests tests/libusb/qv_libusb_tests)
cmake -S . -B out/tsan -DQV_SANITIZE=thread -DQV_BUILD_BENCH=OFF "${sanitizer_build[@]}" || linux_failed "TSan configure"
while_libraries_compile_nice cmake --build out/tsan -j"$jobs" --target $(for t in "${threaded_tests[@]}"; do basename "$t"; done) ||
    linux_failed "TSan build"
tsan_options="suppressions=$root/tests/sanitizers/tsan.supp:halt_on_error=1:second_deadlock_stack=1"
# The libusb backend against an emulated USB programmer runs under umockdev's preload library.
preload=$(find /usr/lib -name 'libumockdev-preload.so.0' | head -n 1)
cli_shards=3
{
    for t in "${threaded_tests[@]}"; do
        name=$(basename "$t")
        case "$name" in
            qv_app_window_tests)
                printf '%s\tTSAN_OPTIONS=%q out/tsan/%s --gtest_filter=%q --gtest_brief=1\n' "$name" "$tsan_options" "$t" 'Hotplug*' ;;
            qv_libusb_tests)
                printf '%s\tTSAN_OPTIONS=%q LD_PRELOAD=%q out/tsan/%s --gtest_brief=1\n' "$name" \
                    "suppressions=$root/tests/libusb/tsan.supp:halt_on_error=1" "$preload" "$t" ;;
            qv_cli_tests)
                for ((shard = 0; shard < cli_shards; shard++)); do
                    printf '%s-%d\tTSAN_OPTIONS=%q GTEST_TOTAL_SHARDS=%d GTEST_SHARD_INDEX=%d out/tsan/%s --gtest_brief=1\n' \
                        "$name" "$shard" "$tsan_options" "$cli_shards" "$shard" "$t"
                done ;;
            *)
                printf '%s\tTSAN_OPTIONS=%q out/tsan/%s --gtest_brief=1\n' "$name" "$tsan_options" "$t" ;;
        esac
    done
} | parallel_jobs 3 out/tsan/logs || linux_failed "tests under ThreadSanitizer (logs in out/tsan/logs)"
stage_end

windows_lane_failed_fast
stage_begin fuzz "fuzz smoke run: every reader of outside bytes, a bounded number of inputs each"
while_libraries_compile_nice env QV_FUZZ_PARALLEL=2 bash fuzz/run-smoke.sh 20000 || linux_failed "fuzz smoke run"
stage_end

windows_lane_failed_fast
stage_begin package "Debian package: build, lintian and validators, install, start, purge"
if [ "$(id -u)" -eq 0 ]; then
    bash scripts/test-package.sh || linux_failed "Debian package"
else
    sudo bash scripts/test-package.sh || linux_failed "Debian package"
fi
stage_end

# ---------------------------------------------------------------------------------------------
# The Windows lane's end
# ---------------------------------------------------------------------------------------------
stage_begin waiting-for-windows "waiting for the Windows lane"
windows_status=0
wait "$windows_pid" || windows_status=$?
windows_pid=""
stage_end
if [ "$windows_status" -ne 0 ]; then
    echo "---- out/windows-lane.log (last 150 lines) ----"
    tail -n 150 out/windows-lane.log
    stage_report
    echo "FAILED: the Windows lane (out/windows-lane.log)"
    exit 1
fi
grep -E "^Slowest tests|^  +[0-9.]+  " out/windows-lane.log || true
stage_report
echo "all stages passed"
