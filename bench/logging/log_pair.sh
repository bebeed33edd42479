#!/usr/bin/env bash
# The log writer against its anchor, bench/anchors/review_log.cpp: the writer
# beside strftime + one O_APPEND write(2) with a size count for rotation, in
# interleaved rounds (order alternated each round) within one process. Two
# rows, each the median and spread (min-max) of the per-round ratios of CPU
# time per line, writer / anchor:
#   back to back: lines written without a pause (CPU of the process);
#   spaced: one line every GAP us (default 2000), CPU of all threads, the
#     writer's own lock keeper included.
# Both sides run pinned to one core (CORE, default 3), so that load on the
# machine hits them alike. Build first:
#   cmake -G Ninja -B build-rel -DCMAKE_BUILD_TYPE=Release -DQM_SANITIZE=OFF \
#     -DQM_BUILD_TESTS=OFF -DQM_BUILD_BENCH=ON && cmake --build build-rel --target review_log
# PROGS="a/review_log b/review_log" runs several builds one after the other
# under the same conditions (e.g. before and after a change), REPEAT times
# in turn (default 1), each printing its own rows.
# Usage: bench/logging/log_pair.sh [build folder] [rounds] [burst lines] [spaced lines] [gap us]
set -euo pipefail
BUILD=${1:-build-rel}
ROUNDS=${2:-9}
BURST=${3:-200000}
SPACED=${4:-200}
GAP=${5:-2000}
CORE=${CORE:-3}
REPEAT=${REPEAT:-1}
PROGS=${PROGS:-$BUILD/bench/anchors/review_log}
for p in $PROGS; do [ -x "$p" ] || { echo "no program at $p" >&2; exit 1; }; done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The two summary lines of review_log, as the rows of the table.
rows() {
  awk -v name="$1" '
    /^burst:/ {
      split($0, a, /ratio cpu med /); split(a[2], b, / /); med = b[1]; spread = b[2]
      gsub(/[\[\],]/, "", spread)
      printf "%s\n  log line, back to back, CPU:            %.3f us/line vs anchor %.3f us/line: %.2fx (%s)\n",
        name, $3, $10, med, spread
    }
    /^spaced/ {
      split($0, a, /cpu ratio med /); split(a[2], b, /[ ;]/); med = b[1]; spread = b[2]
      gsub(/[\[\],]/, "", spread)
      split($0, o, /other threads /); split(o[2], t, /\)/)
      printf "  log line, one every %s us, CPU of all threads: %.2f us/line (other threads %.2f) vs anchor %.2f: %.2fx (%s)\n",
        $2, $5, t[1], $12, med, spread
    }'
}

for ((r = 0; r < REPEAT; r++)); do
  for p in $PROGS; do
    out=$(taskset -c "$CORE" "$p" "$ROUNDS" "$BURST" "$SPACED" "$GAP" "$work/run")
    [ -n "${VERBOSE:-}" ] && printf '%s\n' "$out"
    printf '%s\n' "$out" | rows "$p"
    rm -rf "$work/run"
  done
done
exit 0
