#!/usr/bin/env bash
# The desktop program against the desktop anchor of bench/anchors
# (desktop_anchor: one 1040x700 page and two hidden views sharing its web
# process), run by that folder's own driver (desk.py) and summed up by its
# deskstat.py: start to "phase=window", PSS/RSS/private memory of the process
# tree, and idle wake-ups per second of all threads once both sides have
# settled (SETTLE seconds after the window, then IDLE seconds), also without
# the program's foreground watch (its 400 ms poll of the frontmost
# application has no twin in the anchor). Rounds are interleaved, the order
# alternating; deskstat prints the medians and the median [min-max] of the
# per-round ratios beside the anchor.
#
# Both sides run with GTK_OVERLAY_SCROLLING=0, as the program sets it for
# itself: without it the anchor keeps drawing overlay scroll-bar frames
# seconds after its window shows.
#
# desk.py talks to the display :91; this script runs a copy of it on its own
# display (DISPLAY_NUMBER, default 93) with an Xvfb and a session bus of its
# own, pinned to CORES (default 4-5). The files in bench/anchors stay as given.
#
# Usage: bench/desktop/anchor_pair.sh <app binary> <desktop_anchor binary>
#            [rounds=7] [settle s=8] [idle s=30] [anchor words="1040 700 2 script"]
# EXTRA="name=/path/to/binary ..." adds sides to the same interleaved rounds
# (another build of the program, to compare before and after a change);
# deskstat prints the program's ratio to each of them too.
# Output: OUT (default /tmp/qm-desktop-pair.json) holds every round.
set -euo pipefail
APP=$(realpath "${1:?app binary}")
ANCHOR=$(realpath "${2:?desktop_anchor binary}")
ROUNDS=${3:-7}
SETTLE=${4:-8}
IDLE=${5:-30}
WORDS=${6:-1040 700 2 script}
NUMBER=${DISPLAY_NUMBER:-93}
CORES=${CORES:-4-5}
OUT=${OUT:-/tmp/qm-desktop-pair.json}
HERE=$(cd "$(dirname "$0")" && pwd)
ANCHORS=$HERE/../anchors
for b in "$APP" "$ANCHOR"; do [ -x "$b" ] || { echo "no binary at $b" >&2; exit 1; }; done

work=$(mktemp -d)
xvfb_pid=""
bus_pid=""
finish() {
  [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap finish EXIT

if [ ! -e "/tmp/.X11-unix/X$NUMBER" ]; then
  Xvfb ":$NUMBER" -screen 0 1920x1080x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  for ((i = 0; i < 200; i++)); do [ -e "/tmp/.X11-unix/X$NUMBER" ] && break; sleep 0.05; done
fi
dbus-daemon --session --fork --print-address=1 --print-pid=1 >"$work/bus"
bus_address=$(sed -n 1p "$work/bus")
bus_pid=$(sed -n 2p "$work/bus")

cp "$ANCHORS/common.py" "$ANCHORS/deskstat.py" "$work/"
sed "s/\":91\"/\":$NUMBER\"/; s/Xvfb :91/Xvfb :$NUMBER/" "$ANCHORS/desk.py" >"$work/desk.py"
grep -q "DISPLAY=\":$NUMBER\"" "$work/desk.py" || { echo "desk.py names no display to change" >&2; exit 1; }

echo "app: $APP" >&2
echo "anchor: $ANCHOR $WORDS (rounds $ROUNDS, settle ${SETTLE}s, idle ${IDLE}s, display :$NUMBER, cores $CORES)" >&2
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
DBUS_SESSION_BUS_ADDRESS=$bus_address GTK_OVERLAY_SCROLLING=0 \
  taskset -c "$CORES" python3 "$work/desk.py" "$APP" "$ROUNDS" "$SETTLE" "$IDLE" "$OUT" \
  "anchor=$ANCHOR $WORDS" ${EXTRA:+$EXTRA}
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
python3 "$work/deskstat.py" "$OUT"
# The threads that woke most, per side (median rate over the rounds).
python3 - "$OUT" <<'EOF'
import json, statistics, sys
rounds = json.load(open(sys.argv[1]))
for side in rounds[0]:
    seen = {}
    for row in rounds:
        m = row.get(side)
        if not m: continue
        for rate, proc, thread in m["top"]:
            seen.setdefault((proc, thread), []).append(rate)
    n = sum(1 for row in rounds if row.get(side))
    top = sorted(((statistics.median(v + [0] * (n - len(v))), k) for k, v in seen.items()), reverse=True)[:6]
    print("%-7s busiest threads: %s" % (side, ", ".join("%s/%s %.2f" % (p, t, r) for r, (p, t) in top)))
EOF
