#!/usr/bin/env bash
# The speech detector's speed and the two-track capture against their anchor
# (bench/anchors/review_audio.cpp: the speexdsp resampler and the WebRTC VAD,
# mode 2, on the same audio, rounds interleaved inside each run), pinned to
# one core. Prints the anchor's own lines (per-round ratios, median and
# spread) for the detector and for capture, then, when BEFORE names another
# build's review_audio, runs the two builds in alternating order RUNS times
# and prints the median and spread of the per-run ratio after/before of the
# detector's real-time factor and of the capture ratio.
# Usage: bench/vad/speed_pair.sh [build folder] [rounds] [core]
set -euo pipefail
BUILD=${1:-build-rel}
ROUNDS=${2:-9}
CORE=${3:-7}
AFTER=${AFTER:-$BUILD/bench/anchors/review_audio}
[ -x "$AFTER" ] || { echo "no program at $AFTER" >&2; exit 1; }
pin() { taskset -c "$CORE" "$@"; }

pin "$AFTER" vad "$ROUNDS" | tail -n 1
pin "$AFTER" capture "$ROUNDS" | tail -n 1
[ -n "${BEFORE:-}" ] || exit 0
[ -x "$BEFORE" ] || { echo "no program at $BEFORE" >&2; exit 1; }

# "<detector x rt> <capture ratio>" of one build.
one() {
  local vad cap
  vad=$(pin "$1" vad "$ROUNDS" | tail -n 1 | sed -E 's/.*project ([0-9.]+)x rt.*/\1/')
  cap=$(pin "$1" capture "$ROUNDS" | tail -n 1 | sed -E 's/.*med ([0-9.]+) .*/\1/')
  echo "$vad $cap"
}
for ((i = 0; i < ${RUNS:-6}; i++)); do
  if ((i % 2)); then a=$(one "$AFTER"); b=$(one "$BEFORE"); else b=$(one "$BEFORE"); a=$(one "$AFTER"); fi
  echo "$a $b"
done | awk '
  function median(x, n,   i, j, t) {
    for (i = 2; i <= n; i++) for (j = i; j > 1 && x[j-1] > x[j]; j--) { t = x[j]; x[j] = x[j-1]; x[j-1] = t }
    return n % 2 ? x[(n+1)/2] : (x[n/2] + x[n/2+1]) / 2
  }
  function spread(x, n,   i, lo, hi) { lo = x[1]; hi = x[1]; for (i = 2; i <= n; i++) { if (x[i] < lo) lo = x[i]; if (x[i] > hi) hi = x[i] } return sprintf("%.2f-%.2f", lo, hi) }
  { n++; av[n] = $1; ac[n] = $2; bv[n] = $3; bc[n] = $4; rv[n] = $1 / $3; rc[n] = $2 / $4 }
  END {
    printf "after/before, %d runs in alternating order:\n", n
    printf "  detector: after %.0fx rt, before %.0fx rt (medians); ratio median %.2f, spread %s\n", median(av, n), median(bv, n), median(rv, n), spread(rv, n)
    printf "  capture (project/anchor): after %.2f, before %.2f (medians); ratio median %.2f, spread %s\n", median(ac, n), median(bc, n), median(rc, n), spread(rc, n)
  }'
