#!/usr/bin/env bash
# The headless start against its anchor, in pairs: wall time from spawning the
# program to its "[startup] phase=setup" line on standard error, and its
# resident memory (VmRSS) at that moment, for the app and for
# bench_storage_open_anchor (which opens the same database file and says the
# same line), alternating app, anchor, app, anchor ... All runs share one HOME
# whose database the warm-up run of the app created: a usual start, in which
# nothing is written to the database (a first start also waits for the disk).
# Prints the medians, the median of the per-pair ratios and the shared objects
# the app has mapped at that moment (what a start could still defer). Measure
# a build without sanitizers; the machine may be shared, so trust the ratios.
# Usage: bench/storage/startup_pair.sh [build folder] [pairs]
set -euo pipefail
BUILD=${1:-build}
PAIRS=${2:-20}
APP=${APP:-$BUILD/quillmorne}
ANCHOR=${ANCHOR:-$BUILD/bench/storage/bench_storage_open_anchor}
for f in "$APP" "$ANCHOR"; do [ -x "$f" ] || { echo "no program at $f" >&2; exit 1; }; done

# One run: "<ms> <rss kB> <shared objects mapped> <cpu ms>" of the program
# given as arguments; the CPU time is that of all its threads until the line
# (from /proc/PID/task/*/schedstat), which a loaded machine disturbs less than
# the wall time.
home=$(mktemp -d)
mkdir -m 700 "$home/run"
trap 'rm -rf "$home"' EXIT
run_once() {
  local t0 t1 line pid rss libs cpu list
  t0=$EPOCHREALTIME
  coproc RUN { HOME=$home XDG_RUNTIME_DIR=$home/run QUILLMORNE_SHELL=headless \
               QUILLMORNE_LOG=info exec "${@//@HOME@/$home}" 2>&1 >/dev/null; }
  pid=$RUN_PID
  t1=""
  while IFS= read -r -u "${RUN[0]}" line; do
    if [[ $line == *"[startup] phase=setup"* ]]; then t1=$EPOCHREALTIME; break; fi
  done
  rss=$(awk '$1 == "VmRSS:" {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
  list="$home/libs.$(basename "$1").txt"  # the last run's, printed at the end
  awk '$6 ~ /\.so/ {n = split($6, p, "/"); print p[n]}' "/proc/$pid/maps" 2>/dev/null | sort -u >"$list" || true
  libs=$(wc -l <"$list")
  cpu=$(cat /proc/"$pid"/task/*/schedstat 2>/dev/null | awk '{ns += $1} END {printf "%.2f", ns / 1e6}')
  eval "exec ${RUN[1]}>&-"  # end of input: the program quits
  cat <&"${RUN[0]}" >/dev/null || true
  wait "$pid" 2>/dev/null || true
  [ -n "$t1" ] || { echo "no setup line from $1" >&2; exit 1; }
  awk -v a="$t0" -v b="$t1" -v r="$rss" -v l="$libs" -v c="$cpu" 'BEGIN{printf "%.2f %d %d %s\n", (b-a)*1000, r, l, c}'
}

DB='@HOME@/Library/Application Support/de.quillmorne.desktop/quillmorne.db'
run_once "$APP" >/dev/null; run_once "$ANCHOR" "$DB" >/dev/null  # warm-up
rows=()
for ((i = 0; i < PAIRS; i++)); do
  rows+=("$(run_once "$APP") $(run_once "$ANCHOR" "$DB")")
done

printf '%s\n' "${rows[@]}" | awk '
  function median(a, n,   i, j, t) {
    for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j-1] > a[j]; j--) { t = a[j]; a[j] = a[j-1]; a[j-1] = t }
    return n % 2 ? a[(n+1)/2] : (a[n/2] + a[n/2+1]) / 2
  }
  { n++; at[n]=$1; ar[n]=$2/1024; al[n]=$3; ac[n]=$4; bt[n]=$5; br[n]=$6/1024; bl[n]=$7; bc[n]=$8
    rt[n]=$1/$5; rr[n]=$2/$6; rc[n]=($8 > 0 ? $4/$8 : 0) }
  END {
    printf "pairs: %d\n", n
    printf "spawn -> setup: app %.2f ms, anchor %.2f ms, ratio %.2fx (median of pairs)\n", median(at, n), median(bt, n), median(rt, n)
    printf "CPU to setup:   app %.2f ms, anchor %.2f ms, ratio %.2fx (all threads)\n", median(ac, n), median(bc, n), median(rc, n)
    printf "RSS at setup:   app %.1f MB, anchor %.1f MB, ratio %.2fx\n", median(ar, n), median(br, n), median(rr, n)
    printf "shared objects mapped: app %d, anchor %d\n", median(al, n), median(bl, n)
  }'
echo "app's shared objects at setup: $(tr '\n' ' ' <"$home/libs.$(basename "$APP").txt")"
