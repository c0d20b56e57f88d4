#!/usr/bin/env bash
# Builds the release tree and runs every benchmark program (bench/*_bench.cc). Each prints the
# library's figures beside its raw baseline from the same run, and one "result|..." line per
# figure, which this script gathers into the table of docs/benchmarks.md. A throw-away
# PostgreSQL server in a temporary folder is started for the outside anchor (libpq "SELECT 1")
# and stopped again.
# conn_bench runs twice, its client and server on a near pair of CPUs (SMT siblings or a shared
# cache) and on a far one (see its --placement), and the table gives the two CPUs' rows of each.
# Each program's result lines are kept in build/bench-results/, so that --only can run some
# programs again and take the others' rows from their last run.
#   scripts/bench.sh [--no-report] [--only PROGRAM[,PROGRAM...]] [BENCHMARK-ARGS...]
#     --no-report   leave docs/benchmarks.md as it is
#     --only        run only these programs (as conn_bench,pq_bench); the rest from their last run
set -euo pipefail
cd "$(dirname "$0")/.."

report=1
only=""
while [ $# -gt 0 ]; do
    case "$1" in
        --no-report) report=0 ;;
        --only)
            only=",$2,"
            shift
            ;;
        *) break ;;
    esac
    shift
done
wanted() { [ -z "$only" ] || [[ "$only" == *",$1,"* ]]; }

scripts/setup.sh
# The anchor's server and client library: only the benchmarks need them.
need=()
for p in postgresql libpq-dev; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
    echo "bench: installing ${need[*]}"
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${need[@]}" >/dev/null
fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"

# The throw-away PostgreSQL server: its own folder, a Unix socket there, no TCP port.
pgbin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
pgdir=""
as_pg() {
    if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}
stop_pg() {
    if [ -n "$pgdir" ]; then
        as_pg "$pgbin/pg_ctl" -D "$pgdir/data" -m immediate stop >/dev/null 2>&1 || true
        rm -rf "$pgdir"
    fi
}
trap stop_pg EXIT
if [ -n "$pgbin" ] && [ -x build/bench/pq_bench ] && wanted pq_bench; then
    pgdir=$(mktemp -d /tmp/teskcli-bench-pg.XXXXXX)
    chmod 0755 "$pgdir"
    [ "$(id -u)" -eq 0 ] && chown postgres: "$pgdir"
    if as_pg "$pgbin/initdb" -D "$pgdir/data" -A trust -U bench >"$pgdir/initdb.log" 2>&1 &&
        as_pg "$pgbin/pg_ctl" -D "$pgdir/data" -l "$pgdir/server.log" -w \
            -o "-c listen_addresses='' -c unix_socket_directories='$pgdir'" start >/dev/null; then
        export PGHOST="$pgdir" PGUSER=bench PGDATABASE=postgres
    else
        echo "bench: the PostgreSQL server did not start; the anchor is left out" >&2
        cat "$pgdir/initdb.log" "$pgdir/server.log" 2>/dev/null | tail -n 5 >&2 || true
    fi
fi

kept=build/bench-results
mkdir -p "$kept"
for b in build/bench/*_bench; do
    [ -x "$b" ] || continue
    name=$(basename "$b")
    wanted "$name" || continue
    echo "== $name"
    if [ "$name" = conn_bench ] && [ "$(nproc)" -ge 3 ]; then
        # The two CPUs' figures on both placements; the one-CPU and many-client ones once.
        { "$b" --placement=near "$@" &&
            "$b" --placement=far --benchmark_filter='Register/ratio|Run/ratio/0|Trace|Connect' \
                "$@"; } | tee "$kept/$name.new"
    else
        "$b" "$@" | tee "$kept/$name.new"
    fi
    mv "$kept/$name.new" "$kept/$name"
done
results=$(mktemp)
for b in build/bench/*_bench; do
    if [ -f "$kept/$(basename "$b")" ]; then cat "$kept/$(basename "$b")" >>"$results"; fi
done
# The placements conn_bench ran on ("near", "far"), none when it took the first two CPUs.
places=$(awk -F'|' '$1 == "placement" { printf "%s ", $2 }' "$results")

[ "$report" = 1 ] || exit 0
{
    echo "# Benchmarks"
    echo
    echo "Written by \`scripts/bench.sh\` on $(date -u +%Y-%m-%d) on a machine with $(nproc) CPUs"
    echo "($(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'))."
    echo "Each figure of the library is measured beside its raw baseline in the same program and"
    echo "run, the two alternating in paired rounds on pinned CPUs; the ratio is the median of the"
    echo "rounds' ratios. The libpq row is the outside anchor: a local database client's smallest"
    echo "round trip, against a throw-away PostgreSQL server on a Unix socket."
    if [ -n "$places" ]; then
        echo
        echo "The figures of a client and its server on two CPUs are given for each placement:"
        awk -F'|' '$1 == "placement" { printf "- %s pair: %s (%s).\n", $2, $3, $4 }' "$results"
        echo
        echo "A pair is chosen when the program starts. The host of a virtual machine may move its"
        echo "CPUs later, and other work on the machine shows in the figures of either pair."
    fi
    if [ -n "$only" ]; then
        echo
        echo "This run measured only ${only//,/ } again; the other rows are from their last run."
    fi
    echo
    echo "| Figure | Library | Raw baseline | Ratio | Goal | Met |"
    echo "|---|---|---|---|---|---|"
    # A benchmark may run more than once (Google Benchmark's own estimate first): the last row of
    # each figure counts, in the order the figures first came.
    awk -F'|' '$1 == "result" {
            if (!($2 in row)) order[n++] = $2
            row[$2] = sprintf("| %s | %s | %s | %s | %s | %s |", $2, $3, $4, $5, $6, $7)
        }
        END { for (i = 0; i < n; i++) print row[order[i]] }' "$results"
    # Our advantage over the outside anchor, from the two rows.
    pq=$(awk -F'|' '$1 == "result" && $2 ~ /^libpq SELECT 1/ { v = $3 } END { print v }' "$results")
    for place in ${places:-any}; do
        label="two CPUs"
        [ "$place" = any ] || label="two CPUs, $place"
        run=$(awk -F'|' -v p="$label" '$1 == "result" && index($2, p) &&
            $2 ~ /run round trip over the floor/ { v = $3 } END { print v }' "$results")
        if [ -n "$pq" ] && [ -n "$run" ]; then
            echo
            echo "Outside anchor: libpq's SELECT 1 takes $pq, our run round trip $run ($label):" \
                "$(awk -v a="${pq% us}" -v b="${run% us}" 'BEGIN { printf "%.0fx", a / b }') faster."
        fi
    done
} >docs/benchmarks.md
rm -f "$results"
echo "bench: wrote docs/benchmarks.md"
