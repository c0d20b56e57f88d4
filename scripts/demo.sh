#!/usr/bin/env bash
# The main job: builds teskcli, makes a temporary installation and shows what a client of the
# library finds in it: the installation's directories, a system's configuration file names and
# the entries of its configuration file, its client and server environment, the installed
# product's information, the SQL servers of a YRN system, the report log, a catalogue message,
# the core dump of a program that fails, a line of Japanese text converted between code sets, and
# the reference server qalrefd serving the instance: ccr status and ccr register, a C client session
# (examples/session.c) and request round trips, the server stopped through its stop event, and the
# performance-monitor files it wrote, listed and drawn as a chart.
# The build is scripts/test.sh's (the same folder and configuration), so the tests after the demo
# build nothing again; its progress (one line a step, or ninja's own line on a terminal) and any
# error go to standard error.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh >&2
export CC=gcc CXX=g++
echo "demo: building teskcli in build/ (the configuration of scripts/test.sh)" >&2
cmake -S . -B build -G Ninja -DTESKCLI_SANITIZE=OFF -DTESKCLI_WERROR=ON >/dev/null ||
    { echo "demo: configuring the build failed (above)" >&2; exit 1; }
cmake --build build -j"$(nproc)" >&2 || { echo "demo: the build failed (above)" >&2; exit 1; }
ccr="$PWD/build/tools/ccr"

root=$(mktemp -d /tmp/teskcli-demo-XXXXXX)
trap 'rm -rf "$root"' EXIT

# The installation: drive Q is the temporary folder.
mkdir -p "$root"/qal/{BIN,SBIN,ETC,MSG,TMP,CORE} "$root"/zept/{BIN,SBIN,LIB,MSG,TMP} \
         "$root"/yrn/{BIN,SBIN,ETC,MSG,TMP,CORE} "$root"/dorq/{BIN,SBIN,MSG,TMP} "$root"/ipc \
         "$root"/setup "$root"/qal/PM
cat >"$root/registry.reg" <<'EOF'
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\SOFTWARE\Norvane\Quillmora\QAL\CurrentVersion]
"InstallPath"="Q:\\qal"
"DataPath"="Q:\\qal"

[HKEY_LOCAL_MACHINE\SOFTWARE\Norvane\Quillmora\ZEPT\CurrentVersion]
"InstallPath"="Q:\\zept"

[HKEY_LOCAL_MACHINE\SOFTWARE\Norvane\Quillmora\TROV\CurrentVersion]
"InstallPath"="Q:\\yrn"
"DataPath"="Q:\\yrn"

[HKEY_LOCAL_MACHINE\SOFTWARE\Norvane\Quillmora\DORQ\CurrentVersion]
"InstallPath"="Q:\\dorq"

[HKEY_LOCAL_MACHINE\SOFTWARE\NORVANE\QUILLMORA\SETUP\Server]
"DesPath"="Q:\\setup"
EOF
cat >"$root/qal/ETC/qalsysconfig" <<'EOF'
# The default system.
QALPRJCODE = 0xdb
QALSYSTEMID = 0
EOF
printf '%s\r\n' \
    '# System DB01 (written with CRLF line ends, as on the original platform).' \
    'QALPRJCODE  = 219' \
    'QALSYSTEMID = 1          # second instance on this host' \
    'QALREPORT   = Q:\qal\TMP' \
    'QALREPORTSIZE = 0x100000' \
    'QALMMAPFILE = Q:\qal\TMP\maps' \
    'QALCORE     = Q:\qal\CORE' \
    'QALPMDIR    = Q:\qal\PM' \
    '' \
    'QALSYSPARM  = Q:\qal\ETC' \
    'QALOPTIONS  = fast, safe, verbose mode' >"$root/qal/ETC/DB01.cfg"
printf '%s\n' \
    '# Parameters of the instance, read with its configuration into the server environment.' \
    'QALBUFFERS = 128, 4k' \
    'QALMAXUSERS = 64' >"$root/qal/ETC/qalsysparm"
printf '%s\n' \
    '# A YRN system: value lists in parentheses may run over lines.' \
    'YRNPRJCODE  = (0xac)' \
    'YRNSYSTEMID = 2' \
    'SQLSERVER = (SRV1,        # the first database server' \
    '             DB01)' \
    'SQLSERVER = (SRV2, DB02, standby)' >"$root/yrn/ETC/YRN1.yrn"
printf '%s\n' 'MAJOR:5' 'MINOR:0' 'MICRO:12' 'EDITION:Standard' >"$root/setup/product.inf"
printf '%s\n' 'EXEC_LOCALE=C' 'DEFAULT_CODESET=UTF8' >"$root/setup/env.inf"

