#!/usr/bin/env bash
# Runs the same actions with two builds of the agent and compares what each left behind: the YAML files, the
# rows of agent.db, the log lines, the requests the cloud simulator received and the files in the trigger and
# exporter folders. For a change that must not alter behaviour (a refactoring), the two must be the same.
#
#   scripts/compare_runs.sh OLD_AGENT NEW_AGENT [SIMULATOR]
#
# The actions: a signed-in headless agent with the simulator's demo trigger and exporter; five files dropped at
# once, one for each outcome (completed and exported, rejected by the service, failed, canceled, timed out); the
# agent stopped with SIGTERM once every file is filed. What varies from run to run is made neutral before the
# comparison: times, process ids, task ids, the scratch folder, and how often a periodic step ran (log lines and
# requests are compared as sets, and the intermediate task states that a poll happened to see are left out).
# Exit status 0 when the two runs match, 1 when they differ (the difference is printed), 2 when a run did not
# finish.
set -euo pipefail
cd "$(dirname "$0")/.."

[ $# -ge 2 ] || { echo "usage: $0 OLD_AGENT NEW_AGENT [SIMULATOR]" >&2; exit 2; }
old=$(realpath "$1")
new=$(realpath "$2")
sim=$(realpath "${3:-build/dev/tools/cloud-sim/nolvo-cloud-sim}")
work=$(mktemp -d "${TMPDIR:-/tmp}/nolvo-compare.XXXXXX")
project=8f14e45f-ceea-467f-a0e6-0b6fa3b1c2d4
trigger=c9f0f895-fb98-4b9f-9a2e-1d5e3b7a6c01
exporter=d3d94468-02a4-4e5b-9c7f-6a8b0c1d2e31
files=(report.pdf offer-reject.pdf scan-fail.pdf memo-cancel.pdf note-timeout.pdf)

wait_for() {  # seconds, then a command that must succeed
  local until=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -lt $until ] || return 1
    sleep 0.2
  done
}

all_filed() {
  local in=$1
  [ -e "$in/completed/report.pdf" ] && [ -e "$in/failed/offer-reject.pdf" ] && [ -e "$in/failed/scan-fail.pdf" ] &&
    [ -e "$in/canceled/memo-cancel.pdf" ] && [ -e "$in/timed-out/note-timeout.pdf" ]
}

# One run in $work/<name>: the simulator, the agent, the files; then everything it left, made neutral.
run() {
  local name=$1 agent=$2
  local root=$work/$name
  local config=$root/config in=$root/in out=$root/out
  mkdir -p "$config" "$in" "$out" "$root/staging"
  "$sim" --port 0 --step-ms 200 --log-requests >"$root/sim.out" 2>"$root/sim.err" &
  local sim_pid=$!
  wait_for 20 grep -q "http://" "$root/sim.out"
  local url
  url=$(grep -o 'http://[^ ]*' "$root/sim.out" | head -1)
  printf 'current-context: live\ncontexts:\n- name: live\n  url: %s\n  id: demo-client\n  secret: demo-secret\n' \
    "$url" >"$config/contexts.yaml"
  chmod 600 "$config/contexts.yaml"
  printf 'folders:\n    - triggerId: %s\n      projectId: %s\n      folderPath: %s\n      enabled: true\n' \
    "$trigger" "$project" "$in" >"$config/trigger-folders.yaml"
  printf 'folders:\n    - exporterId: %s\n      projectId: %s\n      folderPath: %s\n      enabled: true\n      status: 0\n' \
    "$exporter" "$project" "$out" >"$config/exporter-folders.yaml"

  "$agent" app --headless --config-dir "$config" >"$root/agent.out" 2>"$root/agent.err" &
  local agent_pid=$!
  wait_for 30 test -e "$in/.nolvo.lock" || { echo "$name: the agent did not start" >&2; return 2; }
  for f in "${files[@]}"; do printf '%%PDF-1.4\n%% %s\n%%%%EOF\n' "$f" >"$root/staging/$f"; done
  for f in "${files[@]}"; do mv "$root/staging/$f" "$in/$f"; done
  local ok=0
  wait_for 120 all_filed "$in" && wait_for 30 test -e "$out/report/report.json" || ok=2
  kill -TERM "$agent_pid"
  wait "$agent_pid" || true
  kill -TERM "$sim_pid"
  wait "$sim_pid" || true
  [ $ok = 0 ] || { echo "$name: not every file was filed; see $root" >&2; return 2; }

  # Made neutral: the scratch folder, times, ids, process ids.
  local neutral=(-e "s#$root#ROOT#g"
    -e 's/[0-9]{4}-[0-9]{2}-[0-9]{2}[T ][0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]+)?(Z|[+-][0-9]{2}:?[0-9]{2})?/TIME/g'
    -e 's/[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/UUID/g'
    -e 's/"pid":[0-9]+/"pid":PID/g' -e 's/127\.0\.0\.1:[0-9]+/HOST/g' -e 's/localhost:[0-9]+/HOST/g'
    -e 's/Got [0-9]+ pending files/Got N pending files/' \
    -e 's/(^|[^0-9A-Za-z_-])[0-9A-Za-z_-]{22}([^0-9A-Za-z_-]|$)/\1SHORTID\2/g' -e 's/[0-9]+ ?ms\b/N ms/g')
  local result=$work/$name.txt
  {
    for y in "$config"/*.yaml; do
      echo "== $(basename "$y")"
      sed -E "${neutral[@]}" "$y"
    done
    echo "== agent.db"
    sqlite3 "$config/agent.db" ".schema" | sort
    sqlite3 "$config/agent.db" "SELECT * FROM files_state; SELECT event_type, project_id, project_name, trigger_id, trigger_name, exporter_id, exporter_name, folder, source_file, destination_files, error FROM events;" |
      sed -E "${neutral[@]}" | sort
    echo "== log lines (each distinct line once)"
    # Which intermediate task states a poll happens to see depends on timing alone.
    sed -E -e 's/"timestamp":"[^"]*",//' "${neutral[@]}" "$config/agent.log" | grep -v "to 'pending:" | sort -u
    echo "== requests (each distinct request once)"
    sed -E "${neutral[@]}" "$root/sim.err" | grep -v '^GET /_sim' | sort -u
    echo "== files"
    (cd "$root" && find in out -printf '%y %p\n' | sort)
  } >"$result"
}

status=0
run old "$old" || status=$?
[ $status = 0 ] && { run new "$new" || status=$?; }
if [ $status != 0 ]; then
  echo "a run did not finish; its files are kept in $work" >&2
  exit 2
fi
if diff -u "$work/old.txt" "$work/new.txt"; then
  echo "the two runs match ($(wc -l <"$work/new.txt") lines compared; kept in $work)"
else
  echo "the two runs differ; both runs are kept in $work" >&2
  exit 1
fi
