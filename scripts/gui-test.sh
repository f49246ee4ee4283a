#!/usr/bin/env bash
# Runs the window tests of a build tree: the toolkit-free view logic, the widgets and the
# application in process under a private X server, and the end-to-end run of the executable
# on the private mDNS network (that one needs root). Each test starts its own X server and
# session bus, so nothing here touches the desktop the script is started from.
#
#   scripts/gui-test.sh [BUILD_DIR]     (default: build/release)
set -euo pipefail
build=${1:-build/release}
cd "$build"
ctest --output-on-failure -R '^ui_'
echo "Pictures of the components and the window: $PWD/test-artifacts/"