export QALPORT_REGISTRY="$root/registry.reg"
export QALPORT_DRIVES="C=/,Q=$root"
export QALPORT_IPCDIR="$root/ipc"
unset QALSYSTEMNAMECCR QALNAMEDUMMY

echo "== installation in $root (drive Q)"
echo
echo "== ccr paths: the default system"
"$ccr" paths
echo
echo "== ccr paths DB01"
"$ccr" paths DB01 | tail -n 3
echo
echo "== ccr env --file DB01: the entries of its configuration file"
"$ccr" env --file DB01
echo
echo "== ccr env DB01: its client and server environment and the product information"
"$ccr" env DB01
echo
echo "== ccr env --yrn YRN1: a YRN system and its SQL servers"
"$ccr" env --yrn YRN1
echo
echo "== ccr env SYS_1: an invalid system name"
status=0
"$ccr" env SYS_1 || status=$?
echo "(exit status $status)"
echo
echo "== ccr log DB01: two processes append to the instance's report log, then it is shown"
export QALPORT_EVENTLOG="$root/events.log"
"$ccr" log DB01 "jvt00001i:Demo session started." &
"$ccr" log DB01 "jvt00002w:A warning from a second process." &
wait
"$ccr" log DB01 "jvt00003i:Demo session ended."
"$ccr" log DB01 | tr -d '\r'
echo "== ccr log DB02: its report directory does not exist, so the record is dropped and said so"
printf 'QALPRJCODE = 219\nQALSYSTEMID = 2\nQALREPORT = Q:\\qal\\nowhere\n' >"$root/qal/ETC/DB02.cfg"
status=0
"$ccr" log DB02 "jvt00004i:Lost?" || status=$?
echo "(exit status $status)"
echo "== events of the message library ($QALPORT_EVENTLOG)"
cat "$QALPORT_EVENTLOG" 2>/dev/null || echo "(none)"

# Messages: the catalogue of locale C goes into the MSG directory.
mkdir -p "$root/qal/MSG/C"
cp build/msg/C/qalmsgctl build/msg/C/ostrabase "$root/qal/MSG/C/"
echo
echo "== ccr msg --list: the message catalogue"
"$ccr" msg --list
echo "== ccr msg -m n -s DB01 02250 qalstop: a console event, copied into DB01's report log"
"$ccr" msg -m n -s DB01 02250 qalstop 2>&1
echo "== its event"
tail -n 1 "$QALPORT_EVENTLOG"
echo "== its record in the report log of DB01"
"$ccr" log DB01 | tr -d '\r' | tail -n 3

# A failing program: the library's exception filter writes its core dump, and ccr core reads it.
echo
echo "== crashdemo: a client program that fails with core dumps on (QALCOREPATH=Q:\\qal\\CORE)"
export QALCOREPATH='Q:\qal\CORE'
status=0
out=$(build/tools/corefile/crashdemo) || status=$?
echo "$out"
echo "(exit status $status)"
echo "== ccr core: the dump's header, exception, registers and first regions"
"$ccr" core "$root/qal/CORE/CORE" | sed -n '1,/^regions:/p'
"$ccr" core "$root/qal/CORE/CORE" | grep -E '\[(heap|stack)\]'
heap=$(printf '%s\n' "$out" | sed -n 's/.*heap text at 0x\([0-9a-f]*\).*/\1/p')
echo "== ccr core --region $heap: the heap text in the dump"
"$ccr" core "$root/qal/CORE/CORE" --region "$heap" | sed -n '1,4p'
unset QALCOREPATH
# Code sets: a line of Japanese text through the converter library (libteskicnv.so, found by
# plain name on the library's run path), into the database's EUC code set and back.
echo
echo "== ccr conv: a line of Japanese text, UTF-8 to EUC (U90) and Shift-JIS, and back"
line='東京の倉庫から発送しました。ﾊﾝｶｸ ｶﾅ, C:\data~1'
echo "$line"
printf '%s\n' "$line" >"$root/line.txt"
"$ccr" conv --from UTF8 --to U90 "$root/line.txt" >"$root/line.euc"
echo "-- in EUC (U90), $(wc -c <"$root/line.euc") bytes:"
od -An -tx1 "$root/line.euc"
"$ccr" conv --from UTF8 --to SJIS "$root/line.txt" >"$root/line.sjis"
echo "-- in Shift-JIS, $(wc -c <"$root/line.sjis") bytes:"
od -An -tx1 "$root/line.sjis"
echo "-- EUC back to UTF-8, and Shift-JIS back to UTF-8:"
"$ccr" conv --from U90 --to UTF8 "$root/line.euc"
"$ccr" conv --from SJIS --to UTF8 "$root/line.sjis"
echo "== ccr conv --env: what the library decides from env.inf (DEFAULT_CODESET=UTF8) and LANG"
printf '%s\n' 'EXEC_LOCALE=C' 'DEFAULT_CODESET=UTF8' 'INTERNAL_CODESET=EUC_U90' >"$root/setup/env.inf"
LANG=C "$ccr" conv --env
echo "== an illegal byte in the middle of the text"
status=0
out=$(printf 'abc\xff\xfedef\n' | "$ccr" conv --from SJIS --to UTF8 2>"$root/conv.err") || status=$?
echo "written: '$out'"
cat "$root/conv.err"
echo "(exit status $status)"

