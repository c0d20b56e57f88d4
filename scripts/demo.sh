#!/usr/bin/env bash
# The main job: builds teskcli, makes a temporary installation and runs a client session in it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh >&2
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" >/dev/null
ccr=build/tools/ccr

root=$(mktemp -d /tmp/teskcli-demo-XXXXXX)
trap 'rm -rf "$root"' EXIT
echo "== installation in $root"
$ccr --help
