#!/usr/bin/env bash
# qv310.exe under Wine against a real PostgreSQL 15 server, as a Windows station of a line uses
# it: the server runs here (an unprivileged initdb on a private port, TLS with a certificate of its
# own, password logins), qv310.exe reaches it over TCP through the libpq and OpenSSL the Windows
# build links. Checked: a row written over TLS (sslmode=require, and verify-full against the
# server's certificate); a wrong password refused before anything is sent (exit 4), with no
# password in any output; the server stopped, the row kept in the Windows spool, the server back
# and "records sync" uploading it; serial numbers drawn by qv310.exe and by the Linux qv310 at
# once from one pool, never the same number twice.
#
#   scripts/check-windows-postgres.sh [BUILD_DIR [LINUX_BUILD_DIR]]
#       (defaults out/windows-qt, and out/test or else out/asan; without a Linux build the last
#       check is skipped)
#
# Exit status: 0 passed or skipped (no Windows build with libpq, no Wine, no server), 1 failed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
# The Linux build: the one named, else the quick debug build, else the ASan build of the full test
# run (its programs then run with the sanitizer options of the tests).
linux_build=""
for candidate in ${2:+"$2"} ${2:-"$root/out/test" "$root/out/asan"}; do
    if [ -x "$candidate/cli/qv310" ] && [ -x "$candidate/vprog/qv310-vprog" ]; then
        linux_build=$(cd "$candidate" && pwd)
        break
    fi
done
if [ -n "$linux_build" ] && grep -q '^QV_SANITIZE:[A-Z]*=address' "$linux_build/CMakeCache.txt" 2>/dev/null; then
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1"
    export LSAN_OPTIONS="suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
fi
# shellcheck source=wine-env.sh
. "$root/scripts/wine-env.sh"
find_windows_cli "${1:-$root/out/windows-qt}"
grep -q '^QV_LIBPQ_LIBRARIES:[A-Z]*=.\+' "$build/CMakeCache.txt" || skip "this Windows build has no libpq"
pg_bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1 || true)
[ -n "$pg_bin" ] && [ -x "$pg_bin/initdb" ] || skip "no PostgreSQL server installed"
command -v openssl >/dev/null || skip "no openssl program to make the server's certificate"

