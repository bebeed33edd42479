#!/usr/bin/env bash
# scripts/run in a tree of its own with stand-ins for the set-up, cmake, the
# service stand-in and the app: the build takes CMAKE_BUILD_PARALLEL_LEVEL,
# and a second run while one runs is refused and leaves the running
# stand-in's CA and update key alone.
#   scripts_run_test.sh <source folder>
set -uo pipefail
src=$1
work=$(mktemp -d -t qm-scripts-run.XXXXXX)
first_pid=""
cleanup() {
  exec 7>&- 2>/dev/null || true
  if [ -n "$first_pid" ]; then wait "$first_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }

mkdir -p "$work/tree/scripts" "$work/bin" "$work/tree/build"
cp "$src/scripts/run" "$work/tree/scripts/run"
printf '#!/bin/sh\nexit 0\n' > "$work/tree/scripts/install-deps"
# cmake: records how the build is asked for.
cat > "$work/bin/cmake" <<EOF
#!/bin/sh
if [ "\$1" = "--build" ]; then echo "\$*" >> "$work/cmake-build-args"; fi
exit 0
EOF
# The stand-in: writes its files (their text names this instance), prints its
# origin and serves until it is stopped.
cat > "$work/tree/build/quillmorne-standin" <<'EOF'
#!/usr/bin/env bash
while [ $# -gt 0 ]; do
  case "$1" in
    --ca-file) echo "ca of $$" > "$2"; shift ;;
    --update-key-file) echo "key of $$" > "$2"; shift ;;
  esac
  shift
done
echo "https://127.0.0.1:47813"
exec sleep 600
EOF
# The app: runs until its standard input ends.
printf '#!/bin/sh\ncat >/dev/null\n' > "$work/tree/build/quillmorne"
chmod +x "$work/tree/scripts/"* "$work/bin/cmake" "$work/tree/build/quillmorne-standin" \
  "$work/tree/build/quillmorne"

run() {
  env PATH="$work/bin:$PATH" QUILLMORNE_SHELL=headless DISPLAY= WAYLAND_DISPLAY= \
    "$work/tree/scripts/run" "$@"
}

# The first run, held open by its standard input.
mkfifo "$work/input"
CMAKE_BUILD_PARALLEL_LEVEL=3 run < "$work/input" 2> "$work/first.err" &
first_pid=$!
exec 7> "$work/input"
for _ in $(seq 1 500); do
  [ -s "$work/tree/build/standin/ca.pem" ] && break
  sleep 0.02
done
ca_before=$(cat "$work/tree/build/standin/ca.pem" 2>/dev/null)
key_before=$(cat "$work/tree/build/standin/update-key.pub" 2>/dev/null)
[ -n "$ca_before" ] || fail "the first run's stand-in did not start: $(cat "$work/first.err")"

grep -q -- '-j 3' "$work/cmake-build-args" ||
  fail "CMAKE_BUILD_PARALLEL_LEVEL=3 was not honoured: $(cat "$work/cmake-build-args")"

# A second run while the first one runs.
status=0
run < /dev/null 2> "$work/second.err" || status=$?
[ "$status" -ne 0 ] || fail "the second run was not refused"
grep -q "running already" "$work/second.err" ||
  fail "the second run did not say why: $(cat "$work/second.err")"
named=$(sed -n 's/.*(pid \([0-9][0-9]*\)).*/\1/p' "$work/second.err")
[ -n "$named" ] && kill -0 "$named" 2>/dev/null ||
  fail "the second run did not name the running one: $(cat "$work/second.err")"
[ "$(cat "$work/tree/build/standin/ca.pem" 2>/dev/null)" = "$ca_before" ] ||
  fail "the running stand-in's CA was replaced"
[ "$(cat "$work/tree/build/standin/update-key.pub" 2>/dev/null)" = "$key_before" ] ||
  fail "the running stand-in's update key was replaced"

# Once the first run has ended, the next one runs.
exec 7>&-
wait "$first_pid" || fail "the first run ended with an error: $(cat "$work/first.err")"
first_pid=""
run < /dev/null 2> "$work/third.err" || fail "a run after the first one ended failed: $(cat "$work/third.err")"

if [ "$failures" -ne 0 ]; then exit 1; fi
echo "scripts/run: parallel level and single run hold"
