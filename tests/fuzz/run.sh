#!/usr/bin/env bash
# Runs one fuzz target for a while, starting from its seed corpus.
#
#   tests/fuzz/run.sh <target binary> <seed corpus dir> <seconds> [libFuzzer options]
#
# New inputs go to a scratch corpus (kept with KEEP_CORPUS=dir), never into
# the seeds in the source tree; a crasher is written to the working
# directory as crash-<sha1> (or leak-, timeout-, oom-) and fails the run.
set -euo pipefail
target=$1 seeds=$2 seconds=$3
shift 3
scratch=${KEEP_CORPUS:-}
if [[ -z $scratch ]]; then
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
fi
mkdir -p "$scratch"
dict=()
[[ -f $seeds.dict ]] && dict=(-dict="$seeds.dict")
"$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
  -print_final_stats=1 "${dict[@]}" "$@" "$scratch" "$seeds"
