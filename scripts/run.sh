#!/usr/bin/env bash
# Sets up the machine, builds the plugin package (build/dist/) and checks it
# the way Grafana would run it: the check tool starts the packaged executable
# as the host does, runs the health check and "/ping" and prints the answers
# and the plugin's log lines. Arguments go to the check tool: a provisioning
# file adds a GraphQL query against the upstream service, e.g.
#
#   VANTREL_SECRET=... bash scripts/run.sh vantrel.yaml --query '{ viewer { id } }'
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD_DIR" --target plugin-package vantrel-check
echo "package: $(ls "$BUILD_DIR"/dist/*.zip)"
exec "$BUILD_DIR/dist/vantrel-check" "$BUILD_DIR/dist/holmvik-vantrel-app" "$@"
