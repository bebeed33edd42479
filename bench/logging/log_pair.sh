#!/usr/bin/env bash
# The log writer against its anchor, in pairs: BM_AppendLogLine of
# bench_logging (one thread, the folder fixed as the app fixes it) and
# bench_logging_anchor (an O_APPEND descriptor, fstat and write per line, the
# same line), alternating writer, anchor, writer, anchor ... in the same temp
# folder's file system. Prints the medians of lines per second, by wall time
# and by CPU time, and the median of the per-pair ratios anchor/writer (how
# many times slower the writer is). The machine may be shared: trust the
# ratios, the CPU one most. BENCH2=<another bench_logging> adds it to every
# round, to compare two builds under the same conditions.
# Usage: bench/logging/log_pair.sh [build folder] [pairs] [seconds per run]
set -euo pipefail
BUILD=${1:-build}
PAIRS=${2:-9}
SECONDS_EACH=${3:-1}
BENCH=${BENCH:-$BUILD/bench/logging/bench_logging}
ANCHOR=${ANCHOR:-$BUILD/bench/logging/bench_logging_anchor}
for f in "$BENCH" "$ANCHOR" ${BENCH2:-}; do [ -x "$f" ] || { echo "no program at $f" >&2; exit 1; }; done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# "<wall lines/s> <cpu lines/s>" of one run of the writer.
run_writer() {
  "$1" --benchmark_filter='^BM_AppendLogLine/' --benchmark_min_time="$SECONDS_EACH" \
    --benchmark_format=csv 2>/dev/null |
    awk -F, '$1 ~ /BM_AppendLogLine/ {printf "%.0f %.0f\n", 1e9 / $3, 1e9 / $4}'
}
# The anchor writes about as many lines as the writer managed in its run.
run_anchor() { "$ANCHOR" "$work" "$1"; }

report() {  # rows of "<writer wall> <writer cpu> <anchor wall> <anchor cpu>"
  awk -v name="$1" '
    function median(a, n,   i, j, t) {
      for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j-1] > a[j]; j--) { t = a[j]; a[j] = a[j-1]; a[j-1] = t }
      return n % 2 ? a[(n+1)/2] : (a[n/2] + a[n/2+1]) / 2
    }
    { n++; ww[n]=$1; wc[n]=$2; aw[n]=$3; ac[n]=$4; rw[n]=$3/$1; rc[n]=$4/$2 }
    END {
      printf "%s: pairs: %d\n", name, n
      printf "  wall: writer %.0f lines/s, anchor %.0f lines/s, ratio %.2fx (median of pairs)\n", median(ww, n), median(aw, n), median(rw, n)
      printf "  CPU:  writer %.0f lines/s, anchor %.0f lines/s, ratio %.2fx (median of pairs)\n", median(wc, n), median(ac, n), median(rc, n)
    }'
}

lines=$(( $(run_writer "$BENCH" | awk '{print $1}') * SECONDS_EACH ))  # warm-up
run_anchor "$lines" >/dev/null
rows=() rows2=()
for ((i = 0; i < PAIRS; i++)); do
  rows+=("$(run_writer "$BENCH") $(run_anchor "$lines")")
  [ -n "${BENCH2:-}" ] && rows2+=("$(run_writer "$BENCH2") $(run_anchor "$lines")")
done
printf '%s\n' "${rows[@]}" | report "$BENCH"
[ -n "${BENCH2:-}" ] && printf '%s\n' "${rows2[@]}" | report "$BENCH2"
exit 0
