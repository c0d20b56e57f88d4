// The outside anchor of the benchmark report: a local database client's smallest round trip,
// libpq's "SELECT 1" over a Unix socket to a PostgreSQL server. scripts/bench.sh starts a
// throw-away server and names it in PGHOST; without one the program says so and reports nothing.
// Pinned to one CPU like the other round-trip figures; the median of nine rounds.
#include <libpq-fe.h>
#include <stdio.h>
#include <stdlib.h>

#include <vector>

#include "bench_util.h"

namespace {

// Nanoseconds per "SELECT 1" over n queries, or a negative value when a query failed.
double round_trip_ns(PGconn* c, int n) {
    const double t0 = bench::now_ns();
    for (int i = 0; i < n; ++i) {
        PGresult* r = PQexec(c, "SELECT 1");
        const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK;
        PQclear(r);
        if (!ok) return -1;
    }
    return (bench::now_ns() - t0) / n;
}

}  // namespace

int main() {
    if (getenv("PGHOST") == nullptr) {
        printf(
            "pq_bench: no PostgreSQL server named (PGHOST unset); scripts/bench.sh starts one\n");
        return 0;
    }
    PGconn* c = PQconnectdb("");
    if (PQstatus(c) != CONNECTION_OK) {
        fprintf(stderr, "pq_bench: cannot connect: %s", PQerrorMessage(c));
        PQfinish(c);
        return 1;
    }
    bench::Pinned pin;
    if (round_trip_ns(c, 2000) < 0) {  // warm-up: plans, caches, the server's process
        fprintf(stderr, "pq_bench: SELECT 1 failed: %s", PQerrorMessage(c));
        PQfinish(c);
        return 1;
    }
    std::vector<double> rounds;
    for (int i = 0; i < 9; ++i) rounds.push_back(round_trip_ns(c, 5000));
    PQfinish(c);
    const double med = bench::median(rounds);
    printf("libpq SELECT 1 over a Unix socket: %.1f us per round trip (median of %zu rounds)\n",
           med / 1000, rounds.size());
    char text[32];
    snprintf(text, sizeof text, "%.1f us", med / 1000);
    bench::report("libpq SELECT 1 round trip (outside anchor)", text, "-", 1.0, "-", true);
    return 0;
}
