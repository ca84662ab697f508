#!/usr/bin/env bash
# Installs every Debian package the project needs to build and test (--bench: and benchmark).
# Safe to run again: apt-get skips what is already installed.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ccache
  clang clang-14 libclang-rt-14-dev lld clang-tidy clang-format
  libssl-dev libcurl4-openssl-dev libsystemd-dev systemd nftables iproute2
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libvectorscan-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  curl ca-certificates openssl
  dpkg-dev lintian bash-completion systemd-container debootstrap
  zenity xvfb xdotool
  clamav clamav-daemon
  chromium
)

# With --bench, also the peers the benchmarks measure against.
if [ "${1:-}" = "--bench" ]; then
  packages+=(yara tinyproxy squid trafficserver nginx wrk time e2fsprogs make)
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
