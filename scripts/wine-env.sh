# Sourced by the scripts that run a Windows build's programs under Wine (e2e-programs.sh for
# check-window-e2e.sh and check-station-e2e.sh; check-windows-cli-interrupt.sh,
# check-windows-postgres.sh and check-windows-serve.sh):
#   wine_for_build BUILD_DIR
# finds wine64 (false when it is not installed), sets $wine and $qt_prefix (the build's Qt, from
# its CMakeCache.txt; empty when none), and exports what the programs need: WINEPATH (the Qt and
# MinGW-w64 runtime DLL folders, unless already set), WINEPREFIX (the build's own prefix, unless
# set), quiet Wine, no Mono or Gecko prompts, no display. winepath_of PATH gives the Windows name
# of a Linux path (Z: is the Linux root in every prefix). find_windows_cli, skip and stop_programs
# serve the checks that drive qv310.exe from outside.

# skip WHY...: says why the check does not run, and ends it with status 0.
skip() {
    echo "SKIPPED: $*"
    exit 0
}

# find_windows_cli BUILD_DIR: for the checks that drive qv310.exe and qv310-vprog.exe from outside.
# Sets $build, $qv310 and $vprog (absolute paths) and Wine for that build (wine_for_build); without
# them, or without Wine, the check says SKIPPED.
find_windows_cli() {
    build=$(cd "$1" 2>/dev/null && pwd || true)
    [ -n "$build" ] || skip "no Windows build folder"
    qv310=$(find "$build" -name qv310.exe -type f -not -path '*/stage/*' 2>/dev/null | head -n 1 || true)
    vprog=$(find "$build" -name qv310-vprog.exe -type f -not -path '*/stage/*' 2>/dev/null | head -n 1 || true)
    [ -n "$qv310" ] && [ -n "$vprog" ] || skip "no qv310.exe and qv310-vprog.exe in $build"
    wine_for_build "$build" || skip "Wine (wine64) is not installed"
}

# stop_programs: Ctrl-C (SIGINT) to every program whose process id is in $pids, then waits for each.
stop_programs() {
    local pid
    for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}

winepath_of() { printf 'Z:%s' "$1" | tr / '\\'; }

wine_for_build() {
    local build=$1 candidate qt_dir dir parts=()
    wine=""
    for candidate in /usr/lib/wine/wine64 "$(command -v wine64 || true)"; do
        if [ -n "$candidate" ] && [ -x "$candidate" ]; then wine="$candidate"; break; fi
    done
    [ -n "$wine" ] || return 1
    qt_dir=$(sed -n 's/^Qt5_DIR:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
    qt_prefix=""
    [ -n "$qt_dir" ] && qt_prefix=$(cd "$qt_dir/../../.." 2>/dev/null && pwd || true)
    if [ -z "${WINEPATH:-}" ]; then
        [ -n "$qt_prefix" ] && parts+=("$(winepath_of "$qt_prefix/bin")")
        for dir in /usr/lib/gcc/x86_64-w64-mingw32/*-posix /usr/x86_64-w64-mingw32/lib; do
            [ -d "$dir" ] && parts+=("$(winepath_of "$dir")")
        done
        WINEPATH=$(IFS=';'; echo "${parts[*]}")
        export WINEPATH
    fi
    export WINEPREFIX="${WINEPREFIX:-$build/wine-prefix}"
    # QV_WINEDEBUG=warn+heap (say) turns Wine's own checks on for a run by hand.
    export WINEDEBUG=${QV_WINEDEBUG:--all}
    export WINEDLLOVERRIDES="mscoree,mshtml="
    unset DISPLAY
}
