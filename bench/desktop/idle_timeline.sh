#!/usr/bin/env bash
# When the web process of an idle desktop program wakes, second by second:
# starts the binary with a fresh HOME, records the scheduler switches of its
# first WebKit web process (perf, sched:sched_switch) from its "phase=window"
# line for SPAN seconds, and prints per second after the window how many
# times each of its threads went off the processor. A burst that ends is a
# transient (a collection of the script heap, the allocator returning the
# pages it freed); a steady beat is a timer.
# ARGS gives the binary its arguments (the anchor of bench/anchors takes
# "1040 700 2"). Runs with GTK_OVERLAY_SCROLLING=0, as the program sets it.
# Needs its own display and session bus (DISPLAY, DBUS_SESSION_BUS_ADDRESS);
# pinned to CORES (default 4-5).
# Usage: [ARGS=...] bench/desktop/idle_timeline.sh <binary> [span s=40]
set -euo pipefail
BIN=${1:?binary}
SPAN=${2:-40}
CORES=${CORES:-4-5}
home=$(mktemp -d)
mkdir -m 700 "$home/run"
read -r -a args <<<"${ARGS:-}"
HOME=$home XDG_RUNTIME_DIR=$home/run QUILLMORNE_LOG=info GTK_OVERLAY_SCROLLING=0 \
  taskset -c "$CORES" "$BIN" "${args[@]}" >/dev/null 2>"$home/stderr" </dev/null &
pid=$!
until grep -q 'phase=window' "$home/stderr" 2>/dev/null; do
  kill -0 "$pid" 2>/dev/null || { cat "$home/stderr" >&2; exit 1; }
  sleep 0.005
done
window=$(awk '{print $1}' /proc/uptime)
web=""
for ((i = 0; i < 200; i++)); do
  [ -z "$web" ] || break
  for p in $(ps -o pid= --ppid "$pid"); do
    case $(cat "/proc/$p/comm" 2>/dev/null) in WebKitWebProces*) web=$p; break ;; esac
  done
  [ -n "$web" ] || sleep 0.01
done
[ -n "$web" ] || { echo "no web process" >&2; kill "$pid"; exit 1; }
perf record -q -e sched:sched_switch -p "$web" -o "$home/perf.data" -- sleep "$SPAN" >/dev/null 2>&1
kill -TERM "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
echo "web process $web: switches per second after the window, by thread (tid name:count)"
perf script -i "$home/perf.data" -F comm,tid,time 2>/dev/null |
  awk -v w="$window" '{t = $3; sub(":", "", t); s = int(t - w); k = s " " $2 " " $1; n[k]++; if (s > last) last = s}
    END {for (k in n) {split(k, f, " "); line[f[1]] = line[f[1]] " " f[2] "/" f[3] ":" n[k]}
         for (s = 0; s <= last; s++) printf "%3d s%s\n", s, line[s]}'
rm -rf "$home"
