#!/usr/bin/env bash
# Formats every C and C++ source of the tree with clang-format-14 and the root .clang-format.
#   scripts/format.sh           rewrite the files in place
#   scripts/format.sh --check   change nothing; list the files that differ and exit 1 if any do
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
case "${1:-}" in
    --check) check=1 ;;
    "") ;;
    -h|--help) sed -n '2,4p' "$0"; exit 0 ;;
    *) echo "format.sh: unknown option $1" >&2; exit 2 ;;
esac

cf=$(command -v clang-format-14 || true)
if [ -z "$cf" ]; then
    echo "format.sh: clang-format-14 is not installed (apt-get install clang-format-14)" >&2
    exit 1
fi

mapfile -t files < <(git ls-files -- '*.c' '*.cc' '*.h')
if [ "$check" = 0 ]; then
    "$cf" -i --style=file "${files[@]}"
    exit 0
fi
bad=0
for f in "${files[@]}"; do
    if ! "$cf" --style=file "$f" | cmp -s - "$f"; then
        echo "not formatted: $f" >&2
        bad=1
    fi
done
[ "$bad" = 0 ] || echo "format.sh: run scripts/format.sh to format them" >&2
exit "$bad"
