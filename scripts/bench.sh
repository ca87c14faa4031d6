#!/usr/bin/env bash
# Builds the Release preset and runs every benchmark under bench/, then prints one table: each measure, this
# program's figure, the baseline measured in the same run, their ratio and the goal. The machine may be shared,
# so the micro-benchmarks run several times and report their medians; the long measurements (idle agent, a
# thousand files) run once. The full output of every program is kept in build/release/bench-logs/.
#
#   scripts/bench.sh                 everything (about 50 minutes)
#   NOLVO_BENCH_QUICK=1 scripts/bench.sh   shorter idle runs and a 256 MiB upload, for a first look
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${NOLVO_JOBS:-2}
repetitions=${NOLVO_BENCH_REPETITIONS:-5}
idle_seconds=60
upload_mib=1024
scale_counts=1,10,100,1000
task_list_counts=0,10000,100000,1000000
stream_minutes=20
if [ -n "${NOLVO_BENCH_QUICK:-}" ]; then
  idle_seconds=20
  upload_mib=256
  repetitions=3
  scale_counts=1,10,100
  task_list_counts=0,100000
  stream_minutes=5
fi

cmake --preset release > /dev/null
cmake --build --preset release -j "$jobs" --target nolvo-fsa nolvo-cloud-sim bench_api bench_end_to_end bench_idle \
  bench_logger bench_storage bench_triggers bench_scale bench_task_list

bin=build/release/bench
logs=build/release/bench-logs
mkdir -p "$logs"
rep=(--benchmark_repetitions="$repetitions" --benchmark_report_aggregates_only=true)

run() {
  local name=$1
  shift
  echo "== $name" >&2
  if ! "$@" > "$logs/$name.txt" 2>&1; then
    echo "   $name failed; see $logs/$name.txt" >&2
  fi
}

run upload "$bin/bench_api" --benchmark_filter=NONE --upload-mib="$upload_mib"
run storage "$bin/bench_storage" --benchmark_filter='Events' "${rep[@]}"
run logger "$bin/bench_logger" "${rep[@]}"
run triggers "$bin/bench_triggers" --benchmark_filter='BareReaddir|DiscoveryPass' "${rep[@]}" --macro=all
run idle "$bin/bench_idle" --seconds="$idle_seconds"
run end_to_end "$bin/bench_end_to_end"
run scale "$bin/bench_scale" --seconds=30 --counts="$scale_counts"
run task_list "$bin/bench_task_list" --counts="$task_list_counts"
run task_stream "$bin/bench_task_list" --stream-minutes="$stream_minutes"

