#!/usr/bin/env bash
# Installs everything the agent, its simulator, window, web interface, tests and benchmarks need on Debian 12.
# Safe to run again: apt-get skips what is already installed.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ccache curl
  libsqlite3-dev sqlite3 libyaml-cpp-dev nlohmann-json3-dev libcurl4-openssl-dev
  libcli11-dev libfmt-dev libsystemd-dev libcpp-httplib-dev libmicrohttpd-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # the desktop window
  libgtk-3-dev libwebkit2gtk-4.1-dev
  # the web interface's tests (Node.js itself: see below)
  chromium firefox-esr
  # window tests, fuzzing, packaging and unit checks
  xvfb xauth webkit2gtk-driver xdotool clang libclang-rt-14-dev systemd dpkg-dev fakeroot
  # the package's checks (scripts/package.sh --check): Debian's own validators, and man to read the page
  lintian desktop-file-utils appstream man-db
  # network-share tests: a FUSE file system of the project's own, and sshfs over an sshd on 127.0.0.1
  fuse3 libfuse3-dev sshfs openssh-server
  # the fuzzing build (scripts/fuzz.sh): the C++23 library features need clang 19
  clang-19 libclang-rt-19-dev
)

if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The machine's own Node.js is newer than Debian's; Debian's is the fallback where none is installed.
command -v node >/dev/null && command -v npm >/dev/null || missing+=(nodejs npm)
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  # Waits for another apt run instead of failing on its lock.
  $SUDO apt-get -o DPkg::Lock::Timeout=900 update
  $SUDO apt-get -o DPkg::Lock::Timeout=900 install -y --no-install-recommends "${missing[@]}"
fi

# The interface's build (Vite) and its browser tests (playwright-core) need Node.js 20 or later; Debian 12's own
# is 18. Said here, in one line, rather than by a stack trace halfway through the build.
node_major=$(node -p 'process.versions.node.split(".")[0]')
if [ "$node_major" -lt 20 ]; then
  echo "Node.js $(node --version) is too old: the web interface needs Node.js 20 or later on the PATH" >&2
  exit 1
fi
