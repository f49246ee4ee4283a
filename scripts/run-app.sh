#!/usr/bin/env bash
# Starts the application from a build tree.
set -euo pipefail
build=${1:-build/release}
exec "$build/src/app/ostrilo-manager"
