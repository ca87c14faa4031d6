#!/usr/bin/env bash
# Builds the release program and its Debian package in build/package (CPack), with its debug information in a
# separate nolvo-fsa-dbgsym package beside it. With --check it then runs Debian's validators on the package
# (lintian, desktop-file-validate, appstreamcli validate), failing on any error or warning they report; installs
# it on this machine with apt-get; checks that `nolvo-fsa --help` runs from the PATH, that it finds its window
# program, that the desktop entry, icon, AppStream metadata and documentation are in place and that
# `man nolvo-fsa` shows the manual page; and removes the package again.
# NOLVO_WERROR=ON (as scripts/test.sh sets it) makes any compiler warning in the project's code fail the build.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${NOLVO_JOBS:-2}
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
# Release, with debug information for the dbgsym package (CPack strips it from the programs themselves).
cmake -S . -B build/package -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O3 -DNDEBUG -g" \
  -DNOLVO_BUILD_TESTS=OFF -DNOLVO_BUILD_BENCH=OFF -DNOLVO_WERROR="${NOLVO_WERROR:-OFF}" \
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON
# Only what the package holds (CPack then installs without building everything else, the simulator say).
cmake --build build/package -j "$jobs" --target nolvo-fsa nolvo_package_docs
rm -f build/package/nolvo-fsa_*.deb build/package/nolvo-fsa-dbgsym_*.ddeb
(cd build/package && cpack -G DEB >/dev/null)
deb=$(ls "$PWD"/build/package/nolvo-fsa_*.deb)
echo "package: $deb"
ls "$PWD"/build/package/nolvo-fsa-dbgsym_*.ddeb | sed 's/^/debug information: /'
dpkg-deb --contents "$deb" | awk '{print $6}'

[ "${1:-}" = "--check" ] || exit 0

# Debian's validators, on the package as it is and on the files it holds.
lintian --fail-on error,warning --display-level '>=warning' "$deb"
contents=$(mktemp -d)
trap 'rm -rf "$contents"' EXIT
dpkg-deb -x "$deb" "$contents"
desktop=$(desktop-file-validate "$contents/usr/share/applications/nolvo-fsa.desktop" 2>&1) || true
[ -z "$desktop" ] || { echo "desktop-file-validate: $desktop"; exit 1; }
appstreamcli validate --no-net "$contents"/usr/share/metainfo/*.metainfo.xml

if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get -o DPkg::Lock::Timeout=900 install -y "$deb" >/dev/null
trap 'rm -rf "$contents"; $SUDO apt-get -o DPkg::Lock::Timeout=900 remove -y nolvo-fsa >/dev/null 2>&1 || true' EXIT
help=$(cd / && env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=/nonexistent nolvo-fsa --help 2>&1)
grep -q "Nolvo File System Agent" <<<"$help" || { echo "nolvo-fsa --help from the PATH failed: $help"; exit 1; }
for f in /usr/bin/nolvo-fsa /usr/libexec/nolvo-fsa/nolvo-fsa-window /usr/share/applications/nolvo-fsa.desktop \
         /usr/share/icons/hicolor/scalable/apps/nolvo-fsa.svg /usr/share/doc/nolvo-fsa/README.md \
         /usr/share/doc/nolvo-fsa/copyright /usr/share/doc/nolvo-fsa/changelog.gz \
         /usr/share/metainfo/cloud.nolvo.FileSystemAgent.metainfo.xml /usr/share/man/man1/nolvo-fsa.1.gz; do
  [ -e "$f" ] || { echo "missing after install: $f"; exit 1; }
done
# The manual page as man shows it: found by name, with the help text the installed program prints.
page=$(cd / && env -i PATH=/usr/local/bin:/usr/bin:/bin MANWIDTH=120 man nolvo-fsa 2>&1) \
  || { echo "man nolvo-fsa failed: $page"; exit 1; }
for text in "connect local folders" "Administer Nolvo FSA service" "contexts.yaml" "--web-address"; do
  grep -qF -- "$text" <<<"$page" || { echo "man nolvo-fsa does not show \"$text\": $page"; exit 1; }
done
# Without a display the installed program must reach its window program, whose answer is that it has no display.
scratch=$(mktemp -d)
window=$(cd / && env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=/nonexistent nolvo-fsa --config-dir "$scratch" 2>&1 || true)
rm -rf "$scratch"
grep -q "no display to open the window on" <<<"$window" || { echo "nolvo-fsa did not hand over to its window program: $window"; exit 1; }
desktop-file-validate /usr/share/applications/nolvo-fsa.desktop
# A release build has no test switches.
if grep -q -- "--test-automation" /usr/bin/nolvo-fsa /usr/libexec/nolvo-fsa/nolvo-fsa-window; then
  echo "the release build carries the test switches"; exit 1
fi
# Removal leaves none of the package's files behind.
$SUDO apt-get -o DPkg::Lock::Timeout=900 remove -y nolvo-fsa >/dev/null
left=$(dpkg-deb --contents "$deb" | awk '{print $6}' | sed 's|^\./|/|' | grep -v '/$' | while read -r f; do
  [ -e "$f" ] && echo "$f"; done || true)
[ -z "$left" ] || { echo "left behind after removal: $left"; exit 1; }
echo "package check passed"