# The reference server: qalrefd serves DB01 in this installation until the demo ends.
qalrefd="$PWD/build/server/qalrefd"
trap '"$qalrefd" --system DB01 --stop >/dev/null 2>&1 || true; rm -rf "$root"' EXIT
echo
echo "== qalrefd --system DB01: the reference server starts and detaches once it is ready"
"$qalrefd" --system DB01
echo "== the objects it made in the IPC folder"
ls "$QALPORT_IPCDIR/Global" "$QALPORT_IPCDIR/pipe"
echo "== a second qalrefd for the same system is refused"
status=0
"$qalrefd" --system DB01 || status=$?
echo "(exit status $status)"
echo "== ccr status DB01: the server seen from outside, through the library's status probes"
"$ccr" status DB01
echo "== ccr register DB01: a client registers through the pipe, gets a process slot, leaves"
"$ccr" register DB01
echo "== ccr status DB02: no server serves DB02"
status=0
"$ccr" status DB02 || status=$?
echo "(exit status $status)"
echo
echo "== examples/session DB01: a C client walks the whole road (register, connect, run, stop,"
echo "   wait on a channel the server posts, break)"
build/examples/session DB01
echo "== ccr run DB01 echo: one request round trip from the command line"
"$ccr" run DB01 echo "a request through the connection block"
echo "== ccr run DB01 counters: what the server has counted so far (requests taken, runs, ...)"
"$ccr" run DB01 counters
# Performance-monitor files: qalrefd writes DB01's into QALPMDIR (Q:\qal\PM).
echo "== ccr pm list: the performance-monitor files qalrefd has written so far"
sleep 1.2  # a second's served requests are written once that second is over
pm_from=@$(( $(date +%s) - 600 ))
"$ccr" pm list 'Q:\qal\PM' --system DB01 "$pm_from" @$(( $(date +%s) + 60 ))
"$ccr" pm list 'Q:\qal\PM' --system DB01 --sql "$pm_from" @$(( $(date +%s) + 60 ))
echo "== ccr stop DB01: the server's stop event is signalled; it removes its objects and ends"
"$ccr" stop DB01
for _ in $(seq 100); do [ -e "$QALPORT_IPCDIR/Global/db01qal2extmem" ] || break; sleep 0.1; done
"$ccr" status DB01 || true
echo "== the IPC folder afterwards (the report mutexes stay: they belong to no process)"
ls -A "$QALPORT_IPCDIR/Global" "$QALPORT_IPCDIR/pipe"
echo "== ccr stop DB01 again: no server, so message 02250 goes out (an event, and the report log)"
status=0
"$ccr" stop DB01 || status=$?
echo "(exit status $status)"
echo "== the last records of DB01's report log"
"$ccr" log DB01 | tr -d '\r' | tail -n 6
echo "== ccr pm dump, ccr pm plot --svg: its counters entries, the last written at the stop"
pm_to=@$(( $(date +%s) + 1 ))
"$ccr" pm dump 'Q:\qal\PM' --system DB01 "$pm_from" "$pm_to"
# The chart spans the entries, a second either side.
pm_times=$("$ccr" pm dump 'Q:\qal\PM' --system DB01 --csv "$pm_from" "$pm_to" | sed -n '2,$s/,.*//p')
pm_from=@$(( $(head -n 1 <<<"$pm_times") - 1 )) pm_to=@$(( $(tail -n 1 <<<"$pm_times") + 1 ))
"$ccr" pm plot 'Q:\qal\PM' --system DB01 "$pm_from" "$pm_to" --svg build/demo-pm.svg
echo "chart: $PWD/build/demo-pm.svg, $(wc -c <build/demo-pm.svg) bytes"
