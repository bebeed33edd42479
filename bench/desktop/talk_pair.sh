#!/usr/bin/env bash
# What talking to its page at all costs a desktop program once it has
# settled: bench_desktop_anchor (bench/desktop/minimal_page.cpp, the desktop
# anchor's shape: 1040x700 and two hidden views) that runs one script in its
# page when it has loaded ("talk"), beside the same program that does not
# ("script"), through anchor_pair.sh (interleaved rounds, order alternated,
# idle wake-ups SETTLE s after the window for IDLE s; the "wake_nofg" ratio is
# the figure). Any exchange between the native side and a page (a script
# run in it, a script message from it, with or without an answer) makes
# WebKit keep a script engine for the values in each process, which it drops
# about 10 s after the last exchange: inside the settled span of a program
# whose page talks during its start. bench/desktop/idle_engines.sh shows it.
# Usage: bench/desktop/talk_pair.sh <bench_desktop_anchor binary> [rounds=7] [settle s=8] [idle s=30]
set -euo pipefail
BIN=$(realpath "${1:?bench_desktop_anchor binary}")
ROUNDS=${2:-7}
HERE=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '#!/bin/sh\nexec "%s" 1040 700 2 talk\n' "$BIN" >"$work/talk"
chmod +x "$work/talk"
"$HERE/anchor_pair.sh" "$work/talk" "$BIN" "$ROUNDS" "${3:-8}" "${4:-30}" "1040 700 2 script"
