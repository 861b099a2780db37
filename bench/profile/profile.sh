#!/usr/bin/env bash
# Profiles the plugin under one load-generator scenario and prints where its
# CPU goes (by thread role, and inclusive shares of the frames of a call):
#
#   bash bench/profile/profile.sh [SCENARIO] [BUILD_DIR]
#
# SCENARIO defaults to query-small/plugin/c1. Needs linux-perf; the plugin
# is recorded with DWARF call graphs for 3 s while the scenario runs.
# Output (perf.data, the folded text) goes to BUILD_DIR/profile-out.
#
# SYSCALLS=1 records the plugin's system calls instead (tracepoints, with
# call graphs) and prints how many of each a call makes, by thread and by
# the code that made them: on a virtual machine every system call and
# thread switch is dear, so this is often the better view.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
SCENARIO=${1:-query-small/plugin/c1}
BUILD=${2:-$ROOT/build}
OUT=$BUILD/profile-out
mkdir -p "$OUT"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
  -subj /CN=bench-ca -keyout "$tmp/ca.key" -out "$tmp/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
  -subj /CN=localhost -keyout "$tmp/server.key" -out "$tmp/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:localhost,DNS:api.localhost,DNS:auth.localhost,IP:127.0.0.1\n' >"$tmp/san.ext"
openssl x509 -req -in "$tmp/server.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca.key" -CAcreateserial \
  -days 1 -extfile "$tmp/san.ext" -out "$tmp/server.pem" 2>/dev/null

"$BUILD/bench/vantrel_loadgen" --plugin "$BUILD/dist/holmvik-vantrel-app/vantrel_plugin_linux_amd64" \
  --bare "$BUILD/bench/bare_plugin" --ca "$tmp/ca.pem" --cert "$tmp/server.pem" --key "$tmp/server.key" \
  --only "$SCENARIO" --repeats 1 --measure-ms 6000 >"$OUT/report.md" 2>"$OUT/loadgen.err" &
lg=$!
pid=
for _ in $(seq 100); do
  pid=$(grep -o 'plugin pid [0-9]*' "$OUT/loadgen.err" | awk '{print $3}' || true)
  [[ -n $pid ]] && break
  sleep 0.1
done
[[ -n $pid ]] || { echo "no plugin pid" >&2; wait "$lg"; exit 1; }
sleep 1.5
if [[ -n ${SYSCALLS:-} ]]; then
  events=
  for c in futex poll ppoll epoll_wait read write recvfrom recvmsg sendto sendmsg madvise munmap mmap; do
    events+=${events:+,}syscalls:sys_enter_$c
  done
  perf record -p "$pid" -e "$events" --call-graph dwarf,16384 -o "$OUT/perf.data" -- sleep 3 >/dev/null 2>&1
else
  perf record -p "$pid" --call-graph dwarf,16384 -F 1999 -o "$OUT/perf.data" -- sleep 3 >/dev/null 2>&1
fi
wait "$lg"
grep -E '^  (query|ping|echo)' "$OUT/loadgen.err" || true
if [[ -n ${SYSCALLS:-} ]]; then
  perf script -i "$OUT/perf.data" --no-inline -F comm,event,ip,sym >"$OUT/perf.txt" 2>/dev/null
  python3 "$ROOT/bench/profile/syscalls.py" "$OUT/perf.txt"
  exit 0
fi
# --no-inline: resolving inlined frames through addr2line takes minutes.
perf script -i "$OUT/perf.data" --no-inline -F comm,tid,ip,sym,dso >"$OUT/perf.txt" 2>/dev/null
python3 "$ROOT/bench/profile/fold.py" "$OUT/perf.txt"
