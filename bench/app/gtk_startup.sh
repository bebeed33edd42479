#!/usr/bin/env bash
# The desktop program on the GTK shell: wall time from spawning the binary to
# its "window" phase line (the main page has loaded), and the memory of the
# program with its WebKit processes shortly after, over N runs, each with a
# fresh HOME. Runs itself under Xvfb when there is no display. Measure a build
# without sanitizers.
# Usage: bench/app/gtk_startup.sh [binary] [runs] [settle seconds]
set -euo pipefail
BIN=${1:-build/quillmorne}
RUNS=${2:-10}
SETTLE=${3:-1}
[ -x "$BIN" ] || { echo "no binary at $BIN" >&2; exit 1; }
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1920x1080x24" "$0" "$BIN" "$RUNS" "$SETTLE"
fi

descendants() {  # the process and everything it started, recursively
  local p
  echo "$1"
  for p in $(ps -o pid= --ppid "$1" 2>/dev/null); do descendants "$p"; done
}
sum_kb() {  # sum of a /proc/<pid>/<file> field in kB over the processes
  local file=$1 field=$2 total=0 p v
  shift 2
  for p in "$@"; do
    v=$(awk -v f="$field:" '$1 == f {print $2}' "/proc/$p/$file" 2>/dev/null || true)
    total=$((total + ${v:-0}))
  done
  echo "$total"
}

window_ms=() rss_mb=() pss_mb=() procs=() since_process=()
for ((i = 0; i < RUNS; i++)); do
  home=$(mktemp -d)
  mkdir -m 700 "$home/run"
  err="$home/stderr"
  t0=$EPOCHREALTIME
  HOME=$home XDG_RUNTIME_DIR=$home/run QUILLMORNE_LOG=info \
    "$BIN" >/dev/null 2>"$err" </dev/null &
  pid=$!
  t_window=""
  for ((w = 0; w < 12000; w++)); do  # up to about a minute
    if grep -q 'phase=window' "$err" 2>/dev/null; then t_window=$EPOCHREALTIME; break; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.005
  done
  if [ -z "$t_window" ]; then
    echo "run $i: no window phase line" >&2
    kill "$pid" 2>/dev/null || true
    rm -rf "$home"
    exit 1
  fi
  window_ms+=("$(awk -v a="$t0" -v b="$t_window" 'BEGIN{printf "%.1f", (b-a)*1000}')")
  since_process+=("$(sed -n 's/.*phase=window sinceProcessMs=\([0-9]*\).*/\1/p' "$err" | head -n 1)")
  sleep "$SETTLE"
  mapfile -t all < <(descendants "$pid")
  procs+=("${#all[@]}")
  rss_mb+=("$(awk -v k="$(sum_kb status VmRSS "${all[@]}")" 'BEGIN{printf "%.1f", k/1024}')")
  pss_mb+=("$(awk -v k="$(sum_kb smaps_rollup Pss "${all[@]}")" 'BEGIN{printf "%.1f", k/1024}')")
  kill -TERM "${all[@]}" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -rf "$home"
done

stats() {  # median min max of the arguments
  printf '%s\n' "$@" | sort -n | awk -v u="$UNIT" '{v[NR]=$1} END{printf "median %.1f %s, min %.1f %s, max %.1f %s", v[int((NR+1)/2)], u, v[1], u, v[NR], u}'
}
echo "runs: $RUNS ($BIN, display $DISPLAY, WEBKIT_DISABLE_DMABUF_RENDERER=${WEBKIT_DISABLE_DMABUF_RENDERER:-1 (set by the program)})"
UNIT=ms stats "${window_ms[@]}" | sed 's/^/spawn -> phase=window: /'; echo
UNIT=ms stats "${since_process[@]}" | sed 's/^/sinceProcessMs of the window line: /'; echo
echo "processes (program + WebKit): $(printf '%s\n' "${procs[@]}" | sort -u | tr '\n' ' ')"
UNIT=MB stats "${rss_mb[@]}" | sed "s/^/RSS sum ${SETTLE}s after the load: /"; echo
UNIT=MB stats "${pss_mb[@]}" | sed "s/^/PSS sum ${SETTLE}s after the load: /"; echo
