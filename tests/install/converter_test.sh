#!/usr/bin/env bash
# Installs the build into a temporary prefix and converts a line of Japanese text with the
# installed ccr: the plain-name load must find the installed libteskicnv.so through the run path
# of the installed libteskcli.so, with the build tree on no search path.
#   converter_test.sh BUILD-DIR BINDIR LIBDIR
set -euo pipefail
build=$1 bindir=$2 libdir=$3
prefix=$(mktemp -d /tmp/teskcli-installed-XXXXXX)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
unset LD_LIBRARY_PATH
export QALPORT_REGISTRY="$prefix/none.reg"
out=$(printf '漢字ｱ\\~\n' | LD_DEBUG=libs "$prefix/$bindir/ccr" conv --from UTF8 --to U90 \
      2>"$prefix/ld.log" | od -An -tx1 | tr -d ' \n')
if [ "$out" != "b4c1bbfa8eb15c7e0a" ]; then
    echo "unexpected output: $out"; exit 1
fi
loaded=$(sed -n 's/.*calling init: \(.*libteskicnv\.so\)$/\1/p' "$prefix/ld.log" | head -n 1)
if [ -z "$loaded" ] || [ "$(realpath "$loaded")" != "$(realpath "$prefix/$libdir/libteskicnv.so")" ]; then
    echo "libteskicnv.so was not loaded from the installed tree: ${loaded:-not loaded}"
    exit 1
fi
echo "converted through $loaded"
