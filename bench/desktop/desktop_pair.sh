#!/usr/bin/env bash
# A figure against the shared desktop anchor (bench/anchors/desktop_anchor,
# run by its own driver) comes from anchor_pair.sh beside this script; this
# one pairs the program with bench_desktop_anchor below.
# The desktop program against its anchor (bench_desktop_anchor: one small
# page in one window), in pairs, alternating which starts first:
#  - start: wall time from spawning the binary to its "phase=window" line;
#  - memory: PSS and private memory (USS) summed over the program and every
#    process it started (the WebKit web and network processes), SETTLE
#    seconds after that line (PSS shares library pages among every process
#    of the machine that maps them, so it drifts with what else runs, and
#    so does the private memory; RSS counts shared pages whole but does not
#    drift: with the same number of processes on both sides it compares best);
#  - idle wake-ups: context switches (voluntary + involuntary) of all threads
#    of the program's own process, and of all its processes, over IDLE seconds
#    after that, per second (thread by thread: threads end and begin while
#    a program idles, and a sum per process would lose or gain their counts);
#    also without the program's foreground watch, whose 400 ms poll of the
#    frontmost application is the system's own and has no twin in the anchor.
# Each run gets a fresh HOME. Runs itself under Xvfb when there is no display.
# Measure builds without sanitizers; the machine may be shared, so compare
# the pairs, not the absolute figures.
# ANCHOR_ARGS gives the anchor its window size and hidden views (see
# minimal_page.cpp; "1040 700 2" is the desktop program's shape; a fourth
# word "script" has each anchor page run a few lines of JavaScript).
# Usage: bench/desktop/desktop_pair.sh <app binary> <anchor binary> [pairs] [settle s] [idle s]
set -euo pipefail
APP=${1:?app binary}
ANCHOR=${2:?anchor binary}
PAIRS=${3:-7}
SETTLE=${4:-4}
IDLE=${5:-20}
for b in "$APP" "$ANCHOR"; do [ -x "$b" ] || { echo "no binary at $b" >&2; exit 1; }; done
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1920x1080x24" "$0" "$@"
fi

descendants() {
  local p
  echo "$1"
  for p in $(ps -o pid= --ppid "$1" 2>/dev/null); do descendants "$p"; done
}
rollup_kb() {  # sum of smaps_rollup fields (a regular expression) over the processes
  local fields=$1 total=0 p v
  shift
  for p in "$@"; do
    v=$(awk -v f="^($fields):$" '$1 ~ f {s += $2} END {print s + 0}' "/proc/$p/smaps_rollup" 2>/dev/null || true)
    total=$((total + ${v:-0}))
  done
  echo "$total"
}
switches() {  # "pid/tid count name" lines: context switches of every thread of each process
  local p
  for p in "$@"; do
    awk -v p="$p" 'FNR == 1 {n = split(FILENAME, part, "/"); t = part[n - 1]}
      /^Name:/ {name[t] = $2}
      /^(non)?voluntary_ctxt_switches:/ {s[t] += $2} END {for (t in s) print p "/" t, s[t], name[t]}' \
      /proc/"$p"/task/*/status 2>/dev/null || true
  done
}
delta() {  # switches between two readings, thread by thread: a thread that
  # ended in between is left out, one that began counts whole
  awk 'NR == FNR {b[$1] = $2; next} {d += ($1 in b) ? ($2 > b[$1] ? $2 - b[$1] : 0) : $2}
    END {print d + 0}' "$1" "$2"
}
web_processes() {
  local n=0 p
  for p in "$@"; do
    case $(cat "/proc/$p/comm" 2>/dev/null) in WebKitWebProces*) n=$((n + 1)) ;; esac
  done
  echo "$n"
}

