#!/usr/bin/env bash
# Stop latency: the time from SIGTERM to the end of `nolvo-fsa app --headless` in each state the program can be
# in when a stop comes: idle (signed in, agents watching, nothing to do), uploading (a task creation the
# simulator holds for a minute), exporting (a download the simulator holds for a minute), start-up waiting
# for a service that takes connections and never answers, and hung-share (the trigger folder on a share of the
# project's test file system, whose server is stopped so that every call on it hangs). Each state is measured `runs` times; the script prints
# the times and the exit statuses. Uses the binaries of an existing build.
#
#   bench/stop_latency.sh [runs, default 3]      (NOLVO_BUILD_DIR, default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${1:-3}
build_dir=${NOLVO_BUILD_DIR:-build/release}
agent="$PWD/$build_dir/src/nolvo-fsa"
simulator="$PWD/$build_dir/tools/cloud-sim/nolvo-cloud-sim"
test_fs="$PWD/$build_dir/tools/test-fs/nolvo-test-fs"
[ -x "$agent" ] && [ -x "$simulator" ] && [ -x "$test_fs" ] ||
  { echo "build $build_dir first (nolvo-fsa, nolvo-cloud-sim, nolvo-test-fs)" >&2; exit 1; }

work=$(mktemp -d /tmp/nolvo-stop-latency.XXXXXX)
sim_pid= agent_pid= silent_pid= share_pid=
cleanup() {
  local status=$?
  for p in $agent_pid $sim_pid $silent_pid; do kill -KILL "$p" 2>/dev/null || true; done
  unmount_share
  if [ "$status" -ne 0 ]; then
    echo "failed; the agent's output and log are kept in $work" >&2
    tail -5 "$work/agent.out" >&2 || true
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT

project=8f14e45f-ceea-467f-a0e6-0b6fa3b1c2d4
trigger=c9f0f895-fb98-4b9f-9a2e-1d5e3b7a6c01
exporter=d3d94468-02a4-4e5b-9c7f-6a8b0c1d2e31

now_ms() { date +%s%3N; }

# wait_until SECONDS COMMAND...: polls every 50 ms; false when the time ran out.
wait_until() {
  local deadline=$(( $(now_ms) + $1 * 1000 ))
  shift
  until "$@"; do
    [ "$(now_ms)" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}

start_sim() {
  : > "$work/sim.out"
  "$simulator" --port 0 --step-ms 100 "$@" > "$work/sim.out" 2> "$work/sim.err" &
  sim_pid=$!
  wait_until 10 grep -q "listening on" "$work/sim.out"
  sim_url=$(sed -n 's/^nolvo-cloud-sim listening on //p' "$work/sim.out")
}

stop_sim() {
  kill -TERM "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
  sim_pid=
}

# A listener that takes connections and never answers; prints "accepted" for each connection.
start_silent() {
  python3 -u -c '
import socket, sys
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(16)
print(s.getsockname()[1]); held = []
while True:
    c, _ = s.accept(); held.append(c); print("accepted")
' > "$work/silent.out" &
  silent_pid=$!
  wait_until 10 test -s "$work/silent.out"
  sim_url="http://127.0.0.1:$(head -1 "$work/silent.out")"
}

# The trigger folder's share: the test file system over $work/backing, mounted at $work/share.
mount_share() {
  # A fresh folder each time: the lock an earlier run left on the hung share stays fresh for a minute.
  rm -rf "$work/backing"
  mkdir -p "$work/backing" "$work/share"
  "$test_fs" "$work/backing" "$work/share" -f > "$work/test-fs.out" 2>&1 &
  share_pid=$!
  wait_until 10 sh -c "stat -f -c %T '$work/share' | grep -q fuse"
}

unmount_share() {
  [ -n "$share_pid" ] || return 0
  kill -CONT "$share_pid" 2>/dev/null || true
  fusermount3 -uz "$work/share" 2>/dev/null || umount -l "$work/share" 2>/dev/null || true
  kill -KILL "$share_pid" 2>/dev/null || true
  wait "$share_pid" 2>/dev/null || true
  share_pid=
}

configure() {  # configure [TRIGGER_FOLDER]
  local config="$work/config" in=${1:-$work/in}
  rm -rf "$config" "$work/in" "$work/out"
  mkdir -p "$config" "$work/in" "$work/out"
  (umask 077 && printf 'current-context: live\ncontexts:\n- name: live\n  url: %s\n  id: demo-client\n  secret: demo-secret\n' \
    "$sim_url" > "$config/contexts.yaml")
  printf 'folders:\n    - triggerId: %s\n      projectId: %s\n      folderPath: %s\n      enabled: true\n' \
    "$trigger" "$project" "$in" > "$config/trigger-folders.yaml"
  printf 'folders:\n    - exporterId: %s\n      projectId: %s\n      folderPath: %s\n      exportAllTasks: true\n      enabled: true\n      status: 0\n' \
    "$exporter" "$project" "$work/out" > "$config/exporter-folders.yaml"
}

start_agent() {
  "$agent" app --headless --config-dir "$work/config" > "$work/agent.out" 2>&1 &
  agent_pid=$!
}

requests_on() {  # requests_on ENDPOINT MIN: the simulator has seen at least MIN requests there
  curl -sf "$sim_url/_sim/stats" | python3 -c "import json,sys; sys.exit(0 if json.load(sys.stdin)['requests'].get('$1',0) >= $2 else 1)"
}

# Sends SIGTERM and sets `ms` to the milliseconds until the process ended and `st` to its exit status. Runs in
# this shell: only the agent's parent can wait for it.
measure_stop() {
  local start end
  st=0
  start=$(now_ms)
  kill -TERM "$agent_pid"
  wait "$agent_pid" || st=$?
  end=$(now_ms)
  agent_pid=
  ms=$(( end - start ))
}

declare -A results
record() { results[$1]="${results[$1]:-}$2 ms (exit $3); "; }

for run in $(seq "$runs"); do
  # Idle: signed in, the trigger and exporter agents running, nothing to do.
  start_sim; configure; start_agent
  wait_until 30 grep -qs "Starting agent exporting to folder" "$work/config/agent.log"
  wait_until 30 requests_on tasks.list 1
  measure_stop; record idle "$ms" "$st"; stop_sim

  # Uploading: the simulator holds every task creation for a minute.
  start_sim --fault 'tasks.create:delay=60000'; configure; start_agent
  wait_until 30 grep -qs "Starting agent exporting to folder" "$work/config/agent.log"
  printf 'stop latency\n' > "$work/in/upload.txt"
  wait_until 30 requests_on tasks.create 1
  measure_stop; record uploading "$ms" "$st"; stop_sim

  # Exporting: the simulator holds every file download for a minute.
  start_sim --fault 'files:delay=60000'; configure; start_agent
  wait_until 30 grep -qs "Starting agent exporting to folder" "$work/config/agent.log"
  printf 'stop latency\n' > "$work/in/export.txt"
  wait_until 60 requests_on files 1
  measure_stop; record exporting "$ms" "$st"; stop_sim

  # Start-up: the service takes the connection and never answers.
  start_silent; configure; start_agent
  wait_until 30 grep -q accepted "$work/silent.out"
  measure_stop; record start-up "$ms" "$st"
  kill -KILL "$silent_pid" 2>/dev/null || true; wait "$silent_pid" 2>/dev/null || true; silent_pid=

  # Hung share: the trigger folder's share stops answering while the agent watches it.
  start_sim; mount_share; configure "$work/share"; start_agent
  wait_until 30 grep -qs "Starting agent watching folder $work/share" "$work/config/agent.log"
  kill -STOP "$share_pid"
  sleep 6  # a discovery pass is inside the share now
  measure_stop; record hung-share "$ms" "$st"; stop_sim; unmount_share
done

printf '\n==== stop latency, SIGTERM to exit (%s, %s runs)\n' "$build_dir" "$runs"
for state in idle uploading exporting start-up hung-share; do printf '%-10s %s\n' "$state" "${results[$state]}"; done
