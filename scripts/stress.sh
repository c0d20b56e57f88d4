#!/bin/sh
# Runs the stress campaigns (tests/stress/) against a build: the short forms that ctest runs too,
# or with --long the full counts, plus the report log's multi-process tests of tests/ulog_test.cc
# repeated. Pinned to two CPUs unless STRESS_CPUS names others ("all" for none).
#   scripts/stress.sh [--long] [--build DIR] [--seed N]
set -eu
cd "$(dirname "$0")/.."
long=0
build=build
seed=""
while [ $# -gt 0 ]; do
    case "$1" in
        --long) long=1 ;;
        --build) build="$2"; shift ;;
        --seed) seed="--seed $2"; shift ;;
        -h|--help) sed -n '2,9p' "$0"; exit 0 ;;
        *) echo "stress.sh: unknown argument $1" >&2; exit 2 ;;
    esac
    shift
done
prog="$build/tests/stress/stress"
if [ ! -x "$prog" ]; then
    cmake -S . -B "$build" -G Ninja -DTESKCLI_WERROR=ON >/dev/null
    cmake --build "$build" -j6 --target stress ulog_test
fi
cpus="${STRESS_CPUS:-0,1}"
run() {
    if [ "$cpus" = all ]; then "$@"; else taskset -c "$cpus" "$@"; fi
}
failed=0
campaign() {
    # shellcheck disable=SC2086
    if ! run "$prog" "$@" $seed; then failed=$((failed + 1)); fi
}
if [ "$long" = 1 ]; then
    campaign load --clients 1,8,16,64 --requests 10000
    campaign client-kills --trials 1000
    campaign server-kills --trials 100 --stale-client --break-with-runs
    campaign hostile --messages 20000 --silent-beyond
    campaign hostile-area --trials 10 --write-ms 3000 --strict
    campaign report-log --writers 32 --records 10000
    if ! run "$build/tests/ulog_test" --gtest_repeat=10 \
        --gtest_filter='Ulog.SixteenProcesses*:Ulog.Writer*'; then
        failed=$((failed + 1))
    fi
else
    campaign load --clients 1,8,16,64 --requests 2000
    campaign client-kills --trials 20
    campaign server-kills --trials 10 --stale-client --break-with-runs
    campaign hostile --messages 200 --silent-beyond
    campaign hostile-area --trials 1 --write-ms 300 --strict
    campaign report-log --writers 16 --records 1000
fi
if [ "$failed" != 0 ]; then
    echo "stress.sh: $failed campaigns failed" >&2
    exit 1
fi
echo "stress.sh: every campaign passed"
