#!/usr/bin/env bash
# Builds teskcli and runs every test under ctest.
#   scripts/test.sh              release build with GCC (build/)
#   scripts/test.sh --sanitize   ASan+UBSan build (build-sanitize/)
#   scripts/test.sh --clang      the same with clang (build-clang/), fuzz targets included
#   scripts/test.sh --tsan       ThreadSanitizer build with GCC (build-tsan/), the test programs
#                                that use threads ($TSAN_PROGRAMS, program names, overrides them)
#   scripts/test.sh --m32        32-bit build with GCC -m32 and 64-bit file offsets (build-m32/),
#                                every test; installs g++-multilib and builds GoogleTest for it
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=OFF
compiler=gcc
for arg in "$@"; do
    case "$arg" in
        --sanitize) sanitize=ON ;;
        --clang) compiler=clang ;;
        --tsan) exec scripts/test-variant.sh tsan ;;
        --m32) exec scripts/test-variant.sh m32 ;;
        -h|--help) sed -n '2,9p' "$0"; exit 0 ;;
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
