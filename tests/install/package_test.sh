#!/usr/bin/env bash
# Checks the Debian packages: what each holds (dpkg-deb -c), that they meet Debian's rules
# (copyright and changelog, stripped programs with their symbols in -dbgsym packages, gzipped
# manual pages, ldconfig by trigger; lintian with no error where lintian is installed; the
# systemd unit rated at most 4.0 by systemd-analyze security), their
# dependencies, and that they
# install together into a throw-away root (dpkg --root, unpacked only: no maintainer script
# runs there) where the installed ccr and the README's example, built with the -dev package's
# pkg-config file, work from the root with nothing else on their search paths. Unprivileged,
# the packages are unpacked with dpkg-deb -x instead (dpkg --root needs root), every other check
# runs, and the test ends with exit 77 (skipped, saying why) rather than passing.
#   package_test.sh BUILD SOURCE PREFIX LIBDIR [DEBDIR]
# Without DEBDIR the packages are made into a temporary folder first (cpack).
set -euo pipefail
build=$(realpath "$1") source=$(realpath "$2") prefix=$3 libdir=$4 debdir=${5:-}
work=$(mktemp -d /tmp/teskcli-packages-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "package test: $*" >&2; exit 1; }

if [ -z "$debdir" ]; then
    debdir=$work/debs
    cpack --config "$build/CPackConfig.cmake" -G DEB -B "$debdir" >"$work/cpack.log" 2>&1 ||
        { cat "$work/cpack.log"; fail "cpack failed"; }
fi
version=$(sed -n 's/^project(teskcli VERSION \([0-9.]*\) .*/\1/p' "$source/CMakeLists.txt")
major=${version%%.*}
exact="$version-1"
runtime=$debdir/libteskcli${major}_${exact}_amd64.deb
tools=$debdir/teskcli-tools_${exact}_amd64.deb
dev=$debdir/libteskcli-dev_${exact}_amd64.deb
for deb in "$runtime" "$tools" "$dev"; do [ -f "$deb" ] || fail "$deb was not made"; done
dbgsym="$debdir/libteskcli${major}-dbgsym_${exact}_amd64.ddeb $debdir/teskcli-tools-dbgsym_${exact}_amd64.ddeb"
for deb in $dbgsym; do [ -f "$deb" ] || fail "$deb was not made"; done

