#!/usr/bin/env bash
# Which threads of an idle desktop program wake up: starts the binary with a
# fresh HOME, waits for its "phase=window" line and SETTLE seconds more, then
# lists the context switches per second of every thread of every process it
# runs (the program, its WebKit processes) over IDLE seconds.
# ARGS gives the binary its arguments (the anchor of bench/anchors takes
# "1040 700 2 script"). Runs with GTK_OVERLAY_SCROLLING=0, as the desktop
# program sets it for itself, so an anchor does not draw overlay scroll-bar
# frames the program never draws.
# Usage: [ARGS=...] bench/desktop/idle_threads.sh <binary> [settle s] [idle s]
set -euo pipefail
BIN=${1:?binary}
SETTLE=${2:-4}
IDLE=${3:-10}
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1920x1080x24" "$0" "$@"
fi
descendants() {
  local p
  echo "$1"
  for p in $(ps -o pid= --ppid "$1" 2>/dev/null); do descendants "$p"; done
}
snapshot() {  # "pid/tid process thread switches", one reader per process
  local p
  for p in "$@"; do
    awk -v p="$p" -v pc="$(cat /proc/"$p"/comm 2>/dev/null)" \
      'FNR == 1 {n = split(FILENAME, part, "/"); t = part[n - 1]}
       /^Name:/ {name[t] = $2} /^(non)?voluntary_ctxt_switches:/ {s[t] += $2}
       END {for (t in s) print p "/" t, pc, name[t], s[t]}' \
      /proc/"$p"/task/*/status 2>/dev/null || true
  done
}
home=$(mktemp -d)
mkdir -m 700 "$home/run"
read -r -a args <<<"${ARGS:-}"
HOME=$home XDG_RUNTIME_DIR=$home/run QUILLMORNE_LOG=info GTK_OVERLAY_SCROLLING=0 \
  "$BIN" "${args[@]}" >/dev/null 2>"$home/stderr" </dev/null &
pid=$!
until grep -q 'phase=window' "$home/stderr" 2>/dev/null; do
  kill -0 "$pid" 2>/dev/null || { cat "$home/stderr" >&2; exit 1; }
  sleep 0.02
done
sleep "$SETTLE"
mapfile -t all < <(descendants "$pid")
r0=$EPOCHREALTIME
snapshot "${all[@]}" >"$home/before"
r1=$EPOCHREALTIME
sleep "$IDLE"
r2=$EPOCHREALTIME
snapshot "${all[@]}" >"$home/after"
r3=$EPOCHREALTIME
# Between the middles of the readings, which take a while on a loaded machine.
span=$(awk -v a="$r0" -v b="$r1" -v c="$r2" -v d="$r3" 'BEGIN {print (c + d) / 2 - (a + b) / 2}')
echo "per second over ${span}s (process thread); threads that began meanwhile count whole:"
awk -v s="$span" 'NR == FNR {b[$1] = $4; next}
  {d = ($1 in b) ? $4 - b[$1] : $4} d > 0 {printf "%8.2f  %s %s %s\n", d / s, $1, $2, $3; t += d}
  END {printf "%8.2f  total\n", t / s}' "$home/before" "$home/after" | sort -rn
kill -TERM "${all[@]}" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
rm -rf "$home"
