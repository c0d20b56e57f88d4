#!/usr/bin/env bash
# Builds teskcli and runs every test under ctest.
#   scripts/test.sh              release build with GCC (build/)
#   scripts/test.sh --sanitize   ASan+UBSan build (build-sanitize/)
#   scripts/test.sh --clang      the same with clang (build-clang/), fuzz targets included
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=OFF
compiler=gcc
for arg in "$@"; do
    case "$arg" in
        --sanitize) sanitize=ON ;;
        --clang) compiler=clang ;;
        -h|--help) sed -n '2,6p' "$0"; exit 0 ;;
        *) echo "test.sh: unknown option $arg" >&2; exit 2 ;;
    esac
done

scripts/setup.sh

dir=build
[ "$compiler" = clang ] && dir=build-clang
[ "$sanitize" = ON ] && dir="$dir-sanitize"
if [ "$compiler" = clang ]; then
    export CC=clang CXX=clang++
else
    export CC=gcc CXX=g++
fi

cmake -S . -B "$dir" -G Ninja -DTESKCLI_SANITIZE="$sanitize" -DTESKCLI_WERROR=ON
cmake --build "$dir" -j"$(nproc)"
ctest --test-dir "$dir" --output-on-failure -j"$(nproc)"
