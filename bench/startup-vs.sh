#!/usr/bin/env bash
# Start-up of this tree's plugin against another revision's, side by side:
#
#   bash bench/startup-vs.sh [REVISION]   (default 0b7558c, the last build
#                                          that linked shared libraries)
#
# Builds the revision's plugin from `git archive` in build-vs-<rev>/ (its
# layout mirrors the tree's, so ccache serves what it built before), this
# tree's plugin and the load generator in BUILD_DIR (build-bench/), then
# starts the two in turn STARTS times (20) as the host does and prints
# exec-to-hand-shake time, resident memory once idle and executable size.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
REV=${1:-0b7558c}
BUILD=${BUILD_DIR:-$ROOT/build-bench}
OTHER=$ROOT/build-vs-$REV
STARTS=${STARTS:-20}
JOBS=${JOBS:-2}

# Where each tree's build puts the plugin.
plugin_in() { ls "$1"/dist/holmvik-vantrel-app/vantrel_plugin_linux_amd64 \
  "$1"/dist/vantrel_plugin_linux_amd64 2>/dev/null | head -n1; }

if [[ -z $(plugin_in "$OTHER/build") ]]; then
  rm -rf "$OTHER"
  mkdir -p "$OTHER"
  git -C "$ROOT" archive "$REV" | tar -x -C "$OTHER"
  bash "$OTHER/scripts/setup.sh"  # what that revision builds with (0b7558c: the distribution's libcurl)
  cmake -S "$OTHER" -B "$OTHER/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache >/dev/null
  cmake --build "$OTHER/build" -j"$JOBS" --target vantrel-plugin >/dev/null
fi
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j"$JOBS" --target vantrel-plugin vantrel_loadgen >/dev/null

echo "Machine: $(uname -srm), $(nproc) cores; load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "A: this tree ($(git -C "$ROOT" rev-parse --short HEAD)), B: $REV"
"$BUILD/bench/vantrel_loadgen" --plugin "$(plugin_in "$BUILD")" \
  --startup-vs "$(plugin_in "$OTHER/build")" --starts "$STARTS"