# RESULT <key> <value> <baseline> lines, gathered from every log.
cat "$logs"/*.txt | awk '
  BEGIN {
    label["upload_peak_mib"] = "peak memory uploading one " '"$upload_mib"' " MiB file (MiB; baseline: bare libcurl streaming it)"
    goal["upload_peak_mib"] = "<= 64 MiB"
    label["idle_cpu_percent"] = "idle CPU, 10 triggers + 10 exporters, 100,000 finished records (% of a core; baseline: no records)"
    goal["idle_cpu_percent"] = "<= 0.1 %"
    label["idle_cpu_floor_percent"] = "idle CPU of the row above against what waking at the agent'"'"'s intervals costs (% of a core; baseline: bare threads, one per loop, waking at its interval)"
    goal["idle_cpu_floor_percent"] = "(the floor under the row above)"
    label["heldback_cpu_percent"] = "idle CPU, 10 agents x 10,000 held-back files (% of a core; baseline: readdir loop)"
    goal["heldback_cpu_percent"] = "<= 1 %"
    label["idle_rss_mib"] = "idle memory (VmRSS), 10 triggers + 10 exporters (MiB; baseline: nothing configured)"
    goal["idle_rss_mib"] = "<= 15 MiB"
    label["idle_private_mib"] = "idle memory of the agent alone: resident pages no other program maps (MiB; baseline: nothing configured)"
    goal["idle_private_mib"] = "(part of the row above)"
    label["discovery_pass_ms"] = "one discovery pass, 10,000 recorded files (ms CPU; baseline: bare readdir)"
    goal["discovery_pass_ms"] = "ratio <= 3"
    label["burst_s"] = "1,000 files dropped, until completed and exported (s; baseline: one file alone)"
    goal["burst_s"] = "<= baseline + 2 s"
    label["upload_files_per_s"] = "upload throughput, 1,000 small files (files/s; baseline: bare libcurl loop)"
    goal["upload_files_per_s"] = "ratio >= 0.7"
    label["upload_unrecorded_files_per_s"] = "the same with each upload'"'"'s record write (its database commit) left out (files/s; baseline: bare libcurl loop)"
    goal["upload_unrecorded_files_per_s"] = "(shows the commit'"'"'s share)"
    label["events_ms"] = "Events() of 100,000 events (ms; baseline: raw prepared statement)"
    goal["events_ms"] = "<= 150 ms"
    label["log_entries_per_s"] = "log entries per second into the rotating file (baseline: write(2) of the line)"
    goal["log_entries_per_s"] = ">= 200,000"
    label["log_entries_with_fields_per_s"] = "log entries with fields per second (baseline: write(2) of the line)"
    goal["log_entries_with_fields_per_s"] = "(no goal)"
    label["scale_threads_1000"] = "threads, 1000 triggers + 1000 exporters (baseline: 1 + 1)"
    goal["scale_threads_1000"] = "<= 32"
    label["scale_cpu_percent_1000"] = "idle CPU, 1000 triggers + 1000 exporters (% of a core; baseline: 1 + 1)"
    goal["scale_cpu_percent_1000"] = "<= 1 %"
    label["scale_rss_mib_1000"] = "resident memory, 1000 triggers + 1000 exporters (MiB; baseline: 1 + 1)"
    goal["scale_rss_mib_1000"] = "<= 64 MiB"
    label["scale_requests_per_s_1000"] = "requests to the service while idle, 1000 + 1000 (per s; baseline: 1 + 1)"
    goal["scale_requests_per_s_1000"] = "<= 1"
    label["scale_to_processing_s_1000"] = "a file dropped into the 1000th folder, until in processing (s; baseline: the only folder)"
    goal["scale_to_processing_s_1000"] = "ratio about 1"
    label["scale_to_completed_s_1000"] = "the same, until completed (s; baseline: the only folder)"
    goal["scale_to_completed_s_1000"] = "(no goal)"
    label["scale_drop_median_s_1000"] = "files dropped one at a time at any phase, 1000 + 1000: median until uploaded (s; baseline: 1 + 1)"
    goal["scale_drop_median_s_1000"] = "<= 3.5 s"
    label["scale_drop_worst_s_1000"] = "the same, the worst of them (s; baseline: 1 + 1)"
    goal["scale_drop_worst_s_1000"] = "(no goal)"
    label["task_list_peak_mib_100000"] = "peak memory (VmHWM), 100,000 finished tasks in the task list (MiB; baseline: none)"
    goal["task_list_peak_mib_100000"] = "<= 40 MiB"
    label["task_list_peak_mib_1000000"] = "peak memory (VmHWM), 1,000,000 finished tasks in the task list (MiB; baseline: none)"
    goal["task_list_peak_mib_1000000"] = "<= 40 MiB"
    label["task_list_cycle_cpu_plain_ms_100000"] = "CPU of one monitor cycle, 100,000 tasks (ms; baseline: the uncompressed list read from a socket and dropped)"
    goal["task_list_cycle_cpu_plain_ms_100000"] = "ratio <= 3"
    label["task_list_cycle_cpu_ms_100000"] = "the same against the bytes on the wire, gzip (ms; baseline: the gzip answer read from a socket and dropped)"
    goal["task_list_cycle_cpu_ms_100000"] = "(no goal)"
    label["task_list_cycle_cpu_curl_ms_100000"] = "the same against libcurl fetching and decoding the list (ms; baseline: libcurl, gzip, bytes dropped)"
    goal["task_list_cycle_cpu_curl_ms_100000"] = "(shows the reading'"'"'s share)"
    label["task_stream_rss_slope_mib_per_h"] = "resident memory over a stream of files, one every 2 s, against a service that keeps its history (slope after warm-up, MiB an hour; baseline: none)"
    goal["task_stream_rss_slope_mib_per_h"] = "<= 1 MiB/h"
    n = split("upload_peak_mib idle_cpu_percent idle_cpu_floor_percent heldback_cpu_percent idle_rss_mib idle_private_mib discovery_pass_ms burst_s " \
              "upload_files_per_s upload_unrecorded_files_per_s events_ms log_entries_per_s log_entries_with_fields_per_s " \
              "scale_threads_1000 scale_cpu_percent_1000 scale_rss_mib_1000 scale_requests_per_s_1000 " \
              "scale_to_processing_s_1000 scale_to_completed_s_1000 scale_drop_median_s_1000 scale_drop_worst_s_1000 " \
              "task_list_peak_mib_100000 task_list_peak_mib_1000000 task_list_cycle_cpu_plain_ms_100000 " \
              "task_list_cycle_cpu_ms_100000 task_list_cycle_cpu_curl_ms_100000 task_stream_rss_slope_mib_per_h", order, " ")
  }
  $1 == "RESULT" { value[$2] = $3; base[$2] = $4 }
  END {
    printf "| %s | %s | %s | %s | %s |\n", "measure", "this program", "baseline (same run)", "ratio", "goal"
    printf "| --- | --- | --- | --- | --- |\n"
    for (i = 1; i <= n; ++i) {
      k = order[i]
      if (!(k in value)) { printf "| %s | (not measured) | | | %s |\n", label[k], goal[k]; continue }
      ratio = base[k] != 0 ? sprintf("%.2f", value[k] / base[k]) : "-"
      printf "| %s | %s | %s | %s | %s |\n", label[k], value[k], base[k], ratio, goal[k]
    }
  }'
