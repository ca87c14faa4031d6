#!/usr/bin/env bash
# Window start-up and idle memory: runs the program's window under a private Xvfb with a fresh configuration
# directory (the sign-in screen) several times and reports the time from process start to the first painted
# screen (the program logs "first screen painted" with "elapsed_ms" two animation frames after the page load)
# and the resident memory after ten idle seconds: the program's own process and, separately, the WebKit
# helper processes it started. Baseline in the same run: WebKitGTK's MiniBrowser showing about:blank.
# Usage: bench/window_startup.sh [path/to/nolvo-fsa] [runs]
set -euo pipefail
agent=${1:-build/release/src/nolvo-fsa}
runs=${2:-3}
minibrowser=/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser
work=$(mktemp -d)
xvfb_pid=
cleanup() { [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

exec 3> "$work/display"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp > /dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -1 "$work/display")" NO_AT_BRIDGE=1 HOME="$work/home"
mkdir -p "$HOME"

rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
children_rss_kb() {
  local total=0
  for c in $(pgrep -P "$1"); do total=$((total + $(rss_kb "$c"))); done
  echo "$total"
}

echo "run  first_paint_ms  rss_program_MiB  rss_webkit_helpers_MiB"
for i in $(seq "$runs"); do
  cfg="$work/cfg$i"
  "$agent" --config-dir "$cfg" > /dev/null 2>&1 &
  pid=$!
  for _ in $(seq 600); do grep -q "first screen painted" "$cfg/agent.log" 2>/dev/null && break; sleep 0.1; done
  paint=$(sed -n 's/.*"first screen painted".*"elapsed_ms":\([0-9]*\).*/\1/p' "$cfg/agent.log")
  sleep 10
  printf "%3d  %14s  %15.1f  %22.1f\n" "$i" "$paint" "$(awk "BEGIN{print $(rss_kb $pid)/1024}")" \
    "$(awk "BEGIN{print $(children_rss_kb $pid)/1024}")"
  kill -TERM "$pid"; wait "$pid" || true
done

"$minibrowser" about:blank > /dev/null 2>&1 &
pid=$!
sleep 12
printf "baseline MiniBrowser about:blank: rss_program_MiB %.1f  rss_webkit_helpers_MiB %.1f\n" \
  "$(awk "BEGIN{print $(rss_kb $pid)/1024}")" "$(awk "BEGIN{print $(children_rss_kb $pid)/1024}")"
kill -TERM "$pid"; wait "$pid" || true
