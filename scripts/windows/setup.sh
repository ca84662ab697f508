#!/usr/bin/env bash
# Prepares a Debian 12 machine for the Windows cross build: installs mingw-w64 (posix
# threads), Wine and the build tools, then builds GoogleTest and Hyperscan 5.4.0 for
# mingw into a prefix outside the clone, which a machine keeps between runs:
#   KESTO_MINGW_CACHE (default /var/cache/kesto-mingw, or ~/.cache/kesto-mingw when not root)
#     prefix/   include/ and lib/ of the cross-built libraries (KESTO_MINGW_PREFIX)
#     src/      Debian's hyperscan source package, work trees and build trees
# Safe to run again: each step is skipped when its result is already there. A change to
# the Hyperscan patch or to this script's build settings gives a new stamp and a rebuild.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
if [ -n "${KESTO_MINGW_CACHE:-}" ]; then
  cache=$KESTO_MINGW_CACHE
elif [ "$(id -u)" -eq 0 ]; then
  cache=/var/cache/kesto-mingw
else
  cache=$HOME/.cache/kesto-mingw
fi
prefix=${KESTO_MINGW_PREFIX:-$cache/prefix}
jobs=${KESTO_JOBS:-$(nproc 2>/dev/null || echo 2)}
mkdir -p "$cache/src" "$prefix"

packages=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  wine wine64 libgcrypt-mingw-w64-dev libz-mingw-w64-dev openssl
  googletest libboost1.81-dev ragel python3 cmake ninja-build pkg-config dpkg-dev
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get -o DPkg::Lock::Timeout=900 install -y -q --no-install-recommends "${missing[@]}"
fi

toolchain=$root/cmake/mingw-w64.cmake
common=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DKESTO_MINGW_PREFIX="$prefix"
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix")
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

# GoogleTest and GoogleMock from Debian's googletest sources.
gtest_version=$(dpkg-query -W -f='${Version}' googletest)
gtest_stamp=$prefix/.googletest-$gtest_version
if [ ! -e "$gtest_stamp" ]; then
  echo "building GoogleTest $gtest_version for mingw"
  start=$SECONDS
  rm -rf "$cache/src/googletest-build"
  cmake -S /usr/src/googletest -B "$cache/src/googletest-build" "${common[@]}" "${launcher[@]}" \
    -DBUILD_GMOCK=ON -Dgtest_disable_pthreads=OFF
  nice -n 10 cmake --build "$cache/src/googletest-build" -j "$jobs"
  cmake --install "$cache/src/googletest-build"
  rm -rf "$cache/src/googletest-build"
  touch "$gtest_stamp"
  echo "GoogleTest built in $((SECONDS - start)) s"
fi

# Hyperscan from Debian's source package (the mirror serves hyperscan's source, not
# vectorscan's; both have the same API), with Debian's patches and then ours. One
# instruction-set level: there is no fat runtime on Windows (it relies on ELF ifunc).
hs_version=5.4.0
hs_march=${KESTO_HS_MARCH:-x86-64-v2}
hs_key=$( (cat "$here/hyperscan-$hs_version-mingw.patch"; echo "$hs_march"; \
          sed -n '/^# hyperscan-settings-begin/,/^# hyperscan-settings-end/p' "$0") | sha256sum | cut -c1-12)
hs_stamp=$prefix/.hyperscan-$hs_version-$hs_key
if [ ! -e "$hs_stamp" ]; then
  src=$cache/src
  if ! ls "$src"/hyperscan_"$hs_version".orig.tar.* >/dev/null 2>&1; then
    # A deb-src entry for the suite this machine uses, only for the download.
    list=/etc/apt/sources.list.d/kesto-hyperscan-src.sources
    $SUDO tee "$list" >/dev/null <<'SOURCES'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
    trap '$SUDO rm -f "$list"; $SUDO apt-get update -q >/dev/null 2>&1 || true' EXIT
    $SUDO apt-get update -q
    (cd "$src" && apt-get source --download-only "hyperscan=$hs_version-2")
    $SUDO rm -f "$list"
    $SUDO apt-get update -q >/dev/null 2>&1 || true
    trap - EXIT
  fi
  echo "building Hyperscan $hs_version ($hs_march) for mingw"
  start=$SECONDS
  work=$src/hyperscan-work
  rm -rf "$work"
  mkdir -p "$work"
  tar -xf "$src"/hyperscan_"$hs_version".orig.tar.* -C "$work"
  tar -xf "$src"/hyperscan_"$hs_version"-*.debian.tar.* -C "$work"
  tree=$work/hyperscan-$hs_version
  if [ -f "$work/debian/patches/series" ]; then
    while read -r p; do
      case "$p" in ''|'#'*) continue ;; esac
      patch -d "$tree" -p1 --quiet < "$work/debian/patches/$p"
    done < "$work/debian/patches/series"
  fi
  patch -d "$tree" -p1 --quiet < "$here/hyperscan-$hs_version-mingw.patch"
  # Boost headers through a directory holding only a symlink, never /usr/include itself.
  mkdir -p "$work/boost-root/include"
  ln -sfn /usr/include/boost "$work/boost-root/include/boost"
  # hyperscan-settings-begin
  SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-1700000000} \
  cmake -S "$tree" -B "$work/build" "${common[@]}" "${launcher[@]}" \
    -DCMAKE_C_FLAGS="-march=$hs_march -mtune=generic" \
    -DCMAKE_CXX_FLAGS="-march=$hs_march -mtune=generic" \
    -DKESTO_MINGW_EXTRA_ROOTS="$work/boost-root" -DBOOST_ROOT="$work/boost-root" -DBoost_NO_SYSTEM_PATHS=ON \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_STATIC_LIBS=ON -DFAT_RUNTIME=OFF \
    -DBUILD_AVX512=OFF -DBUILD_AVX512VBMI=OFF -DBUILD_EXAMPLES=OFF
  SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-1700000000} \
  nice -n 10 cmake --build "$work/build" -j "$jobs" --target hs
  # hyperscan-settings-end
  # The WIN32 branch of Hyperscan's CMake installs no pkg-config file; copy what we use.
  mkdir -p "$prefix/include/hs" "$prefix/lib"
  cp "$tree"/src/hs.h "$tree"/src/hs_common.h "$tree"/src/hs_compile.h "$tree"/src/hs_runtime.h \
    "$prefix/include/hs/"
  cp "$work/build/lib/libhs.a" "$prefix/lib/"
  rm -f "$prefix"/.hyperscan-"$hs_version"-*
  rm -rf "$work"
  touch "$hs_stamp"
  echo "Hyperscan built in $((SECONDS - start)) s"
fi
echo "mingw prefix ready: $prefix"
