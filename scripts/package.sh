#!/usr/bin/env bash
# Builds the Debian packages into build/: libteskcli1 (the libraries, the converter, the
# catalogue, the example files), teskcli-tools (ccr, qalmsgc, qalrefd) and libteskcli-dev (header,
# pkg-config and CMake files), all for the prefix /usr, with the -dbgsym packages (.ddeb) that hold
# the stripped programs' debugging symbols, and checks them (tests/install/package_test.sh: their
# contents, Debian's rules and lintian, their dependencies, an install into a throw-away root).
# The maintainer named in them is the cache setting TESKCLI_PACKAGE_MAINTAINER (default:
# DEBFULLNAME <DEBEMAIL>).
#   scripts/package.sh
# Install them as README's Install section says (its commands run on these packages too:
# tests/install/readme_install_test.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
    -h|--help) sed -n '2,11p' "$0"; exit 0 ;;
    "") ;;
    *) echo "package.sh: unknown option $1" >&2; exit 2 ;;
esac

scripts/setup.sh

cmake -S . -B build -G Ninja -DCMAKE_INSTALL_PREFIX=/usr -DTESKCLI_WERROR=ON >/dev/null
cmake --build build -j"$(nproc)"
rm -f build/*.deb build/*.ddeb
(cd build && cpack -G DEB)
tests/install/package_test.sh build . /usr "$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' build/CMakeCache.txt)" build
tests/install/readme_install_test.sh build . build
ls -1 build/*.deb build/*.ddeb