# One run: prints "start_ms pss_mb wake_main wake_all processes web_processes uss_mb rss_mb
# wake_all_but_foreground_watch".
measure() {
  local bin=$1 home err pid t0 t1 w all before_main before_all after_main after_all args=()
  if [ "$bin" = "$ANCHOR" ]; then read -r -a args <<<"${ANCHOR_ARGS:-}"; fi
  home=$(mktemp -d)
  mkdir -m 700 "$home/run"
  err="$home/stderr"
  t0=$EPOCHREALTIME
  HOME=$home XDG_RUNTIME_DIR=$home/run QUILLMORNE_LOG=info "$bin" "${args[@]}" >/dev/null 2>"$err" </dev/null &
  pid=$!
  t1=""
  for ((w = 0; w < 6000; w++)); do
    if grep -q 'phase=window' "$err" 2>/dev/null; then t1=$EPOCHREALTIME; break; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.005
  done
  if [ -z "$t1" ]; then
    echo "no window line from $bin:" >&2
    tail -n 20 "$err" >&2
    kill "$pid" 2>/dev/null || true
    rm -rf "$home"
    return 1
  fi
  sleep "$SETTLE"
  mapfile -t all < <(descendants "$pid")
  local pss uss rss procs webs
  pss=$(rollup_kb Pss "${all[@]}")
  uss=$(rollup_kb "Private_Clean|Private_Dirty" "${all[@]}")
  rss=$(rollup_kb Rss "${all[@]}")
  procs=${#all[@]}
  webs=$(web_processes "${all[@]}")
  # The span between the middles of the two readings: on a loaded machine
  # the readings themselves take a while.
  local r0 r1 r2 r3 span
  r0=$EPOCHREALTIME
  switches "${all[@]}" >"$home/before"
  r1=$EPOCHREALTIME
  sleep "$IDLE"
  r2=$EPOCHREALTIME
  switches "${all[@]}" >"$home/after"
  r3=$EPOCHREALTIME
  span=$(awk -v a="$r0" -v b="$r1" -v c="$r2" -v d="$r3" 'BEGIN {print (c + d) / 2 - (a + b) / 2}')
  grep "^$pid/" "$home/before" >"$home/before_main" || true
  grep "^$pid/" "$home/after" >"$home/after_main" || true
  local wake_main wake_all wake_rest
  wake_main=$(delta "$home/before_main" "$home/after_main")
  wake_all=$(delta "$home/before" "$home/after")
  wake_rest=$(delta <(grep -v ' foreground-watc$' "$home/before") \
    <(grep -v ' foreground-watc$' "$home/after"))
  kill -TERM "${all[@]}" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  awk -v a="$t0" -v b="$t1" -v k="$pss" -v m="$wake_main" \
      -v x="$wake_all" -v s="$span" -v p="$procs" -v wp="$webs" \
      -v u="$uss" -v r="$rss" -v q="$wake_rest" \
      'BEGIN {printf "%.1f %.1f %.2f %.2f %d %d %.1f %.1f %.2f\n", (b - a) * 1000, k / 1024, m / s, x / s, p, wp, u / 1024, r / 1024, q / s}'
  rm -rf "$home"
}

results=$(mktemp)
for ((i = 0; i < PAIRS; i++)); do
  if ((i % 2 == 0)); then
    a=$(measure "$ANCHOR"); p=$(measure "$APP")
  else
    p=$(measure "$APP"); a=$(measure "$ANCHOR")
  fi
  echo "pair $i: app [$p] anchor [$a]" >&2
  echo "$p $a" >>"$results"
done

# Medians of each figure, their ratio, and the median of the per-pair ratios
# (the fairer one for start times on a loaded machine; wake-ups of an anchor
# may be 0 in a pair, so their ratio is taken of the medians only).
awk '
function median(arr, n,   i, j, t) {
  for (i = 2; i <= n; i++) { t = arr[i]; for (j = i - 1; j >= 1 && arr[j] > t; j--) arr[j + 1] = arr[j]; arr[j + 1] = t }
  return n % 2 ? arr[(n + 1) / 2] : (arr[n / 2] + arr[n / 2 + 1]) / 2
}
{ n++; for (c = 1; c <= 4; c++) { app[c, n] = $c; anc[c, n] = $(c + 9) }
  app[5, n] = $7; anc[5, n] = $16; app[6, n] = $8; anc[6, n] = $17; app[7, n] = $9; anc[7, n] = $18
  procs = $5; webs = $6; aprocs = $14; awebs = $15 }
END {
  split("start to window (ms)|PSS, all processes (MB)|wake-ups/s, main process|wake-ups/s, all processes|private memory, all proc. (MB)|RSS, all processes (MB)|wake-ups/s, all but fg. watch", name, "|")
  printf "%-30s %9s %9s %15s %15s\n", "figure (" n " pairs)", "app", "anchor", "ratio of medians", "median of ratios"
  for (c = 1; c <= 7; c++) {
    m = 0
    for (i = 1; i <= n; i++) { x[i] = app[c, i]; y[i] = anc[c, i]; if (anc[c, i] > 0) r[++m] = app[c, i] / anc[c, i] }
    ma = median(x, n); mb = median(y, n)
    printf "%-30s %9.1f %9.1f %14.2fx", name[c], ma, mb, (mb > 0 ? ma / mb : 0)
    if ((c <= 2 || c == 5 || c == 6) && m == n) printf " %14.2fx", median(r, m)
    printf "\n"
  }
  printf "processes: app %d (web %d), anchor %d (web %d)\n", procs, webs, aprocs, awebs
}' "$results"
rm -f "$results"
