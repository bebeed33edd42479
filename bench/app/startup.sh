#!/usr/bin/env bash
# Start-up time of the headless program: wall time from spawning the binary to
# its "setup" phase line (and to the first page load, "window"), and its peak
# resident memory, over N runs, each with a fresh HOME. Measure a build
# without sanitizers. Usage: bench/app/startup.sh [binary] [runs]
set -euo pipefail
BIN=${1:-build/quillmorne}
RUNS=${2:-20}
[ -x "$BIN" ] || { echo "no binary at $BIN" >&2; exit 1; }

setup_ms=() window_ms=() since_process=() peak_kb=()
for ((i = 0; i < RUNS; i++)); do
  home=$(mktemp -d)
  t0=$EPOCHREALTIME t_setup="" t_window=""
  # End of input right away: the program runs its start-up, loads the main
  # page and exits through the normal path.
  while IFS= read -r line; do
    case $line in
      *"phase=setup"*) t_setup=$EPOCHREALTIME
        since_process+=("$(sed -n 's/.*sinceProcessMs=\([0-9]*\).*/\1/p' <<<"$line")") ;;
      *"phase=window"*) t_window=$EPOCHREALTIME ;;
    esac
  done < <(HOME=$home XDG_RUNTIME_DIR=$home QUILLMORNE_SHELL=headless QUILLMORNE_LOG=info \
           /usr/bin/time -f %M -o "$home.peak" "$BIN" 2>&1 >/dev/null </dev/null)
  peak_kb+=("$(tail -n 1 "$home.peak")")
  rm -rf "$home" "$home.peak"
  [ -n "$t_setup" ] || { echo "run $i: no setup line" >&2; exit 1; }
  setup_ms+=("$(awk -v a="$t0" -v b="$t_setup" 'BEGIN{printf "%.1f", (b-a)*1000}')")
  [ -n "$t_window" ] && window_ms+=("$(awk -v a="$t0" -v b="$t_window" 'BEGIN{printf "%.1f", (b-a)*1000}')")
done

stats() {  # median min max of the arguments
  printf '%s\n' "$@" | sort -n | awk '{v[NR]=$1} END{printf "median %.1f ms, min %.1f ms, max %.1f ms", v[int((NR+1)/2)], v[1], v[NR]}'
}
echo "runs: $RUNS ($BIN)"
echo "spawn -> phase=setup:  $(stats "${setup_ms[@]}")"
[ ${#window_ms[@]} -gt 0 ] && echo "spawn -> phase=window: $(stats "${window_ms[@]}")"
echo "sinceProcessMs of the setup line: $(stats "${since_process[@]}")"
echo "peak RSS: $(printf '%s\n' "${peak_kb[@]}" | sort -n | awk '{v[NR]=$1} END{printf "median %.1f MB, max %.1f MB", v[int((NR+1)/2)]/1024, v[NR]/1024}')"
