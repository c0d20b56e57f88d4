lock_holder() {
    local f dev ino id
    for f in "${lock_files[@]}"; do
        [ -e "$f" ] || continue
        dev=$(stat -L -c %d "$f") ino=$(stat -L -c %i "$f")
        id=$(printf '%02x:%02x:%s' $(((dev >> 8) & 0xfff)) $(((dev & 0xff) | ((dev >> 12) & 0xfff00))) "$ino")
        awk -v id="$id" '$2 != "->" && $6 == id { print $5; exit }' /proc/locks
    done | head -n 1
}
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
