#!/usr/bin/env bash
# The headless start against its anchor, in pairs: wall time from spawning the
# program to its first answer on standard output, for the app (one store_get
# line from the pages' driver) and for bench_app_answer_anchor (a C program
# that opens the same database file and answers the same line), alternating
# app, anchor, app, anchor ... All runs share one HOME whose database the
# warm-up run of the app created: a usual start. Also the CPU time of all the
# process's threads until the answer, the threads it has started by then and
# its peak thread count as /proc shows it at the answer. Prints the medians
# and the median of the per-pair ratios. Measure a build without sanitizers;
# the machine may be shared, so trust the ratios. APP2=<another build of the
# program> adds it to every round, to compare two builds under the same
# conditions.
# Usage: bench/app/startup.sh [build folder] [pairs]
set -euo pipefail
BUILD=${1:-build}
PAIRS=${2:-20}
APP=${APP:-$BUILD/quillmorne}
ANCHOR=${ANCHOR:-$BUILD/bench/app/bench_app_answer_anchor}
for f in "$APP" "$ANCHOR" ${APP2:-}; do [ -x "$f" ] || { echo "no program at $f" >&2; exit 1; }; done

home=$(mktemp -d)
mkdir -m 700 "$home/run"
trap 'rm -rf "$home"' EXIT
REQUEST='{"window":"main","cmd":"store_get","args":{"key":"bench.startup"},"id":1}'

# One run: "<ms to the answer> <cpu ms> <threads>" of the program given as arguments.
run_once() {
  local t0 t1 line pid cpu threads answer=""
  t0=$EPOCHREALTIME
  coproc RUN { HOME=$home XDG_RUNTIME_DIR=$home/run QUILLMORNE_SHELL=headless \
               QUILLMORNE_LOG=info exec "${@//@HOME@/$home}" 2>/dev/null; }
  pid=$RUN_PID
  printf '%s\n' "$REQUEST" >&"${RUN[1]}"
  t1=""
  while IFS= read -r -u "${RUN[0]}" line; do
    if [[ $line == '{"id":1,'* ]]; then t1=$EPOCHREALTIME answer=$line; break; fi
  done
  cpu=$(cat /proc/"$pid"/task/*/schedstat 2>/dev/null | awk '{ns += $1} END {printf "%.2f", ns / 1e6}')
  threads=$(ls /proc/"$pid"/task 2>/dev/null | wc -l)
  eval "exec ${RUN[1]}>&-"  # end of input: the program quits
  cat <&"${RUN[0]}" >/dev/null || true
  wait "$pid" 2>/dev/null || true
  [ -n "$t1" ] || { echo "no answer from $1" >&2; exit 1; }
  [ "$answer" = '{"id":1,"ok":true,"value":null}' ] || { echo "$1 answered $answer" >&2; exit 1; }
  awk -v a="$t0" -v b="$t1" -v c="$cpu" -v n="$threads" 'BEGIN{printf "%.2f %s %d\n", (b-a)*1000, c, n}'
}

report() {  # rows of "<app ms> <app cpu> <app threads> <anchor ms> <anchor cpu> <anchor threads>"
  awk -v name="$1" '
    function median(a, n,   i, j, t) {
      for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j-1] > a[j]; j--) { t = a[j]; a[j] = a[j-1]; a[j-1] = t }
      return n % 2 ? a[(n+1)/2] : (a[n/2] + a[n/2+1]) / 2
    }
    { n++; at[n]=$1; ac[n]=$2; an[n]=$3; bt[n]=$4; bc[n]=$5; rt[n]=$1/$4; rc[n]=($5 > 0 ? $2/$5 : 0) }
    END {
      printf "%s: pairs: %d\n", name, n
      printf "  spawn -> first answer: app %.2f ms, anchor %.2f ms, ratio %.2fx (median of pairs)\n", median(at, n), median(bt, n), median(rt, n)
      printf "  CPU to the answer:     app %.2f ms, anchor %.2f ms, ratio %.2fx (all threads)\n", median(ac, n), median(bc, n), median(rc, n)
      printf "  threads at the answer: app %d\n", median(an, n)
    }'
}

DB='@HOME@/Library/Application Support/de.quillmorne.desktop/quillmorne.db'
run_once "$APP" >/dev/null; run_once "$ANCHOR" "$DB" >/dev/null  # warm-up
rows=() rows2=()
for ((i = 0; i < PAIRS; i++)); do
  rows+=("$(run_once "$APP") $(run_once "$ANCHOR" "$DB")")
  [ -n "${APP2:-}" ] && rows2+=("$(run_once "$APP2") $(run_once "$ANCHOR" "$DB")")
done
printf '%s\n' "${rows[@]}" | report "$APP"
[ -n "${APP2:-}" ] && printf '%s\n' "${rows2[@]}" | report "$APP2"
exit 0
