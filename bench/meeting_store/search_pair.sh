#!/usr/bin/env bash
# The meeting search beside its anchor: bench/anchors' review_search, which
# builds N one-hour meetings of bench/meeting_store/corpus.h both in the store
# and in a plain SQLite FTS5 trigram table (one row per searchable place) and
# asks both the same question under the same limits (newest 500 meetings, at
# most 6 hits a meeting, 300 in all, the same {id,kind,text,atMs}), in
# interleaved rounds with the order alternated. Prints, per query and N, the
# median times, the median and spread of the per-round ratios, and how the
# time grows from 500 to 2,000 stored meetings on each side.
# Build first (Release, with the benches):
#   cmake -G Ninja -B build-rel -DCMAKE_BUILD_TYPE=Release -DQM_SANITIZE=OFF \
#     -DQM_BUILD_TESTS=OFF -DQM_BUILD_BENCH=ON && cmake --build build-rel --target review_search
# Usage: bench/meeting_store/search_pair.sh [build folder] [rounds] [core]
set -euo pipefail
BUILD=${1:-build-rel}
ROUNDS=${2:-15}
CORE=${3:-2}
NS=${SEARCH_PAIR_NS:-100,500,1000,2000}
BIN=$BUILD/bench/anchors/review_search
[ -x "$BIN" ] || { echo "no anchor program at $BIN" >&2; exit 1; }

dir=$(mktemp -d "${TMPDIR:-/tmp}/qm-search-pair-XXXXXX")
out=$dir/out.txt
trap 'rm -rf "$dir"' EXIT
taskset -c "$CORE" "$BIN" "$NS" "$ROUNDS" "$dir/worlds" >"$out"
grep -E '^N=[0-9]+ [a-z]+ hits' "$out"
awk '
  $1 ~ /^(common|rare|none|nonascii)$/ {
    q = $1; n = $2; sub(/^N=/, "", n)
    for (i = 3; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
    key = q " " n
    app[key] = v["app_ms"]; anc[key] = v["anchor_ms"]
    med[key] = v["ratio_med"]; lo[key] = v["ratio_min"]; hi[key] = v["ratio_max"]; rounds = v["rounds"]
    if (!(q in seen)) { seen[q] = 1; order[++nq] = q }
    if (!(n in seenn)) { seenn[n] = 1; ns[++nn] = n }
  }
  END {
    printf "%-9s %6s %10s %10s %8s %14s\n", "query", "N", "store ms", "anchor ms", "ratio", "spread"
    for (a = 1; a <= nq; a++)
      for (b = 1; b <= nn; b++) {
        key = order[a] " " ns[b]
        if (!(key in app)) continue
        printf "%-9s %6d %10.3f %10.3f %7.2fx %6.2f-%-6.2f\n", order[a], ns[b], app[key], anc[key], med[key], lo[key], hi[key]
      }
    print ""
    printf "%-9s %22s %22s\n", "query", "store 500 -> 2000", "anchor 500 -> 2000"
    for (a = 1; a <= nq; a++) {
      k5 = order[a] " 500"; k20 = order[a] " 2000"
      if (!(k5 in app) || !(k20 in app) || app[k5] <= 0 || anc[k5] <= 0) continue
      printf "%-9s %21.0f%% %21.0f%%\n", order[a], (app[k20] / app[k5] - 1) * 100, (anc[k20] / anc[k5] - 1) * 100
    }
    printf "\n(%d interleaved rounds, median of 5 searches a side per round)\n", rounds
  }' "$out"
