#!/usr/bin/env bash
# A Windows program under Wine starts even when the Linux heap of Wine's loader lies where Windows'
# shared user data page must be (0x7ffe0000).
#
# Linux places a program's brk heap at a random address up to 1 GiB above the program, and Wine's
# loader is a program at 0x7d000000: now and then the heap of a new Wine process begins just below
# that page and grows over it. The process then ends before it has started ("failed to map the
# shared user data", hidden by WINEDEBUG=-all), and the CreateProcessW that started it fails with
# ERROR_INTERNAL_ERROR (1359). Wine's preloader (Debian's wine64-preloader) holds those addresses
# before the heap can grow there; without it a test that starts a few hundred programs failed
# about one run in ten.
#
# The check makes that placement happen every time: with the random placement off (setarch -R)
# the heap begins right after the loader, and tests/harness/HeapOverSharedPage.c, preloaded into
# every process, grows it over the page. qv310.exe --version must then run as always.
#
#   scripts/check-wine-process-start.sh [BUILD_DIR]   (default out/windows-qt)
#
# Exit status: 0 passed or skipped (no Windows build, no Wine), 1 failed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
# shellcheck source=wine-env.sh
. "$root/scripts/wine-env.sh"
find_windows_cli "${1:-$root/out/windows-qt}"

fail() {
    echo "FAILED: $*"
    exit 1
}
cc=$(command -v cc || command -v gcc || true)
[ -n "$cc" ] || fail "no C compiler for the preloaded library"
command -v setarch > /dev/null || fail "no setarch (util-linux)"

work=$(mktemp -d "${TMPDIR:-/tmp}/qv310-wine-start.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$cc" -shared -fPIC -O2 -Wall -Wextra -Werror -o "$work/heap-over-shared-page.so" \
    "$root/tests/harness/HeapOverSharedPage.c"

# Wine's own error line names the cause when the program does not start.
export WINEDEBUG=-all,err+virtual
status=0
QV_HEAP_PROBE_LOG="$work/heap.log" LD_PRELOAD="$work/heap-over-shared-page.so" \
    setarch "$(uname -m)" -R timeout 120 "$wine" "$qv310" --version > "$work/output" 2>&1 || status=$?

show() {
    echo "--- qv310.exe --version (exit $status):"
    cat "$work/output"
    echo "--- the heap of each process (pid, outcome, where it began):"
    cat "$work/heap.log" 2>/dev/null || echo "(no line: the library was not loaded)"
}
# The check proves something only when a Wine process had its heap below the page.
if ! grep -q -E '^[0-9]+ (covered|held) ' "$work/heap.log" 2>/dev/null; then
    show
    fail "no Wine process began its heap below 0x7ffe0000 (did setarch -R take effect?)"
fi
if [ "$status" -ne 0 ] || ! grep -q '^qv310 ' "$work/output"; then
    show
    fail "a Windows program did not start when its loader's heap lay over 0x7ffe0000, where \
Windows' shared user data page must be: Wine runs without its preloader (install wine64-preloader)"
fi
echo "PASSED: qv310.exe started with the heap of its loader pushed over 0x7ffe0000 ($(grep -c -E ' (covered|held) ' "$work/heap.log") Wine processes began their heap below it)"
