#!/usr/bin/env bash
# The line's service on Windows: qv310.exe serve under Wine owns two virtual programmers
# (qv310-vprog.exe, one failing its CRC check) and is driven from the Linux side over HTTP on
# loopback, as a test rig would (scripts/serve-smoke.py: programmers, jobs, the page, a run with
# one board passed and one failed, records, the event stream, a refused job name); then Ctrl-C
# (SIGINT, which Wine turns into the console's Ctrl-C) stops the idle service with status 0.
#
#   scripts/check-windows-serve.sh [BUILD_DIR]   (default out/windows-qt)
#
# Exit status: 0 passed or skipped (no Windows build, no Wine), 1 failed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
# shellcheck source=wine-env.sh
. "$root/scripts/wine-env.sh"
find_windows_cli "${1:-$root/out/windows-qt}"

work=$(mktemp -d "${TMPDIR:-/tmp}/qv310-serve-windows.XXXXXX")
pids=()
cleanup() {
    stop_programs
    rm -rf "$work"
}
trap cleanup EXIT

cp "$root/data/Flash.ini" "$work/Flash.ini"
mkdir "$work/jobs"
python3 - "$work/jobs" <<'PY'
import hashlib, json, random, sys
rng = random.Random(32)
mcu = bytearray(rng.getrandbits(8) for _ in range(60000))
mcu[4:8] = bytes([0x01, 0xA1, 0x00, 0x00])
open(sys.argv[1] + "/mcu.bin", "wb").write(mcu)
step = {"program-mcu": "mcu.bin", "addr": "0xA000", "sha256": hashlib.sha256(mcu).hexdigest()}
open(sys.argv[1] + "/line.json", "w").write(json.dumps({"steps": [step]}))
PY

# shellcheck source=check-helpers.sh
. "$root/scripts/check-helpers.sh"

echo "==== qv310.exe serve under Wine, driven over HTTP from Linux"
cd "$work"
devices=()
for n in 1 2; do
    name="serve$n-$$"
    args=(--name "$name" --board-id "0x$n")
    [ "$n" = 2 ] && args+=(--fault crc-status-mismatch --fault-at 1)
    "$wine" "$vprog" "${args[@]}" >"$work/vprog$n.txt" 2>&1 </dev/null &
    pids+=($!)
    wait_for "$work/vprog$n.txt" "Device path:" 30 || { echo "FAILED: qv310-vprog.exe did not plug in"; cat "$work/vprog$n.txt"; exit 1; }
    devices+=(-d "virtual:\\\\.\\pipe\\qv310-isp\\$name")
done

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$wine" "$qv310" serve --listen "127.0.0.1:$port" --jobs jobs --record records.db "${devices[@]}" \
    >serve.out 2>serve.err </dev/null &
serve_pid=$!
pids+=("$serve_pid")

check "the API from Linux: programmers, jobs, page, a run with one PASS and one FAIL, records, events, refusals" \
    'python3 "$root/scripts/serve-smoke.py" "http://127.0.0.1:$port" line.json'

code=0
if kill -INT "$serve_pid" 2>/dev/null; then
    wait "$serve_pid" || code=$?
else
    wait "$serve_pid" || code=$?
    echo "qv310.exe serve had ended before the Ctrl-C (status $code)"
    code=-1
fi
check "Ctrl-C stops the idle service with status 0 (was $code)" '[ "$code" -eq 0 ]'
if [ "$failures" -ne 0 ]; then
    echo "---- serve.out"; tail -n 40 serve.out; echo "---- serve.err"; tail -n 40 serve.err
    exit 1
fi
echo "passed"
