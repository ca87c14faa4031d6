#!/usr/bin/env bash
# Sets everything up, builds the agent and runs it headless on a demo configuration directory under /tmp.
# Stop it with Ctrl-C. Each step is a function, so a step (such as starting the cloud simulator and signing
# the agent in) is added by writing one more function and calling it from main.
set -euo pipefail
cd "$(dirname "$0")/.."

demo_root=${NOLVO_DEMO_DIR:-/tmp/nolvo-demo}
config_dir="$demo_root/config"
build_dir=build/release
agent="$build_dir/src/nolvo-fsa"

setup() {
  bash scripts/setup.sh
}

build() {
  cmake --preset release
  cmake --build --preset release --target nolvo-fsa -j "${NOLVO_JOBS:-2}"
}

prepare_config() {
  mkdir -p "$config_dir"
  echo "Demo configuration directory: $config_dir"
  echo "Log file:                     $config_dir/agent.log"
}

run_agent() {
  echo "Starting the agent headless; press Ctrl-C to stop it."
  "$agent" app --headless --config-dir "$config_dir"
}

main() {
  setup
  build
  prepare_config
  run_agent
}

main "$@"
