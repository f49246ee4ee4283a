#!/usr/bin/env bash
# Admits 1000 browsed devices through the registry and reports the time to admit them all and
# the registry's heap use per device.
#   bench/browsing/run.sh <bench-build-dir>
set -euo pipefail
build=${1:-build/bench}
out=$("$build/bench/browsing/browsing_bench" --benchmark_format=csv 2>/dev/null)
echo "$out"
echo "$out" | awk -F, '
  NR == 1 { gsub(/"/, "", $0); for (i = 1; i <= NF; i++) col[$i] = i; next }
  /admitThousand/ {
    gsub(/"/, "", $0)
    printf "1000 devices admitted in %.1f ms; registry heap per device: %.0f bytes\n", $col["real_time"], $col["bytes_per_device"]
    found = 1
  }
  END { if (!found) { print "no result"; exit 1 } }'
