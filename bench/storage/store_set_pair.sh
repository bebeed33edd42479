#!/usr/bin/env bash
# store_set as the pages' driver sends it, against the sqlite3 program doing
# the same upserts: N store_set lines piped into the headless app (start-up and
# exit included), and the same N upserts of the store's statement piped into
# `sqlite3` on a database of the same schema in the same journal mode (WAL,
# SQLite's default synchronous=FULL for both). Each run starts from a fresh
# folder; runs alternate app, sqlite3, app, ... Prints the medians of CPU
# (user+sys) and wall time and the median of the per-pair CPU ratios.
# APP2=<another build of the program> adds it to every round (app, sqlite3,
# app2, sqlite3), to compare two builds under the same conditions.
# Usage: bench/storage/store_set_pair.sh [build folder] [pairs] [writes]
set -euo pipefail
BUILD=${1:-build}
PAIRS=${2:-7}
WRITES=${3:-10000}
APP=${APP:-$BUILD/quillmorne}
[ -x "$APP" ] || { echo "no program at $APP" >&2; exit 1; }
command -v sqlite3 >/dev/null || { echo "needs the sqlite3 program" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The same keys and values on both sides: 50 keys written over and over, an
# object value each time.
awk -v n="$WRITES" 'BEGIN {
  for (i = 1; i <= n; i++)
    printf "{\"window\":\"main\",\"cmd\":\"store_set\",\"args\":{\"key\":\"bench.k%d\",\"value\":{\"n\":%d,\"on\":true,\"text\":\"value %d\"}},\"id\":%d}\n", i % 50, i, i, i
}' >"$work/app.in"
awk -v n="$WRITES" 'BEGIN {
  print "PRAGMA journal_mode = WAL;"
  print "CREATE TABLE IF NOT EXISTS app_settings (key TEXT PRIMARY KEY, value_json TEXT NOT NULL, updated_at INTEGER NOT NULL);"
  for (i = 1; i <= n; i++)
    printf "INSERT INTO app_settings (key, value_json, updated_at) VALUES (%cbench.k%d%c, %c{\"n\":%d,\"on\":true,\"text\":\"value %d\"}%c, %d) ON CONFLICT(key) DO UPDATE SET value_json = excluded.value_json, updated_at = excluded.updated_at;\n", 39, i % 50, 39, 39, i, i, 39, 1700000000000 + i
}' >"$work/anchor.sql"

run_app() {
  local app=${1:-$APP} home=$work/home
  rm -rf "$home"; mkdir -m 700 "$home" "$home/run"
  /usr/bin/time -f '%U %S %e' -o "$work/t" env HOME="$home" XDG_RUNTIME_DIR="$home/run" \
    QUILLMORNE_SHELL=headless QUILLMORNE_LOG=info "$app" <"$work/app.in" >"$work/app.out" 2>/dev/null
  local answers
  answers=$(grep -c '"ok":true' "$work/app.out" || true)
  [ "$answers" -eq "$WRITES" ] || { echo "the app answered $answers of $WRITES writes" >&2; exit 1; }
  awk '{printf "%.3f %.3f\n", $1 + $2, $3}' "$work/t"
}
run_anchor() {
  rm -f "$work/anchor.db"*
  /usr/bin/time -f '%U %S %e' -o "$work/t" sqlite3 "$work/anchor.db" <"$work/anchor.sql" >/dev/null
  awk '{printf "%.3f %.3f\n", $1 + $2, $3}' "$work/t"
}

report() {  # rows of "<app cpu> <app wall> <anchor cpu> <anchor wall>"
  awk -v w="$WRITES" -v name="$1" '
    function median(a, n,   i, j, t) {
      for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j-1] > a[j]; j--) { t = a[j]; a[j] = a[j-1]; a[j-1] = t }
      return n % 2 ? a[(n+1)/2] : (a[n/2] + a[n/2+1]) / 2
    }
    { n++; ac[n]=$1; aw[n]=$2; bc[n]=$3; bw[n]=$4; r[n]=($3 > 0 ? $1/$3 : 0) }
    END {
      printf "%s: pairs: %d, %d writes each\n", name, n, w
      printf "  CPU (user+sys): app %.3f s, sqlite3 %.3f s, ratio %.2fx (median of pairs)\n", median(ac, n), median(bc, n), median(r, n)
      printf "  wall:           app %.3f s, sqlite3 %.3f s\n", median(aw, n), median(bw, n)
    }'
}

run_app >/dev/null; run_anchor >/dev/null  # warm-up
rows=() rows2=()
for ((i = 0; i < PAIRS; i++)); do
  rows+=("$(run_app) $(run_anchor)")
  [ -n "${APP2:-}" ] && rows2+=("$(run_app "$APP2") $(run_anchor)")
done
printf '%s\n' "${rows[@]}" | report "$APP"
[ -n "${APP2:-}" ] && printf '%s\n' "${rows2[@]}" | report "$APP2"
exit 0
