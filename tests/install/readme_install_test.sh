#!/usr/bin/env bash
# Runs the commands of README.md's Install section, as written, into a temporary root: each
# indented line of the section, with the system's folders (/usr/local, /usr/share, /etc/teskcli)
# moved under the root. The build commands (setup, configure, build, package) are the ones the
# suite itself has run, so they are checked for their options only. Without DEBDIR the
# /usr/local way runs; with DEBDIR (packages made for /usr, as scripts/package.sh passes them)
# the package way runs, apt-get unpacking them into the root.
#   readme_install_test.sh BUILD SOURCE [DEBDIR]
set -euo pipefail
build=$(realpath "$1") source=$(realpath "$2") debdir=${3:+$(realpath "$3")}
work=$(mktemp -d /tmp/teskcli-readme-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "readme install test: $*" >&2; exit 1; }

awk '/^## Install$/ { inside = 1; next } /^## / { inside = 0 } inside && /^    / { sub(/^    /, ""); print }' \
    "$source/README.md" >"$work/section"
[ -s "$work/section" ] || fail "README.md has no Install section with commands"
bash -n "$work/section" || fail "the Install section is not valid shell"
for line in 'SUDO=$([ "$(id -u)" -eq 0 ] || echo sudo)' 'scripts/setup.sh' \
    'cmake -S . -B build -G Ninja -DCMAKE_INSTALL_PREFIX=/usr/local -DTESKCLI_WERROR=ON' \
    'cmake --build build' 'scripts/package.sh'; do
    grep -qxF "$line" "$work/section" || fail "the Install section lacks: $line"
done
# The configure line is the suite's own (test.sh and demo.sh): the same options.
grep -q -- '-DTESKCLI_WERROR=ON' "$source/scripts/test.sh" || fail "test.sh builds otherwise"

root=$work/root
mkdir -p "$root"
# The section in three parts: the common line, one way of installing, and the layout.
way_from=$(grep -n '^cmake -S' "$work/section" | cut -d: -f1)
pkg_from=$(grep -n '^scripts/package.sh$' "$work/section" | cut -d: -f1)
layout_from=$(grep -n '^\$SUDO install -d' "$work/section" | cut -d: -f1)
{
    sed -n '1p' "$work/section"
    if [ -z "$debdir" ]; then
        sed -n "${way_from},$((pkg_from - 1))p" "$work/section"
    else
        sed -n "${pkg_from},$((layout_from - 1))p" "$work/section"
    fi
    sed -n "${layout_from},\$p" "$work/section"
} | sed -e 's|^scripts/setup.sh$|: setup done|' -e 's|^cmake -S .*|: configured|' \
        -e 's|^cmake --build build$|: built|' -e 's|^scripts/package.sh$|: packaged|' \
        -e "s|cmake --install build|cmake --install \"$build\" --prefix \"$root/usr/local\"|" \
        -e "s|\\./build/|$debdir/|g" -e "s|=/usr/|=$root/usr/|g" -e "s| /etc/teskcli| $root/etc/teskcli|g" \
    >"$work/run"

# The system's own commands, kept inside the root: sudo is not needed there, ldconfig has
# nothing to do, and apt-get unpacks the packages it is given.
cat >"$work/prelude" <<PRELUDE
set -euo pipefail
sudo() { "\$@"; }
ldconfig() { :; }
apt-get() {
    [ "\$1 \$2" = "install -y" ] || { echo "apt-get \$*: not the README's call" >&2; return 1; }
    shift 2
    local deb
    for deb in "\$@"; do dpkg-deb -x "\$deb" "$root"; done
}
PRELUDE
unset LD_LIBRARY_PATH QALSYSTEMNAMECCR QALNAMEDUMMY QALMSGNUMBERCCR QALPORT_DRIVES
export PATH="$root/usr/local/bin:$root/usr/bin:$PATH"
export QALPORT_REGISTRY=$root/etc/teskcli/registry.reg
mkdir -p "$work/ipc" && chmod 700 "$work/ipc"
export QALPORT_IPCDIR=$work/ipc
# A package's registry names /usr/share/teskcli; inside the root it is moved with the rest.
if [ -n "$debdir" ]; then
    echo "sed -i 's|\"/usr/share/teskcli\"|\"$root/usr/share/teskcli\"|' \"$root/etc/teskcli/registry.reg\"" \
        >"$work/fixup"
    sed -i "/^\\\$SUDO cp \"\\\$share\\/examples\\/registry.reg\"/r $work/fixup" "$work/run"
fi
(cd "$source" && bash -c "$(cat "$work/prelude" "$work/run")") >"$work/out" 2>&1 ||
    { cat "$work/run" "$work/out"; fail "a command of the Install section failed"; }
grep -qF 'jvt02250e:qalstop: the QAL II server is not running; its stop event could not be opened.' \
    "$work/out" || { cat "$work/out"; fail "ccr msg did not print the catalogue message"; }
# The example registry's data directory is /etc/teskcli itself, whatever the root.
grep -qF 'system  /etc/teskcli\ETC\qalsysconfig' "$work/out" ||
    { cat "$work/out"; fail "ccr paths did not show the default layout"; }
way="cmake --install"
[ -z "$debdir" ] || way="the packages of $debdir"
echo "README's Install section ran into $root ($way)"