# -- Contents: each package holds its files, and no file is in two packages.
l=${prefix#/}/$libdir
p=${prefix#/}
expect_runtime="$l/libteskcli.so.$version $l/libteskcli.so.$major $l/libteskuapi.so.$major
    $l/libteskmsg.so.$major $l/libteskport.so.$major $l/libteskicnv.so
    $p/share/teskcli/MSG/C/qalmsgctl $p/share/teskcli/MSG/C/ostrabase
    $p/share/teskcli/examples/registry.reg $p/share/teskcli/examples/qalsysconfig
    $p/share/teskcli/examples/service.reg $p/share/teskcli/examples/ETC/DB01.cfg"
expect_tools="$p/bin/ccr $p/bin/qalmsgc $p/sbin/qalrefd $p/lib/systemd/system/qalrefd.service
    $p/lib/sysusers.d/qalrefd.conf
    $p/share/man/man1/ccr.1.gz $p/share/man/man1/qalmsgc.1.gz $p/share/man/man8/qalrefd.8.gz"
expect_dev="$p/include/teskcli.h $l/libteskcli.so $l/pkgconfig/teskcli.pc
    $l/cmake/teskcli/teskcliConfig.cmake $l/cmake/teskcli/teskcliConfigVersion.cmake
    $p/share/man/man3/teskcli.3.gz"
contents() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./||'; }
check_contents() {  # DEB EXPECTED...
    local deb=$1 f
    shift
    local have
    have=$(contents "$deb")
    for f in "$@"; do
        grep -qxF "$f" <<<"$have" || fail "$(basename "$deb") lacks $f; it holds:"$'\n'"$have"
    done
}
doc() { echo "$p/share/doc/$1/copyright $p/share/doc/$1/changelog.Debian.gz"; }
expect_runtime="$expect_runtime $(doc "libteskcli$major")"
expect_tools="$expect_tools $(doc teskcli-tools) $p/share/doc/teskcli-tools/server.md
    $p/share/doc/teskcli-tools/port.md"
expect_dev="$expect_dev $(doc libteskcli-dev)"
# shellcheck disable=SC2086
check_contents "$runtime" $expect_runtime
# shellcheck disable=SC2086
check_contents "$tools" $expect_tools
# shellcheck disable=SC2086
check_contents "$dev" $expect_dev
dups=$(for deb in "$runtime" "$tools" "$dev"; do contents "$deb"; done | sort | uniq -d)
[ -z "$dups" ] || fail "files in more than one package:"$'\n'"$dups"
contents "$runtime" | grep -q '\.so$' && contents "$runtime" | grep '\.so$' | grep -vq libteskicnv &&
    fail "the runtime package holds a link name: $(contents "$runtime" | grep '\.so$')"

# -- Debian's rules: ldconfig through the trigger and no maintainer script calling it; every ELF
# file stripped, its symbols in the -dbgsym package under its build id.
dpkg-deb --ctrl-tarfile "$runtime" | tar -xO ./triggers 2>/dev/null | grep -qx 'activate-noawait ldconfig' ||
    fail "the runtime package has no ldconfig trigger"
for deb in "$runtime" "$tools" "$dev"; do
    for script in postinst postrm; do
        if dpkg-deb --ctrl-tarfile "$deb" | tar -xO "./$script" 2>/dev/null | grep -q ldconfig; then
            fail "$(basename "$deb")'s $script calls ldconfig"
        fi
    done
done
mkdir -p "$work/x" "$work/dbg"
dpkg-deb -x "$runtime" "$work/x" && dpkg-deb -x "$tools" "$work/x"
for deb in $dbgsym; do dpkg-deb -x "$deb" "$work/dbg"; done
elves=0
while IFS= read -r -d '' f; do
    [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
    elves=$((elves + 1))
    readelf -S "$f" | grep -qE '\.debug_|\.symtab' && fail "$f is not stripped"
    id=$(readelf -n "$f" | sed -n 's/.*Build ID: //p')
    [ -f "$work/dbg/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" ] ||
        fail "no debugging symbols for $f (build id $id) in a -dbgsym package"
done < <(find "$work/x" -type f -print0)
[ "$elves" -ge 8 ] || fail "only $elves ELF files in the runtime and tools packages"
# (Packages for another prefix than /usr, as a plain build makes, break its rules by their paths.)
if [ "$prefix" = /usr ] && command -v lintian >/dev/null; then
    # shellcheck disable=SC2086
    lintian --fail-on error \
        "$runtime" "$tools" "$dev" $dbgsym >"$work/lintian.log" 2>&1 ||
        { cat "$work/lintian.log"; fail "lintian found errors"; }
    grep -E '^E: ' "$work/lintian.log" && fail "lintian found errors"
fi

# The unit's exposure, where systemd-analyze can rate a unit file offline: at most 4.0.
unit=$work/x/$p/lib/systemd/system/qalrefd.service
if systemd-analyze security --offline=true "$unit" >"$work/analyze.log" 2>&1; then
    score=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' "$work/analyze.log")
    [ -n "$score" ] && awk -v s="$score" 'BEGIN { exit !(s <= 4.0) }' ||
        fail "systemd-analyze security rates qalrefd.service ${score:-?}:"$'\n'"$(tail -n 5 "$work/analyze.log")"
fi

# -- Dependencies: the other two need exactly this runtime; dpkg-shlibdeps found the C and C++
# libraries; the runtime package says which package its libraries come from (shlibs).
depends() { dpkg-deb -f "$1" Depends; }
for deb in "$tools" "$dev"; do
    depends "$deb" | grep -qF "libteskcli$major (= $exact)" ||
        fail "$(basename "$deb") does not depend on libteskcli$major (= $exact): $(depends "$deb")"
done
for deb in "$runtime" "$tools"; do
    for need in libc6 libstdc++6; do
        depends "$deb" | grep -q "$need (>= " ||
            fail "$(basename "$deb") has no versioned dependency on $need: $(depends "$deb")"
    done
done
dpkg-deb --ctrl-tarfile "$runtime" | tar -xO ./shlibs >"$work/shlibs"
grep -qx "libteskcli $major libteskcli$major (>= $exact)" "$work/shlibs" ||
    fail "the runtime package's shlibs: $(cat "$work/shlibs")"

# -- A throw-away root.
root=$work/root
skipped=""
if [ "$(id -u)" -eq 0 ]; then
    mkdir -p "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/info"
    touch "$root/var/lib/dpkg/status"
    dpkg --root="$root" --log=/dev/null --force-depends --unpack "$runtime" "$tools" "$dev" \
        >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg --unpack into the root"; }
    status=$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Package} ${Version}\n' |
             LC_ALL=C sort)
    [ "$status" = "$(printf '%s\n' "libteskcli$major $exact" "libteskcli-dev $exact" \
        "teskcli-tools $exact" | LC_ALL=C sort)" ] || fail "the root's package database: $status"
else
    for deb in "$runtime" "$tools" "$dev"; do dpkg-deb -x "$deb" "$root"; done
    skipped="needs root for dpkg --root (the install into a package database); unpacked with dpkg-deb -x instead"
fi

unset LD_LIBRARY_PATH PKG_CONFIG_PATH QALSYSTEMNAMECCR QALNAMEDUMMY QALMSGNUMBERCCR QALPORT_DRIVES
ccr=$root/$p/bin/ccr
for f in "$ccr" "$root/$p/sbin/qalrefd" "$root/$l/libteskcli.so.$major"; do
    if ldd "$f" | grep libtesk | grep -vqF " => $root/"; then
        fail "$f finds a library outside the root:"$'\n'"$(ldd "$f" | grep libtesk)"
    fi
done
[ "$("$ccr" --version)" = "ccr (teskcli) $version" ] || fail "ccr --version: $("$ccr" --version)"
# The example registry, with the installation directory inside the root.
mkdir -p "$work/ipc" && chmod 700 "$work/ipc"
export QALPORT_IPCDIR=$work/ipc
sed "s|=\"$prefix/share/teskcli\"|=\"$root/$p/share/teskcli\"|" \
    "$root/$p/share/teskcli/examples/registry.reg" >"$work/registry.reg"
export QALPORT_REGISTRY=$work/registry.reg
out=$("$ccr" msg 02250 root)
[ "$out" = 'jvt02250e:root: the QAL II server is not running; its stop event could not be opened.' ] ||
    fail "ccr msg from the root: '$out'"

awk '/^```c$/ { inside = 1; next } /^```$/ && inside { exit } inside' "$source/README.md" \
    >"$work/prog.c"
read -ra pc <<<"$(PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_LIBDIR=$root/$l/pkgconfig \
                  pkg-config --cflags --libs teskcli)"
cc "$work/prog.c" "${pc[@]}" -Wl,-rpath,"$root/$l" -o "$work/prog"
[ "$("$work/prog")" = '/etc/teskcli\ETC\DB01.cfg' ] || fail "the README's example: $("$work/prog")"
if [ -n "$skipped" ]; then
    echo "packages in $debdir: contents, dependencies and the unpacked tree checked; skipped: $skipped"
    exit 77
fi
echo "packages in $debdir: contents, dependencies and an install into a throw-away root checked"
