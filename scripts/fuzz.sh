#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build-fuzz/, everything instrumented) and runs each for
# the given number of seconds (default 60). Crashes are left in build-fuzz/artifacts/.
#   scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
shift || true
scripts/setup.sh
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DTESKCLI_FUZZ=ON -DTESKCLI_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-fuzz -j"$(nproc)"
mkdir -p build-fuzz/artifacts
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for f in fuzz/*_fuzz.cc; do targets+=("$(basename "$f" .cc)"); done
fi
for t in "${targets[@]}"; do
    mkdir -p "build-fuzz/corpus/$t"
    seeds=()
    [ -d "fuzz/corpus/$t" ] && seeds=("fuzz/corpus/$t")
    echo "fuzz: $t for ${seconds}s"
    "build-fuzz/fuzz/$t" -max_total_time="$seconds" -artifact_prefix=build-fuzz/artifacts/ \
        "build-fuzz/corpus/$t" "${seeds[@]}"
done
