#!/usr/bin/env bash
# Builds the release tree and runs every benchmark program (bench/*_bench.cc). Each prints the
# library's figures beside its raw baseline from the same run.
#   scripts/bench.sh [BENCHMARK-ARGS...]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"
for b in build/bench/*_bench; do
    [ -x "$b" ] || continue
    echo "== $(basename "$b")"
    "$b" "$@"
done
