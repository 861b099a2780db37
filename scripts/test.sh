#!/usr/bin/env bash
# Sets up the machine, builds everything and runs all tests: the ordinary
# build (with the fuzz targets' smoke runs when clang is there), then the
# sanitizer builds of scripts/sanitize.sh named in SANITIZERS ("asan tsan").
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD_DIR"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j2 "$@"
for s in ${SANITIZERS-}; do
  bash scripts/sanitize.sh "$s"
done
