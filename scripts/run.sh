#!/usr/bin/env bash
# Sets up the machine, builds the plugin and runs it the way the host does:
# starts the executable through the host program, asks for a health check
# and a "/ping" resource call, and prints the answers.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD_DIR" --target vantrel-plugin vantrel-host
"$BUILD_DIR/tools/vantrel-host" --plugin "$BUILD_DIR/dist/vantrel_plugin_linux_amd64" \
  --settings '{"vantrelDomain":"example.com"}' health resource:GET:/ping
