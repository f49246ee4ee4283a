#!/usr/bin/env bash
# Installs every Debian package the build, the application and the test suite need.
# Idempotent: does nothing when everything is present already.
set -euo pipefail

packages=(
  # build and unit tests
  build-essential cmake ninja-build g++ pkg-config ccache
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang libclang-rt-14-dev clang-format
  # runtime model, HTTP server
  libboost1.81-dev
  # DNS-SD
  libavahi-client-dev avahi-daemon avahi-utils dbus dbus-x11 libdbus-1-dev
  # window and web view
  libgtkmm-4.0-dev libwebkitgtk-6.0-dev libepoxy-dev at-spi2-core fonts-dejavu-core
  # data, text, update feed
  nlohmann-json3-dev libicu-dev libcurl4-openssl-dev libpugixml-dev
  # test network, headless window tests, benchmarks
  iproute2 procps xvfb xauth openbox imagemagick xdotool wrk nginx-light curl
)

# The cloud-providers library under GTK's file chooser leaks the path of each of these folders
# that is missing; with them present (empty, as on a desktop without cloud providers) the
# window tests' leak check needs no entry that names the whole library.
if [ "$(id -u)" -eq 0 ]; then
  mkdir -p /usr/local/share/cloud-providers /usr/share/cloud-providers
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: need root to install: ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${packages[@]}"
