#!/usr/bin/env bash
# Builds the fuzz target with clang and runs the OCP.1 decoder for a bounded time.
#   tests/fuzz/run.sh [build-dir] [seconds]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/fuzz}
seconds=${2:-30}

cmake -S tests/fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DOSTRILO_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$build"

# Seeds (the first byte picks the chunk size): the reference GetDeviceName answer whole, a
# keep-alive, and the answer delivered byte by byte.
corpus="$build/corpus"
mkdir -p "$corpus"
printf '\x10\x3b\x00\x01\x00\x00\x00\x1f\x03\x00\x01\x00\x00\x00\x16\x00\x00\x00\x00\x00\x01\x00\x0aStage-Left' >"$corpus/response"
printf '\x00\x3b\x00\x01\x00\x00\x00\x0b\x04\x00\x01\x00\x05' >"$corpus/keepalive"
printf '\x00\x3b\x00\x01\x00\x00\x00\x1f\x03\x00\x01\x00\x00\x00\x16\x00\x00\x00\x00\x00\x01\x00\x0aStage-Left' >"$corpus/split"

"$build/ocp1_decoder_fuzz" -max_total_time="$seconds" -artifact_prefix="$build/" -rss_limit_mb=512 -max_len=4096 -print_final_stats=1 "$corpus"

