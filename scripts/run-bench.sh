#!/usr/bin/env bash
# Runs every benchmark script under bench/ against a benchmark build tree.
set -euo pipefail
build=${1:-build/bench}
for script in bench/*/run.sh; do
  [ -f "$script" ] || continue
  echo "== $script"
  bash "$script" "$build"
done
