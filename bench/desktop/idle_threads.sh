#!/usr/bin/env bash
# Which threads of an idle desktop program wake up: starts the binary with a
# fresh HOME, waits for its "phase=window" line and SETTLE seconds more, then
# lists the context switches per second of every thread of every process it
# runs (the program, its WebKit processes) over IDLE seconds.
# Usage: bench/desktop/idle_threads.sh <binary> [settle s] [idle s]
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
snapshot() {  # "pid/tid process thread switches"
  local p t
  for p in "$@"; do
    for t in /proc/"$p"/task/*; do
      awk -v id="$p/${t##*/}" -v pc="$(cat /proc/"$p"/comm 2>/dev/null)" \
        '/^Name:/ {n = $2} /^(non)?voluntary_ctxt_switches:/ {s += $2} END {print id, pc, n, s + 0}' \
        "$t/status" 2>/dev/null || true
    done
  done
}
home=$(mktemp -d)
mkdir -m 700 "$home/run"
HOME=$home XDG_RUNTIME_DIR=$home/run QUILLMORNE_LOG=info "$BIN" >/dev/null 2>"$home/stderr" </dev/null &
pid=$!
until grep -q 'phase=window' "$home/stderr" 2>/dev/null; do
  kill -0 "$pid" 2>/dev/null || { cat "$home/stderr" >&2; exit 1; }
  sleep 0.02
done
sleep "$SETTLE"
mapfile -t all < <(descendants "$pid")
snapshot "${all[@]}" >"$home/before"
sleep "$IDLE"
snapshot "${all[@]}" >"$home/after"
echo "per second over ${IDLE}s (process thread):"
awk -v s="$IDLE" 'NR == FNR {b[$1] = $4; next}
  ($1 in b) && $4 > b[$1] {printf "%8.2f  %s %s %s\n", ($4 - b[$1]) / s, $1, $2, $3; t += $4 - b[$1]}
  END {printf "%8.2f  total\n", t / s}' "$home/before" "$home/after" | sort -rn
kill -TERM "${all[@]}" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
rm -rf "$home"
