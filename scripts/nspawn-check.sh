#!/usr/bin/env bash
# The Debian package on a real systemd: boots Debian 12 under systemd-nspawn, installs the
# freshly built .deb, sets the device up against a kesto-server inside the container and
# checks READY, the journal lines of a detection, the status line, a quarantine under /home
# and a stop by maintenance permit (scripts/nspawn/inside.sh, run in the container as a
# unit once it has booted).
#
#   scripts/nspawn-check.sh [BUILD_DIR]
#
# BUILD_DIR (default build/package) is configured here as the package is built: Release,
# with the installed state directory as the commands' default. The container's root is made
# once with debootstrap from Debian's mirror and kept in KESTO_NSPAWN_CACHE (default
# /var/cache/kesto-nspawn); each run boots a fresh copy of it with its own network namespace
# (loopback only), so nothing of the run touches the host's network or its systemd. Needs
# root, systemd-nspawn (systemd-container) and debootstrap.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/package}
cache=${KESTO_NSPAWN_CACHE:-/var/cache/kesto-nspawn}
mirror=${KESTO_NSPAWN_MIRROR:-http://deb.debian.org/debian}
jobs=$(nproc 2>/dev/null || echo 2)
started=$(date +%s)
fail() { echo "FAIL: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || fail "needs root"
command -v systemd-nspawn >/dev/null || fail "needs systemd-nspawn (apt-get install systemd-container)"
command -v debootstrap >/dev/null || fail "needs debootstrap"

echo "== the package"
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTO_WERROR=ON -DKESTO_BENCH=OFF \
  -DKESTO_DEFAULT_DATA_DIR=/var/lib/kesto "${launcher[@]}" >/dev/null
cmake --build "$build" -j "$jobs" --target kesto kesto-admin kesto-server kesto_package_docs
work=$(mktemp -d /var/tmp/kesto-nspawn.XXXXXX)
# A failed run's root, console and journal stay for a look (the path is printed).
keep=0
trap '[ "$keep" = 1 ] || rm -rf "$work"' EXIT
(cd "$build" && cpack -G DEB -B "$work/out" >/dev/null)
deb="$work/out/kesto_0.1.1_amd64.deb"
[ -f "$deb" ] || fail "cpack made no $deb"

# The root: Debian 12 with systemd and what the package depends on, so that the check
# needs no network inside. Made again when this list changes.
include=systemd,systemd-sysv,dbus,libcurl4,libboost-json1.81.0,libboost-url1.81.0,libvectorscan5,libssl3,nftables,ca-certificates,procps
root=$cache/bookworm
if [ "$(cat "$root.stamp" 2>/dev/null)" != "$include" ]; then
  echo "== debootstrap Debian 12 into $root (once)"
  rm -rf "$root" "$root.tmp" "$root.stamp"
  mkdir -p "$cache"
  debootstrap --variant=minbase --include="$include" bookworm "$root.tmp" "$mirror" > "$cache/debootstrap.log" 2>&1 ||
    fail "debootstrap failed: $(tail -5 "$cache/debootstrap.log")"
  # A machine identity of its own at every boot, and no login prompt on the console.
  rm -f "$root.tmp/etc/machine-id"
  ln -sf /dev/null "$root.tmp/etc/systemd/system/console-getty.service"
  mv "$root.tmp" "$root"
  echo "$include" > "$root.stamp"
fi

echo "== a fresh copy of the root, with the check"
cp -a --reflink=auto "$root" "$work/root"
mkdir -p "$work/check"
cp "$deb" "$work/check/kesto.deb"
cp scripts/nspawn/inside.sh "$work/check/inside.sh"
cat > "$work/root/etc/systemd/system/kesto-check.service" <<'UNIT'
[Unit]
Description=Kesto package check
After=multi-user.target
SuccessAction=poweroff
FailureAction=poweroff
[Service]
Type=oneshot
ExecStart=/kesto-check/inside.sh
StandardOutput=journal+console
StandardError=journal+console
TimeoutStartSec=600
[Install]
WantedBy=default.target
UNIT
# The container's network is loopback only, which never counts as online: without this
# the unit's After=network-online.target waits two minutes for nothing.
ln -sf /dev/null "$work/root/etc/systemd/system/systemd-networkd-wait-online.service"
mkdir -p "$work/root/etc/systemd/system/default.target.wants"
ln -s ../kesto-check.service "$work/root/etc/systemd/system/default.target.wants/kesto-check.service"

echo "== boot (the console goes to $work/console.log)"
booted=$(date +%s)
# --register=no --keep-unit: no host systemd to register with or to make a scope in.
status=0
timeout 900 systemd-nspawn --quiet --boot --directory="$work/root" --machine=kesto-check \
  --register=no --keep-unit --private-network --bind="$work/check:/kesto-check" --console=pipe \
  < /dev/null > "$work/console.log" 2>&1 || status=$?
sed 's/^/  /' "$work/check/log" 2>/dev/null || true
result=$(cat "$work/check/result" 2>/dev/null || echo "no result (systemd-nspawn exited with $status)")
echo "container: $(($(date +%s) - booted)) s; whole check: $(($(date +%s) - started)) s"
if [[ $result != PASS* ]]; then
  tail -40 "$work/console.log" >&2
  [ -f "$work/check/journal.txt" ] && grep -i kesto "$work/check/journal.txt" | tail -60 >&2
  keep=1
  echo "$result (kept: $work)" >&2
  exit 1
fi
echo "== nspawn check passed"
