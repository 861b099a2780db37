#!/usr/bin/env bash
# Sets up the machine, builds everything and runs all tests: the ordinary
# build (with the fuzz targets' smoke runs when clang is there), then the
# sanitizer builds of scripts/sanitize.sh named in SANITIZERS (default
# "asan tsan"; SANITIZERS= leaves them out).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# setup.sh installed chromium and the browser test's packages: the browser
# test fails rather than skips when one is missing.
export VANTREL_REQUIRE_BROWSER=1
BUILD_DIR=${BUILD_DIR:-build}
SANITIZERS=${SANITIZERS-asan tsan}
# The package's linux_arm64 executable must be there: its emulated test runs.
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTREL_CROSS_ARM64=ON
cmake --build "$BUILD_DIR"

# One after the other: the ordinary tests hold the shipped program to the
# host's time bounds (2 s to exit after Shutdown), which a compile running
# beside them, even at low priority, pushes past on two cores.
status=0
ctest --test-dir "$BUILD_DIR" --output-on-failure -j2 "$@" || status=$?
for s in $SANITIZERS; do
  bash scripts/sanitize.sh "$s" || status=1
done
exit "$status"
