#!/usr/bin/env bash
# Runs the name-exchange benchmark: the application's probe path against a bare client on
# the same runtime. Prints the time ratio, then per exchange the futex and epoll_wait calls
# and context switches of the whole process (perf stat, two runs of different lengths, so
# that set-up and tear-down cancel out), besides the in-process counts of context switches
# and raised exceptions.
#   bench/aes70/run.sh <bench-build-dir>
set -euo pipefail
build=${1:-build/bench}
bench="$build/bench/aes70/aes70_bench"
# Runs of the four interleaved at random, medians compared: the machine's load changes
# while it runs, and each figure then sees the same mix.
out=$("$bench" --benchmark_format=csv --benchmark_min_time=0.5 --benchmark_repetitions=8 \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true 2>/dev/null | grep -v '_mean\|_stddev\|_cv')
echo "$out"
echo "$out" | awk -F, '
  /\/probe_browsed\/.*_median/ { browsed = $3 }
  /\/probe_manual\/.*_median/ { manual = $3 }
  /\/library\/.*_median/ { library = $3 }
  /\/bare\/.*_median/ { bare = $3 }
  END {
    if (browsed == "" || manual == "" || library == "" || bare == "" || bare == 0) { print "no result"; exit 1 }
    printf "per exchange (medians): bare %.0f ns; probe of a browsed device %.0f ns (%.2f x bare), of a manual entry %.0f ns (%.2f x bare); connection alone %.0f ns (%.2f x bare)\n",
      bare, browsed, browsed / bare, manual, manual / bare, library, library / bare
  }'

events=syscalls:sys_enter_futex,syscalls:sys_enter_epoll_wait,context-switches
if ! command -v perf > /dev/null || ! perf stat -e "$events" true > /dev/null 2>&1; then
  echo "perf cannot count syscalls here: no syscall counts"
  exit 0
fi
count() { # <filter> <iterations> -> "futex epoll_wait switches"
  AES70_BENCH_ITERATIONS=$2 perf stat -x, -e "$events" "$bench" --benchmark_filter="$1" 2>&1 > /dev/null \
    | awk -F, '/sys_enter_futex/ { f = $1 } /sys_enter_epoll_wait/ { e = $1 } /context-switches/ { c = $1 }
               END { print f, e, c }'
}
for which in probe_browsed probe_manual library bare; do
  read -r f1 e1 c1 <<< "$(count "/$which/" 500)"
  read -r f2 e2 c2 <<< "$(count "/$which/" 1500)"
  awk -v w="$which" -v f="$((f2 - f1))" -v e="$((e2 - e1))" -v c="$((c2 - c1))" 'BEGIN {
    printf "%s per exchange: futex %.1f, epoll_wait %.1f, context switches %.1f\n", w, f / 1000, e / 1000, c / 1000 }'
done
