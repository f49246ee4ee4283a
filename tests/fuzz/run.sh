#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs them for a bounded time in all: the OCP.1 decoder
# for two thirds of it, the reader of one-shot mDNS answers for the rest.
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

"$build/ocp1_decoder_fuzz" -max_total_time="$((seconds * 2 / 3))" -artifact_prefix="$build/" -rss_limit_mb=512 -max_len=4096 -print_final_stats=1 "$corpus"

# Seed: a device's answer to a one-shot TXT question (its owner name points at the question's).
mdns_corpus="$build/mdns-corpus"
mkdir -p "$mdns_corpus"
printf '\x12\x34\x84\x00\x00\x01\x00\x01\x00\x00\x00\x00\x0aStage Left\x04_oca\x04_tcp\x05local\x00\x00\x10\x00\x01\xc0\x0c\x00\x10\x00\x01\x00\x00\x00\x0a\x00\x0d\x0cmodel=QYRA-8' >"$mdns_corpus/answer"
"$build/mdns_answer_fuzz" -max_total_time="$((seconds - seconds * 2 / 3))" -artifact_prefix="$build/" -rss_limit_mb=512 -max_len=9000 -print_final_stats=1 "$mdns_corpus"
