#!/usr/bin/env bash
# Builds the release program and its Debian package in build/package (CPack). With --check it then installs the
# package on this machine with apt-get, checks that `nolvo-fsa --help` runs from the PATH, that it finds its window
# program and that the desktop entry and icon are in place, and removes the package again.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${NOLVO_JOBS:-2}
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
cmake -S . -B build/package -G Ninja -DCMAKE_BUILD_TYPE=Release -DNOLVO_BUILD_TESTS=OFF -DNOLVO_BUILD_BENCH=OFF
cmake --build build/package -j "$jobs" --target nolvo-fsa
(cd build/package && cpack -G DEB >/dev/null)
deb=$(ls "$PWD"/build/package/nolvo-fsa_*.deb)
echo "package: $deb"
dpkg-deb --contents "$deb" | awk '{print $6}'

[ "${1:-}" = "--check" ] || exit 0

if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get -o DPkg::Lock::Timeout=900 install -y "$deb" >/dev/null
trap '$SUDO apt-get -o DPkg::Lock::Timeout=900 remove -y nolvo-fsa >/dev/null 2>&1 || true' EXIT
help=$(cd / && env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=/nonexistent nolvo-fsa --help 2>&1)
grep -q "Nolvo File System Agent" <<<"$help" || { echo "nolvo-fsa --help from the PATH failed: $help"; exit 1; }
for f in /usr/bin/nolvo-fsa /usr/libexec/nolvo-fsa/nolvo-fsa-window /usr/share/applications/nolvo-fsa.desktop \
         /usr/share/icons/hicolor/scalable/apps/nolvo-fsa.svg /usr/share/doc/nolvo-fsa/README.md; do
  [ -e "$f" ] || { echo "missing after install: $f"; exit 1; }
done
# Without a display the installed program must reach its window program, whose answer is that it has no display.
scratch=$(mktemp -d)
window=$(cd / && env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=/nonexistent nolvo-fsa --config-dir "$scratch" 2>&1 || true)
rm -rf "$scratch"
grep -q "no display to open the window on" <<<"$window" || { echo "nolvo-fsa did not hand over to its window program: $window"; exit 1; }
if command -v desktop-file-validate >/dev/null; then desktop-file-validate /usr/share/applications/nolvo-fsa.desktop; fi
# A release build has no test switches.
if grep -q -- "--test-automation" /usr/bin/nolvo-fsa /usr/libexec/nolvo-fsa/nolvo-fsa-window; then
  echo "the release build carries the test switches"; exit 1
fi
echo "package check passed"
