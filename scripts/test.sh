#!/usr/bin/env bash
# The whole test suite, as CI runs it: installs what is missing, builds from scratch in build/ci and runs every
# test, then builds the unit tests once more with AddressSanitizer and UndefinedBehaviorSanitizer in
# build/ci-asan and runs them. Any failure fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${NOLVO_JOBS:-2}
# The sanitizer pass runs the tests of kind "unit" (tests/CMakeLists.txt labels every test "kind:area");
# tests that start real programs, windows or browsers are of kind "program" and run in the first pass only,
# since the sanitizers add little there and cost much.
asan_label=${NOLVO_ASAN_LABEL:-unit}

bash scripts/setup.sh

# Lets ccache reuse objects across clones in other folders (CI builds a fresh clone each time).
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
# Every build here, the package's included, fails on a compiler warning in the project's own code.
export NOLVO_WERROR=ON

section() { printf '\n==== %s\n' "$*"; }

section "build (build/ci)"
rm -rf build/ci
cmake -S . -B build/ci -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNOLVO_TEST_SWITCHES=ON -DNOLVO_BUILD_BENCH=OFF -DNOLVO_WERROR=ON
cmake --build build/ci -j "$jobs"

section "tests (build/ci)"
ctest --test-dir build/ci --output-on-failure -j "$jobs" --timeout 600

section "web interface tests (frontend/)"
# The build above installed the npm packages from the lock file; this only checks that they are still current.
cmake -DNPM="$(command -v npm)" -DFRONTEND_DIR="$PWD/frontend" -P src/assets/npm_install.cmake
(cd frontend && TZ=UTC npx vitest run)

section "Debian package: build, validators, install with apt-get, run from the PATH, man page, remove (build/package)"
bash scripts/package.sh --check

section "build with AddressSanitizer and UndefinedBehaviorSanitizer (build/ci-asan)"
rm -rf build/ci-asan
cmake -S . -B build/ci-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNOLVO_TEST_SWITCHES=ON -DNOLVO_SANITIZE=ON -DNOLVO_BUILD_BENCH=OFF \
  -DNOLVO_WERROR=ON
cmake --build build/ci-asan -j "$jobs"

section "unit tests with sanitizers (build/ci-asan)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan.supp:print_suppressions=0}
ctest --test-dir build/ci-asan --output-on-failure -j "$jobs" --timeout 900 -L "^${asan_label}:"
