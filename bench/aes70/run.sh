#!/usr/bin/env bash
# Runs the AES70 exchange benchmark and reports the controller layer's time as a ratio of a
# bare client's for the same TCP exchange.
#   bench/aes70/run.sh <bench-build-dir>
set -euo pipefail
build=${1:-build/bench}
out=$("$build/bench/aes70/aes70_bench" --benchmark_format=csv --benchmark_min_time=1 2>/dev/null)
echo "$out"
echo "$out" | awk -F, '
  /\/library/ { library = $3 }
  /\/bare/ { bare = $3 }
  END {
    if (library == "" || bare == "" || bare == 0) { print "no result"; exit 1 }
    printf "library / bare ratio: %.2f (library %.0f ns, bare %.0f ns per exchange)\n", library / bare, library, bare
  }'
