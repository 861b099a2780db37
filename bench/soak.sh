#!/usr/bin/env bash
# Soak run (not part of CI): ten minutes of mixed load against the plugin,
# its resident memory, threads and open descriptors sampled every 5 seconds,
# then a plot of the three.
#
#   bash bench/soak.sh
#
# Knobs (environment): SECONDS_TOTAL (600), INTERVAL (5), WARMUP (60),
# CALLERS (8), BUILD_DIR (build-bench), OUT_DIR (BUILD_DIR/soak-out).
# Fails when a figure grows by more than 5 % after the warm-up or a call
# gets a wrong answer.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build-bench}
OUT=${OUT_DIR:-$BUILD/soak-out}
cmake -S "$ROOT" -B "$BUILD" -G Ninja >/dev/null
ninja -C "$BUILD" -j"${JOBS:-2}" vantrel_soak >/dev/null
mkdir -p "$OUT"

status=0
"$BUILD/bench/vantrel_soak" --seconds "${SECONDS_TOTAL:-600}" --interval "${INTERVAL:-5}" \
  --warmup "${WARMUP:-60}" --callers "${CALLERS:-8}" --csv "$OUT/soak.csv" \
  | tee "$OUT/soak.txt" || status=$?

W=${WARMUP:-60} I=${INTERVAL:-5}
if command -v gnuplot >/dev/null; then
  # Each figure as a percentage of its first sample after the warm-up.
  gnuplot > "$OUT/soak-plot.txt" <<PLOT
set terminal dumb size 90,24
set datafile separator ","
first = $W/$I - 1
stats "$OUT/soak.csv" skip 1 every ::first::first using 2 name "R" nooutput
stats "$OUT/soak.csv" skip 1 every ::first::first using 3 name "T" nooutput
stats "$OUT/soak.csv" skip 1 every ::first::first using 4 name "F" nooutput
set key top right
set xlabel "seconds"
set ylabel "% of first after warm-up"
set yrange [80:120]
set arrow from $W,80 to $W,120 nohead
plot "$OUT/soak.csv" skip 1 using 1:(\$2/R_mean*100) with lines title "resident memory", \
     "" skip 1 using 1:(\$3/T_mean*100) with lines title "threads", \
     "" skip 1 using 1:(\$4/F_mean*100) with lines title "open descriptors"
PLOT
  cat "$OUT/soak-plot.txt"
fi
exit "$status"
