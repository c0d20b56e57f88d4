#!/usr/bin/env bash
# Installs the build into a temporary prefix and uses it as a program outside the project would,
# with nothing of the build or source tree on any search path:
#   - every installed ELF file: a shared library has its SONAME, and the link from that name;
#     no run path names the build tree, the source tree or anything but $ORIGIN; each library
#     of the project it needs resolves inside the prefix;
#   - the README's C example and a C++ program, built once with pkg-config and once with
#     find_package(teskcli) in a small CMake project, run against the installed example files;
#   - the installed ccr shows the layout of the example registry and reads the example
#     configuration file and the installed catalogue.
#   install_test.sh BUILD SOURCE BINDIR LIBDIR DATADIR CC CXX [FLAGS]
# FLAGS are compiler and linker flags the consumers need too (the sanitizers of the build).
set -euo pipefail
build=$(realpath "$1") source=$(realpath "$2") bindir=$3 libdir=$4 datadir=$5 cc=$6 cxx=$7
flags=${8:-}
work=$(mktemp -d /tmp/teskcli-install-XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "install test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
unset LD_LIBRARY_PATH PKG_CONFIG_PATH CMAKE_PREFIX_PATH
lib=$prefix/$libdir

# -- The installed ELF files.
elves=0
while IFS= read -r -d '' f; do
    [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
    elves=$((elves + 1))
    dyn=$(readelf -d "$f")
    if grep -Fq -e "$build" -e "$source" <<<"$dyn"; then
        fail "$f names the build or source tree:"$'\n'"$(grep -F -e "$build" -e "$source" <<<"$dyn")"
    fi
    while read -r path; do
        # An empty entry means the current directory.
        case "$path" in
            '' | :* | *: | *::*) fail "$f has an empty run path entry: [$path]" ;;
        esac
        IFS=: read -ra parts <<<"$path"
        for p in "${parts[@]}"; do
            case "$p" in
                '$ORIGIN' | '$ORIGIN/'*) ;;
                *) fail "$f has the run path entry '$p' (only \$ORIGIN-relative ones belong)" ;;
            esac
        done
    done < <(sed -n 's/.*(\(RPATH\|RUNPATH\)).*\[\(.*\)\]$/\2/p' <<<"$dyn")
    case "$f" in
        *.so | *.so.*)
            soname=$(sed -n 's/.*(SONAME).*\[\(.*\)\]$/\1/p' <<<"$dyn")
            [ -n "$soname" ] || fail "$f has no SONAME"
            [ "$(realpath "$(dirname "$f")/$soname")" = "$(realpath "$f")" ] ||
                fail "$f: its SONAME $soname does not lead to it"
            ;;
    esac
    # Every library of the project that it needs is found inside the prefix.
    while read -r name arrow where _; do
        [ "$arrow" = "=>" ] || continue
        case "$where" in
            "$prefix"/*) ;;
            *) fail "$f: $name resolves to '$where', not inside the prefix" ;;
        esac
    done < <(ldd "$f" | grep 'libtesk')
done < <(find "$prefix" -type f -print0)
[ "$elves" -ge 8 ] || fail "only $elves ELF files were installed"
for name in libteskcli.so.1 libteskuapi.so.1 libteskmsg.so.1 libteskport.so.1 libteskicnv.so \
            libteskcli.so; do
    [ -e "$lib/$name" ] || fail "$lib/$name is missing"
done
for f in "$bindir/ccr" "$bindir/qalmsgc" sbin/qalrefd include/teskcli.h \
         "$libdir/pkgconfig/teskcli.pc" "$libdir/cmake/teskcli/teskcliConfig.cmake" \
         "$libdir/cmake/teskcli/teskcliConfigVersion.cmake" "$datadir/teskcli/MSG/C/qalmsgctl" \
         "$datadir/teskcli/MSG/C/ostrabase" "$datadir/teskcli/examples/registry.reg" \
         "$datadir/teskcli/examples/qalsysconfig" share/man/man1/ccr.1.gz \
         share/man/man1/qalmsgc.1.gz share/man/man8/qalrefd.8.gz share/man/man3/teskcli.3.gz \
         lib/systemd/system/qalrefd.service; do
    [ -e "$prefix/$f" ] || fail "$f was not installed"
done
grep -q "^ExecStart=$prefix/sbin/qalrefd " "$prefix/lib/systemd/system/qalrefd.service" ||
    fail "the unit does not start the installed qalrefd"

# -- The example layout: the registry as installed, and a data directory that holds the example
# configuration file (the layout's /etc/teskcli).
examples=$prefix/$datadir/teskcli/examples
mkdir -p "$work/etc/ETC" "$work/ipc"
chmod 700 "$work/ipc"
cp "$examples/qalsysconfig" "$work/etc/ETC/"
sed "s|\"DataPath\"=\"/etc/teskcli\"|\"DataPath\"=\"$work/etc\"|" "$examples/registry.reg" \
    >"$work/registry.reg"
grep -q "$work/etc" "$work/registry.reg" || fail "the example registry has no DataPath line"
export QALPORT_IPCDIR=$work/ipc
unset QALSYSTEMNAMECCR QALNAMEDUMMY QALMSGNUMBERCCR QALPORT_DRIVES

ccr=$prefix/$bindir/ccr
out=$(QALPORT_REGISTRY=$examples/registry.reg "$ccr" paths DB01)
for want in "   4  $prefix/$datadir/teskcli\\MSG" "   5  /etc/teskcli\\ETC" \
            "  system  /etc/teskcli\\ETC\\DB01.cfg"; do
    grep -qxF -- "$want" <<<"$out" || fail "ccr paths with the example registry lacks '$want':"$'\n'"$out"
done
export QALPORT_REGISTRY=$work/registry.reg
out=$("$ccr" env --file)
grep -qx '  QALPRJCODE = 219' <<<"$out" || fail "ccr env --file of the example configuration:"$'\n'"$out"
message='jvt02250e:consumer: the QAL II server is not running; its stop event could not be opened.'
out=$("$ccr" msg 02250 consumer)
[ "$out" = "$message" ] || fail "ccr msg with the installed catalogue gave '$out'"
version=$(sed -n 's/^Version: //p' "$lib/pkgconfig/teskcli.pc")
[ "$("$ccr" --version)" = "ccr (teskcli) $version" ] || fail "ccr --version is not $version"

# -- The consumers. The README's C example is its first C block.
awk '/^```c$/ { inside = 1; next } /^```$/ && inside { exit } inside' "$source/README.md" \
    >"$work/readme_example.c"
grep -q 'CcrGetSysConfigPath' "$work/readme_example.c" || fail "no C example found in README.md"
check_consumers() {  # DIR: the two programs built there
    local out
    out=$("$1/readme_example") || fail "$1/readme_example failed"
    [ "$out" = "$work/etc\\ETC\\DB01.cfg" ] || fail "$1/readme_example printed '$out'"
    out=$("$1/catalogue_message" consumer) || fail "$1/catalogue_message failed"
    [ "$out" = "$message" ] || fail "$1/catalogue_message printed '$out'"
}

mkdir "$work/pc"
export PKG_CONFIG_PATH=$lib/pkgconfig
read -ra pc <<<"$(pkg-config --cflags --libs teskcli)"
# shellcheck disable=SC2086
"$cc" $flags "$work/readme_example.c" "${pc[@]}" -Wl,-rpath,"$lib" -o "$work/pc/readme_example"
# shellcheck disable=SC2086
"$cxx" $flags -std=c++17 "$source/tests/install/catalogue_message.cc" "${pc[@]}" \
    -Wl,-rpath,"$lib" -o "$work/pc/catalogue_message"
check_consumers "$work/pc"
unset PKG_CONFIG_PATH

cmake -S "$source/tests/install/consumer" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" \
    -DREADME_EXAMPLE="$work/readme_example.c" -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" >"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail "cmake"; }
cmake --build "$work/cmake" >>"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail "the CMake build"; }
check_consumers "$work/cmake"
echo "installed tree in $prefix: $elves ELF files checked, consumers built with pkg-config and CMake"
