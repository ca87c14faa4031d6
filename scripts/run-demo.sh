#!/usr/bin/env bash
# Shows the agent at work without the internet: sets everything up, builds the agent and the cloud simulator
# (Release), starts the simulator on a free loopback port, prepares a demo configuration directory that is
# signed in to it with the demo project's trigger and exporter switched on, and runs the agent: in its window
# when there is a display (NOLVO_DEMO_HEADLESS=1 keeps it headless), headless otherwise.
# Drop files into the trigger folder and watch them move through processing into completed (or failed,
# canceled, timed-out) while their exports appear in the exporter folder. Ctrl-C stops both programs.
set -euo pipefail
cd "$(dirname "$0")/.."

demo_root=${NOLVO_DEMO_DIR:-/tmp/nolvo-demo}
config_dir="$demo_root/config"
trigger_dir="$demo_root/in"
exporter_dir="$demo_root/out"
build_dir=build/release
agent="$build_dir/src/nolvo-fsa"
simulator="$build_dir/tools/cloud-sim/nolvo-cloud-sim"

# The simulator's built-in demo project and its two file-system items.
demo_project=8f14e45f-ceea-467f-a0e6-0b6fa3b1c2d4
demo_trigger=c9f0f895-fb98-4b9f-9a2e-1d5e3b7a6c01
demo_exporter=d3d94468-02a4-4e5b-9c7f-6a8b0c1d2e31

sim_pid=
agent_pid=
sim_url=

setup() {
  bash scripts/setup.sh
}

build() {
  cmake --preset release
  cmake --build --preset release --target nolvo-fsa nolvo-cloud-sim -j "${NOLVO_JOBS:-2}"
}

start_simulator() {
  mkdir -p "$demo_root"
  local out="$demo_root/simulator.out"
  : > "$out"
  # Tasks spend two seconds queued and two running, so a file's way through the folders can be watched.
  "$simulator" --port 0 --step-ms 2000 > "$out" 2> "$demo_root/simulator.err" &
  sim_pid=$!
  for _ in $(seq 100); do
    sim_url=$(sed -n 's/^nolvo-cloud-sim listening on //p' "$out")
    [ -n "$sim_url" ] && return 0
    kill -0 "$sim_pid" 2> /dev/null || break
    sleep 0.1
  done
  echo "The cloud simulator did not start; see $demo_root/simulator.err" >&2
  exit 1
}

prepare_config() {
  mkdir -p "$config_dir" "$trigger_dir" "$exporter_dir"
  # The simulator keeps its tasks in memory only, so the file records of an earlier demo run would wait for
  # tasks that no longer exist.
  rm -f "$config_dir/agent.db"
  # Signed in: the simulator's URL with the client credentials it accepts. Owner-only from the first byte.
  (umask 077 && cat > "$config_dir/contexts.yaml" << EOF
current-context: live
contexts:
- name: live
  url: $sim_url
  id: demo-client
  secret: demo-secret
EOF
  )
  cat > "$config_dir/trigger-folders.yaml" << EOF
folders:
    - triggerId: $demo_trigger
      projectId: $demo_project
      folderPath: $trigger_dir
      enabled: true
EOF
  cat > "$config_dir/exporter-folders.yaml" << EOF
folders:
    - exporterId: $demo_exporter
      projectId: $demo_project
      folderPath: $exporter_dir
      enabled: true
      status: 0
EOF
}

stop_all() {
  trap - INT TERM
  echo
  echo "Stopping the agent and the cloud simulator..."
  [ -n "$agent_pid" ] && kill -TERM "$agent_pid" 2> /dev/null || true
  [ -n "$agent_pid" ] && wait "$agent_pid" 2> /dev/null || true
  [ -n "$sim_pid" ] && kill -TERM "$sim_pid" 2> /dev/null || true
  [ -n "$sim_pid" ] && wait "$sim_pid" 2> /dev/null || true
  echo "Stopped."
  exit 0
}

run_agent() {
  # With a display the agent opens its window (closing it ends the demo); without one it runs headless.
  local mode=headless
  if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -z "${NOLVO_DEMO_HEADLESS:-}" ]; then mode=window; fi
  if [ "$mode" = window ]; then
    "$agent" app --config-dir "$config_dir" &
  else
    "$agent" app --headless --config-dir "$config_dir" &
  fi
  agent_pid=$!
  cat << EOF

The agent runs ($mode) against the cloud simulator at $sim_url (press Ctrl-C to stop both).

  Drop files here:      $trigger_dir
                        (pdf, docx, xlsx, png, jpg, txt, csv, ... - a PDF needs its closing %%EOF)
  Follow them in:       $trigger_dir/processing, then completed, failed, canceled or timed-out
                        (names containing "fail", "timeout", "cancel" or "badexport" take those ways)
  Exports appear in:    $exporter_dir/<name>/<name>.json and $exporter_dir/<name>/original/<file>
  The agent's log:      $config_dir/agent.log
  Simulator's view:     curl $sim_url/_sim/tasks

For example:  echo hello > $trigger_dir/hello.txt

EOF
  wait "$agent_pid" || true
  agent_pid=
  stop_all
}

main() {
  setup
  build
  trap stop_all INT TERM
  start_simulator
  prepare_config
  run_agent
}

main "$@"
