#!/usr/bin/env bash
# Runs one fuzz target for a while, starting from its seed corpus.
#
#   tests/fuzz/run.sh <target binary> <seed corpus dir> <seconds> [libFuzzer options]
#
# New inputs go to a scratch corpus (kept with KEEP_CORPUS=dir), never into
# the seeds in the source tree; a crasher is written to the working
# directory as crash-<sha1> (or leak-, timeout-, oom-) and fails the run.
# libFuzzer's own output goes to the terminal when there is one; otherwise
# (under CTest) only its end is shown, and on a failure the finding's report
# and the input itself, in base64, so that a log alone is enough to replay it.
set -euo pipefail
target=$1 seeds=$2 seconds=$3
shift 3
work=$(mktemp -d)
scratch=${KEEP_CORPUS:-$work/corpus}
trap 'rm -rf "$work"' EXIT
mkdir -p "$scratch"
dict=()
[[ -f $seeds.dict ]] && dict=(-dict="$seeds.dict")
run() {
  "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
    -print_final_stats=1 -artifact_prefix="$PWD/" "${dict[@]}" "$@" "$scratch" "$seeds"
}
if [[ -t 2 ]]; then
  run "$@"
  exit
fi
status=0
run "$@" >"$work/log" 2>&1 || status=$?
if ((status == 0)); then
  tail -n 8 "$work/log"
  exit 0
fi
# The report: from the first sanitizer or libFuzzer error to the end.
first=$(grep -n -m1 -E '^==[0-9]+==|ERROR: libFuzzer|runtime error:|^ALARM|Check failed|shown: ' \
  "$work/log" | cut -d: -f1 || true)
sed -n "${first:-1},\$p" "$work/log" | grep -v -E '^"|# Uses:|recommended dictionary' | tail -n 80
for f in $(grep -o -E "Test unit written to \S+" "$work/log" | awk '{print $5}'); do
  [[ -f $f ]] || continue
  echo "--- input $f ($(stat -c %s "$f") bytes), base64:"
  head -c 8192 "$f" | base64 -w 100
done
exit "$status"
