#!/usr/bin/env bash
# When the script engines of an idle desktop program collect and shut down,
# beside how often its web process wakes: runs the binary with a fresh HOME
# and JSC_logGC=1 (the engine then writes a line when a VM starts, when a
# collection starts and when a VM shuts down), stamps each line of its
# stderr, records the scheduler switches of its first WebKit web process
# (perf, sched:sched_switch) from its "phase=window" line for SPAN seconds,
# and prints both in seconds after the window. The address in "GC<...>"
# names the VM; the process holding it is the one whose mappings contain it.
# A burst of switches next to a "shutdown" line is a VM being torn down
# (WebKit keeps a VM for the values of script messages in each process and
# drops it some 10 s after the last message); next to a "START" line it is
# a collection of that VM's heap.
# ARGS gives the binary its arguments (the anchor of bench/anchors takes
# "1040 700 2 script"). Runs with GTK_OVERLAY_SCROLLING=0, as the program
# sets it. Needs its own display and session bus (DISPLAY,
# DBUS_SESSION_BUS_ADDRESS); pinned to CORES (default 4-5).
# Usage: [ARGS=...] bench/desktop/idle_engines.sh <binary> [span s=40]
set -euo pipefail
BIN=${1:?binary}
SPAN=${2:-40}
CORES=${CORES:-4-5}
home=$(mktemp -d)
mkdir -m 700 "$home/run"
read -r -a args <<<"${ARGS:-}"
stamp() {
  python3 -u -c '
import sys, time
for line in sys.stdin:
    print("%.3f %s" % (time.clock_gettime(time.CLOCK_MONOTONIC), line.rstrip()[:200]), flush=True)'
}
HOME=$home XDG_RUNTIME_DIR=$home/run XDG_CACHE_HOME=$home/.cache XDG_CONFIG_HOME=$home/.config \
  XDG_DATA_HOME=$home/.local/share QUILLMORNE_LOG=info GTK_OVERLAY_SCROLLING=0 JSC_logGC=1 \
  taskset -c "$CORES" "$BIN" "${args[@]}" >/dev/null 2> >(stamp >"$home/stderr") </dev/null &
pid=$!
until grep -q 'phase=window' "$home/stderr" 2>/dev/null; do
  kill -0 "$pid" 2>/dev/null || { cat "$home/stderr" >&2; exit 1; }
  sleep 0.005
done
web=""
for ((i = 0; i < 200; i++)); do
  for p in $(ps -o pid= --ppid "$pid"); do
    case $(cat "/proc/$p/comm" 2>/dev/null) in WebKitWebProces*) web=$p ;; esac
  done
  [ -n "$web" ] && break
  sleep 0.01
done
[ -n "$web" ] || { echo "no web process" >&2; kill "$pid"; exit 1; }
perf record -q -e sched:sched_switch -p "$web" -o "$home/perf.data" -- sleep "$SPAN" >/dev/null 2>&1
kill -TERM "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
sleep 0.5
window=$(awk '/phase=window/ {print $1; exit}' "$home/stderr")
echo "script engines, seconds after the window (program $pid, web process $web):"
awk -v w="$window" '/GC<0x[0-9a-f]+>: (starting|shutdown|START)/ {
    match($0, /GC<0x[0-9a-f]+>: [a-zA-Z]+( M [0-9.]+kb => [A-Za-z]+)?/)
    printf "%7.2f %s\n", $1 - w, substr($0, RSTART, RLENGTH)}' "$home/stderr"
echo "web process switches per second after the window:"
perf script -i "$home/perf.data" -F time 2>/dev/null |
  awk -v w="$window" '{t = $1; sub(":", "", t); s = int(t - w); n[s]++; if (s > last) last = s}
    END {for (s = 0; s <= last; s++) printf "%d:%d%s", s, n[s], (s % 10 == 9 ? "\n" : " "); print ""}'
rm -rf "$home"
