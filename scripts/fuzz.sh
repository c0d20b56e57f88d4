#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, ASan and UBSan (build-fuzz/; the library instrumented
# too) and runs them. Each run starts from fuzz/corpus/TARGET (seeded with the tests' fixtures)
# and keeps what it finds in build-fuzz/corpus/TARGET; crashes are left in build-fuzz/artifacts/.
#   scripts/fuzz.sh TARGET SECONDS   one target for a long run; ends with its executions and
#                                    coverage (the figures docs/reliability.md records)
#   scripts/fuzz.sh --ci [SECONDS]   every target for SECONDS (default 30) each, one after the
#                                    other on one core; fails on the first crash, leak or timeout
#   scripts/fuzz.sh --all [SECONDS]  every target for SECONDS (default 60) each
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { sed -n '2,9p' "$0"; }
mode=one
case "${1:-}" in
    --ci) mode=all; seconds="${2:-30}" ;;
    --all) mode=all; seconds="${2:-60}" ;;
    -h|--help|"") usage; exit 0 ;;
    -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
    *) [ $# -eq 2 ] || { usage >&2; exit 2; }; targets=("${1%.cc}"); seconds="$2" ;;
esac
if [ "$mode" = all ]; then
    targets=()
    for f in fuzz/*_fuzz.cc; do targets+=("$(basename "$f" .cc)"); done
fi
for t in "${targets[@]}"; do
    [ -f "fuzz/$t.cc" ] || { echo "fuzz.sh: no target fuzz/$t.cc" >&2; exit 2; }
done

scripts/setup.sh
jobs=$(nproc)
[ "$jobs" -gt 6 ] && jobs=6
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DTESKCLI_FUZZ=ON -DTESKCLI_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# Only the targets: the instrumented library is all they need.
cmake --build build-fuzz -j"$jobs" --target "${targets[@]}"
mkdir -p build-fuzz/artifacts

for t in "${targets[@]}"; do
    mkdir -p "build-fuzz/corpus/$t"
    seeds=()
    [ -d "fuzz/corpus/$t" ] && seeds=("fuzz/corpus/$t")
    echo "fuzz: $t for ${seconds}s"
    log="build-fuzz/$t.log"
    # -timeout: one input that runs for 10 s is a hang; -rss_limit_mb: the same for memory.
    if ! "build-fuzz/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
            -print_final_stats=1 -artifact_prefix=build-fuzz/artifacts/ \
            "build-fuzz/corpus/$t" "${seeds[@]}" >"$log" 2>&1; then
        tail -n 60 "$log" >&2
        echo "fuzz: $t failed (log: $log, input in build-fuzz/artifacts/)" >&2
        exit 1
    fi
    runs=$(awk '/stat::number_of_executed_units/ { print $2 }' "$log")
    cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -n 1)
    rate=$(( runs / (seconds > 0 ? seconds : 1) ))
    echo "fuzz: $t: $runs executions (~$rate/s), $cov"
done
