#!/usr/bin/env bash
# Builds the program and its tests with ThreadSanitizer in build/tsan and runs the unit and integration tests
# under it (the window, browser and end-to-end areas are left out: they drive outside programs that are not
# instrumented). Any data race report fails the run.
#
#   scripts/tsan.sh [ctest arguments, e.g. -R Token]
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${NOLVO_JOBS:-2}
skip_areas=${NOLVO_TSAN_SKIP_AREAS:-"window|gui|e2e|frontend|bench"}
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true

cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNOLVO_TEST_SWITCHES=ON -DNOLVO_TSAN=ON -DNOLVO_BUILD_BENCH=OFF >/dev/null
cmake --build build/tsan -j "$jobs"

# A report ends the test program with an error, so ctest counts it as a failure. Reports are also written to
# files, one per process, because programs that tests start (the agent, the simulator) may end without their
# exit status being looked at: any file left there fails the run too. The suppressions (scripts/tsan.supp) are
# built into every program of this build, so no option names that file: a program started where the clone's
# folder is hidden (below a private /tmp) reads them all the same.
reports=build/tsan/tsan-reports
rm -rf "$reports" && mkdir -p "$reports"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:history_size=4}:log_path=$PWD/$reports/report"
status=0
ctest --test-dir build/tsan --output-on-failure -j "$jobs" --timeout 1200 -LE ":(${skip_areas})$" "$@" || status=$?
if compgen -G "$reports/report.*" >/dev/null; then
  printf '\n==== ThreadSanitizer reports (%s)\n' "$reports"
  for f in "$reports"/report.*; do
    printf -- '---- %s\n' "$f"
    cat "$f"
  done
  status=1
fi
exit $status
