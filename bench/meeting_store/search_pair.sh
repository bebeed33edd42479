#!/usr/bin/env bash
# The meeting search beside its anchor: bench_meeting_store's four searches
# (common word, rare phrase, no match, beyond ASCII) over 500 one-hour
# meetings, and a plain FTS5 trigram query over the same places of the same
# meetings (BM_Anchor*, a database of its own built with SQLite alone).
# Prints the median time of each and the ratio store / anchor. Build the
# benches optimised (-DQM_BUILD_BENCH=ON, Release) first.
# Usage: bench/meeting_store/search_pair.sh [build folder]
set -euo pipefail
BUILD=${1:-build}
BIN=$BUILD/bench/meeting_store/bench_meeting_store
[ -x "$BIN" ] || { echo "no bench program at $BIN" >&2; exit 1; }

out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$BIN" --benchmark_filter='BM_(Search|Anchor)(Common|Rare|Absent|NonAscii)' >"$out" 2>/dev/null
awk '
  $1 ~ /_median$/ {
    name = $1; sub(/_median$/, "", name); sub(/\/repeats:[0-9]+$/, "", name); sub(/^BM_/, "", name)
    t = $2; if ($3 == "us") t /= 1000; if ($3 == "ns") t /= 1e6
    if (name ~ /^Search/) { sub(/^Search/, "", name); store[name] = t }
    if (name ~ /^Anchor/) { sub(/^Anchor/, "", name); anchor[name] = t }
  }
  END {
    printf "%-10s %12s %12s %8s\n", "query", "store ms", "anchor ms", "ratio"
    n = split("Common Rare Absent NonAscii", order, " ")
    for (i = 1; i <= n; i++) {
      q = order[i]
      if (!(q in store) || !(q in anchor)) continue
      ratio = anchor[q] > 0 ? store[q] / anchor[q] : 0
      printf "%-10s %12.3f %12.3f %7.2fx\n", q, store[q], anchor[q], ratio
    }
  }' "$out"
