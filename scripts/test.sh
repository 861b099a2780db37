#!/usr/bin/env bash
# Sets up the machine, builds everything and runs all tests: the ordinary
# build (with the fuzz targets' smoke runs when clang is there), then the
# sanitizer builds of scripts/sanitize.sh named in SANITIZERS (default
# "asan tsan"; SANITIZERS= leaves them out).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD_DIR=${BUILD_DIR:-build}
SANITIZERS=${SANITIZERS-asan tsan}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD_DIR"

# The ordinary tests spend most of their time waiting on sockets and
# timers: the sanitizer folders compile meanwhile, at low priority.
builder=
if [[ -n $SANITIZERS ]]; then
  log=$BUILD_DIR/sanitizer-build.log
  # A session of its own, so that everything it started can be ended.
  setsid bash -c 'for s in $0; do
      SANITIZE_STEP=build nice -n 10 bash scripts/sanitize.sh "$s" || exit 1
    done' "$SANITIZERS" >"$log" 2>&1 &
  builder=$!
  trap 'kill -- "-$builder" 2>/dev/null || true' EXIT
fi

status=0
ctest --test-dir "$BUILD_DIR" --output-on-failure -j2 "$@" || status=$?

if [[ -n $builder ]]; then
  if ! wait "$builder"; then
    tail -n 100 "$log"
    echo "building the sanitizer folders failed (whole output: $log)" >&2
    exit 1
  fi
  trap - EXIT
  for s in $SANITIZERS; do
    SANITIZE_STEP=test bash scripts/sanitize.sh "$s" || status=1
  done
fi
exit "$status"
