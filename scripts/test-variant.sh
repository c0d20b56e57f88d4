#!/usr/bin/env bash
# The build variants of scripts/test.sh (which calls this for --tsan and --m32):
#   scripts/test-variant.sh tsan   ThreadSanitizer build with GCC (build-tsan/); runs the test
#                                  programs whose code uses threads: the break worker and post/wait,
#                                  the connection tests, qalrefd's threads (server_*), the PM
#                                  writer, the port's semaphores, events, pipes and files.
#                                  $TSAN_PROGRAMS (test program names) overrides the set.
#   scripts/test-variant.sh m32    32-bit build with GCC -m32 and 64-bit file offsets (build-m32/),
#                                  every test; GoogleTest is built 32-bit from /usr/src/googletest
#                                  into build-m32/gtest/ first; g++-multilib is installed
#                                  with apt-get when it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
variant="${1:-}"
jobs=$(nproc)
[ "$jobs" -gt 6 ] && jobs=6

scripts/setup.sh
export CC=gcc CXX=g++

case "$variant" in
tsan)
    dir=build-tsan
    # GCC warns that TSan does not model fences; the PM log's sequence lock orders atomics with
    # them, whose accesses TSan sees as atomic all the same.
    flags="-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan"
    cmake -S . -B "$dir" -G Ninja -DTESKCLI_WERROR=ON -DTESKCLI_BENCH=OFF \
        -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
        -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread
    cmake --build "$dir" -j"$jobs"
    programs=${TSAN_PROGRAMS:-"conn_clients_test conn_exchange_test conn_session_test
        conn_postwait_test conn_sem_test conn_stopsig_test conn_register_test conn_probe_test
        detach_test server_exchange_test server_fault_test server_pipe_test server_pm_test
        server_robust_test pm_writer_test port_sync_test port_semline_test port_ipc_test port_pipe_test
        port_file_test path_test evlogctl_test"}
    # The ctest names of every case of those programs (ctest runs each case in its own process).
    pattern=$(ctest --test-dir "$dir" --show-only=json-v1 | python3 -c '
import json, os, re, sys
want = set(sys.argv[1].split())
names = [t["name"] for t in json.load(sys.stdin)["tests"]
         if t.get("command") and os.path.basename(t["command"][0]) in want]
print("^(" + "|".join(re.escape(n) for n in names) + ")$")' "$programs")
    # die_after_fork=0: a forked test child whose wait sleeps starts the port's watcher thread,
    # which ThreadSanitizer refuses by default when the parent had threads at the fork.
    export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 die_after_fork=0 suppressions=$PWD/tests/tsan.supp ${TSAN_OPTIONS:-}"
    ctest --test-dir "$dir" --output-on-failure -j"$jobs" -R "$pattern"
    ;;
m32)
    dir=build-m32
    if ! dpkg-query -W -f='${Status}' g++-multilib 2>/dev/null | grep -q "install ok installed"; then
        echo "test.sh --m32: installing g++-multilib"
        sudo=""
        [ "$(id -u)" -ne 0 ] && sudo="sudo"
        $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
            g++-multilib
    fi
    flags="-m32 -D_FILE_OFFSET_BITS=64"
    gtest="$PWD/$dir/gtest"
    if [ ! -f "$gtest/lib/libgtest.a" ]; then
        cmake -S /usr/src/googletest -B "$dir/gtest-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
            -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_INSTALL_PREFIX="$gtest" \
            -DCMAKE_INSTALL_LIBDIR=lib
        cmake --build "$dir/gtest-build" -j"$jobs"
        cmake --install "$dir/gtest-build" >/dev/null
    fi
    # No 32-bit libsystemd beside the 64-bit one: events go to syslog in this build.
    cmake -S . -B "$dir" -G Ninja -DTESKCLI_WERROR=ON -DTESKCLI_BENCH=OFF -DTESKCLI_JOURNAL=OFF \
        -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_PREFIX_PATH="$gtest" \
        -DCMAKE_EXE_LINKER_FLAGS=-m32 -DCMAKE_SHARED_LINKER_FLAGS=-m32
    cmake --build "$dir" -j"$jobs"
    ctest --test-dir "$dir" --output-on-failure -j"$jobs"
    ;;
*)
    echo "test-variant.sh: tsan or m32" >&2
    exit 2
    ;;
esac
