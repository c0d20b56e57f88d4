#!/usr/bin/env bash
# Installs what a fresh Debian 12 needs to build, test, benchmark and fuzz teskcli.
# Idempotent: packages already present are left alone, and apt-get runs only when one is missing.
# When another process holds the package manager's lock (an unattended upgrade, another
# install), it waits for it, saying so, for at most SETUP_LOCK_WAIT seconds (default 1800).
set -euo pipefail

# pkg-config, dpkg-dev (dpkg-shlibdeps) and file: the install and package tests, scripts/package.sh;
# clang-format-14: scripts/format.sh, which CI runs with --check; libsystemd-dev: the port sends
# events to the journal; lintian: the package test checks the packages with it (installing it
# takes about 40 s, a run about 10 s); python3-prometheus-client: the test of ccr metrics checks
# its output with the format's parser (only the test uses it).
packages=(cmake ninja-build g++ clang libclang-rt-14-dev googletest libgtest-dev libgmock-dev
          libbenchmark-dev libfuzzer-14-dev make python3 util-linux
          pkg-config dpkg-dev file clang-format-14 libsystemd-dev lintian python3-prometheus-client)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

lock_files=(/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock
            /var/cache/apt/archives/lock)
max_wait=${SETUP_LOCK_WAIT:-1800}

# The process id that holds a lock on one of the package manager's lock files, or nothing.
# /proc/locks names a locked file by device and inode ("MAJ:MIN:INODE", the numbers of the
# device in hexadecimal); it needs no privilege to read.
lock_holder() {
    local f dev ino id
    for f in "${lock_files[@]}"; do
        [ -e "$f" ] || continue
        dev=$(stat -L -c %d "$f") ino=$(stat -L -c %i "$f")
        id=$(printf '%02x:%02x:%s' $(((dev >> 8) & 0xfff)) $(((dev & 0xff) | ((dev >> 12) & 0xfff00))) "$ino")
        awk -v id="$id" '$2 != "->" && $6 == id { print $5; exit }' /proc/locks
    done | head -n 1
}

# Waits while another process holds the lock, with a message at once and every 30 seconds.
wait_for_lock() {
    local pid waited=0
    while pid=$(lock_holder) && [ -n "$pid" ]; do
        if [ "$waited" -ge "$max_wait" ]; then
            echo "setup: the package manager is still locked by process $pid after ${max_wait}s; giving up" >&2
            exit 1
        fi
        if [ $((waited % 30)) -eq 0 ]; then
            echo "setup: waiting for another package manager to finish (process $pid:" \
                 "$(ps -o args= -p "$pid" 2>/dev/null | cut -c1-60 || echo gone)); ${waited}s so far" >&2
        fi
        sleep 1
        waited=$((waited + 1))
    done
}

echo "setup: installing ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
# apt-get waits for the lock itself too, should another process take it between the check and
# the call.
apt_wait=(-o "DPkg::Lock::Timeout=$max_wait")
wait_for_lock
$sudo apt-get "${apt_wait[@]}" update -q
wait_for_lock
$sudo apt-get "${apt_wait[@]}" install -y -q --no-install-recommends "${missing[@]}"
