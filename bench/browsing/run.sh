#!/usr/bin/env bash
# Admits 1000 browsed devices through the registry and reports the time to admit them all and
# the registry's heap use per device: first from synthetic deliveries, then (as root) from
# 1000 services published on the private test network and browsed through Avahi.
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

# The same through real avahi-daemons, when this machine can build the test network.
if [ "$(id -u)" -eq 0 ]; then
    scale=$(scripts/testnet/run-in-testnet.sh "$build/bench/browsing/browsing_testnet_scale" 1000) || {
        echo "$scale"
        echo "test network scale run failed"
        exit 1
    }
    echo "$scale" | awk -F, '
      { v[$1] = $2 }
      END {
        printf "test network: %d of %d instances admitted %.0f ms after publishing ended (publishing took %.0f ms); registry and browser heap per device: %.0f bytes\n", v["admitted"], v["instances"], v["admit_after_publish_ms"], v["publish_ms"], v["bytes_per_device"]
      }'
else
    echo "test network scale run skipped: needs root"
fi