work=$(mktemp -d "${TMPDIR:-/tmp}/qv310-windows-postgres.XXXXXX")
chmod 755 "$work"
run_as=()
if [ "$(id -u)" -eq 0 ]; then run_as=(runuser -u postgres --); fi
pids=()
server_up=0
cleanup() {
    stop_programs
    if [ "$server_up" = 1 ]; then "${run_as[@]}" "$pg_bin/pg_ctl" -D "$work/pg/data" -m immediate -w stop >/dev/null 2>&1 || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=check-helpers.sh
. "$root/scripts/check-helpers.sh"

echo "==== a PostgreSQL server on 127.0.0.1 with TLS"
port=$((30000 + $$ % 20000))
mkdir -p "$work/pg"
printf 'admin-secret\n' >"$work/pg/admin.pw"
openssl req -new -x509 -days 2 -nodes -subj "/CN=localhost" -keyout "$work/pg/server.key" \
    -out "$work/pg/server.crt" >/dev/null 2>&1
chmod 600 "$work/pg/server.key"
cp "$work/pg/server.crt" "$work/root.crt"
[ "${#run_as[@]}" -eq 0 ] || chown -R postgres "$work/pg"
"${run_as[@]}" "$pg_bin/initdb" -D "$work/pg/data" -U admin --auth=scram-sha-256 --pwfile="$work/pg/admin.pw" \
    --no-sync >"$work/initdb.log" 2>&1 || { cat "$work/initdb.log"; exit 1; }
start_server() {
    "${run_as[@]}" "$pg_bin/pg_ctl" -D "$work/pg/data" -w -l "$work/pg/server.log" \
        -o "-k $work/pg -p $port -c listen_addresses=127.0.0.1 -c fsync=off -c log_connections=on -c ssl=on -c ssl_cert_file=$work/pg/server.crt -c ssl_key_file=$work/pg/server.key" \
        start >/dev/null
    server_up=1
}
stop_server() {
    "${run_as[@]}" "$pg_bin/pg_ctl" -D "$work/pg/data" -m immediate -w stop >/dev/null
    server_up=0
}
psql_admin() {
    PGPASSWORD=admin-secret "$pg_bin/psql" -X -A -t -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$port" -U admin "$@"
}
start_server
psql_admin -d postgres -c "CREATE ROLE station LOGIN PASSWORD 'secret'" >/dev/null
psql_admin -d postgres -c "CREATE DATABASE line OWNER station" >/dev/null

url="postgresql://station:secret@127.0.0.1:$port/line?sslmode=require"
root_crt=$(winepath_of "$work/root.crt")
verified_url="postgresql://station:secret@localhost:$port/line?sslmode=verify-full&sslrootcert=$root_crt"
wrong_url="postgresql://station:Wr0ngPassw0rd@127.0.0.1:$port/line?sslmode=require"

cp "$root/data/Flash.ini" "$work/Flash.ini"
python3 - "$work/mcu.bin" <<'EOF'
import random, sys
rng = random.Random(34)
mcu = bytearray(rng.getrandbits(8) for _ in range(20000))
mcu[4:8] = bytes([0x01, 0xA1, 0x00, 0x00])
open(sys.argv[1], "wb").write(mcu)
EOF
mcu_sha=$(sha256sum "$work/mcu.bin" | cut -d' ' -f1)
printf '{"steps": [{"program-mcu": "mcu.bin", "addr": "0xA000", "sha256": "%s", "serial": {"offset": "0x100", "format": "u32le", "first": 1000, "last": 1999}}]}\n' \
    "$mcu_sha" >"$work/serial.json"

cd "$work"
name="pgwin-$$"
"$wine" "$vprog" --name "$name" --trace >"$work/vprog.txt" 2>"$work/vprog.trace" </dev/null &
pids+=($!)
wait_for "$work/vprog.txt" "Device path:" 30 || { echo "FAILED: qv310-vprog.exe did not plug in"; cat "$work/vprog.txt"; exit 1; }
device="virtual:\\\\.\\pipe\\qv310-isp\\$name"
requests() { grep -c " <- " "$work/vprog.trace" 2>/dev/null || true; }
windows_qv310() {  # output-name args...: the exit code in $code
    local out=$1
    shift
    code=0
    "$wine" "$qv310" "$@" >"$work/$out.out" 2>"$work/$out.err" </dev/null || code=$?
}
rows() { psql_admin -d line -c "SELECT count(*) FROM records" 2>/dev/null || echo "?"; }

echo "==== qv310.exe under Wine against the server"
windows_qv310 tls program-mcu mcu.bin -d "$device" --record "$url"
check "a board recorded over TLS (sslmode=require): exit $code" '[ "$code" -eq 0 ] && [ "$(rows)" = 1 ]'
check "the server logged the station's connection with TLS" \
    'grep -q "user=station database=line.*SSL enabled" "$work/pg/server.log"'
windows_qv310 verified program-mcu mcu.bin -d "$device" --record "$verified_url"
check "a board recorded with the server's certificate checked (verify-full): exit $code" \
    '[ "$code" -eq 0 ] && [ "$(rows)" = 2 ]'

before=$(requests)
windows_qv310 wrong program-mcu mcu.bin -d "$device" --record "$wrong_url" --json
check "a wrong password is refused with exit 4 (was $code)" '[ "$code" -eq 4 ]'
check "nothing was sent to the programmer" '[ "$(requests)" = "$before" ]'
check "the password is in no output" '! grep -q "Wr0ngPassw0rd" "$work/wrong.out" "$work/wrong.err"'

stop_server
windows_qv310 away program-mcu mcu.bin -d "$device" --record "$url"
check "the server away: the board keeps its exit code (was $code)" '[ "$code" -eq 0 ]'
check "its row is kept in the Windows spool" 'grep -q "1 row(s) were kept" "$work/away.err"'
start_server
windows_qv310 sync records sync "$url"
check "records sync uploads the kept row: exit $code" '[ "$code" -eq 0 ] && grep -q "^1 row(s) uploaded" "$work/sync.out"'
check "the server holds all three rows" '[ "$(rows)" = 3 ]'

linux_qv310="$linux_build/cli/qv310"
linux_vprog="$linux_build/vprog/qv310-vprog"
if [ -x "$linux_qv310" ] && [ -x "$linux_vprog" ]; then
    echo "==== serial numbers drawn by qv310.exe and the Linux qv310 at once"
    export XDG_RUNTIME_DIR="$work/xdg"
    mkdir -p "$XDG_RUNTIME_DIR"
    chmod 700 "$XDG_RUNTIME_DIR"
    "$linux_vprog" --name linux >"$work/linux-vprog.txt" 2>&1 </dev/null &
    pids+=($!)
    wait_for "$work/linux-vprog.txt" "Device path:" 30 || { echo "FAILED: the Linux qv310-vprog did not plug in"; exit 1; }
    linux_device=$(sed -n 's/^Device path: //p' "$work/linux-vprog.txt" | head -n 1)
    boards=6
    (
        for ((i = 0; i < boards; i++)); do
            "$wine" "$qv310" run serial.json -d "$device" --record "$url" >>"$work/win-serial.out" 2>&1 </dev/null || echo "exit $?" >>"$work/win-serial.fail"
        done
    ) &
    windows_loop=$!
    (
        for ((i = 0; i < boards; i++)); do
            "$linux_qv310" run serial.json -d "$linux_device" --record "$url" >>"$work/linux-serial.out" 2>&1 </dev/null || echo "exit $?" >>"$work/linux-serial.fail"
        done
    ) &
    linux_loop=$!
    wait "$windows_loop" "$linux_loop" || true
    check "every run of both passed" '[ ! -e "$work/win-serial.fail" ] && [ ! -e "$work/linux-serial.fail" ]'
    serial_rows=$(psql_admin -d line -c "SELECT count(serial), count(DISTINCT serial) FROM records WHERE serial IS NOT NULL")
    check "$((boards * 2)) boards, $((boards * 2)) different numbers (rows, distinct: $serial_rows)" \
        '[ "$serial_rows" = "$((boards * 2))|$((boards * 2))" ]'
else
    echo "SKIPPED: serial numbers from Windows and Linux at once (no Linux build in ${2:-out/test or out/asan})"
fi

if [ "$failures" -ne 0 ]; then
    for f in "$work"/*.out "$work"/*.err; do echo "---- ${f#"$work"/}"; cat "$f"; done
    exit 1
fi
echo "passed"
