#!/usr/bin/env bash
# scripts/check_layers.py on small trees of its own: a clean one passes, and each kind of
# planted violation fails with a line that names the file, the line and both layers.
set -euo pipefail
script="$(cd "$(dirname "$0")/../.." && pwd)/scripts/check_layers.py"
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# A clean tree: client above base, its own internal header, cmd above both; the libraries
# in network/'s folder: proxy on policy's public header and its own internal one, the
# network commands on proxy.
mkdir -p "$tree/src/base" "$tree/src/client/internal" "$tree/cmd/kesto"
printf '#pragma once\n' >"$tree/src/base/error.h"
printf '#pragma once\n#include "base/error.h"\n#include "client/internal/detail.h"\n' >"$tree/src/client/client.h"
printf '#pragma once\n' >"$tree/src/client/internal/detail.h"
printf 'kesto_library(NAME client SOURCES client.cc DEPS kesto_base)\n' >"$tree/src/client/CMakeLists.txt"
printf '#include "client/client.h"\n#include <string>\n' >"$tree/cmd/kesto/main.cc"
mkdir -p "$tree/src/network/policy/internal" "$tree/src/network/proxy/internal"
printf '#pragma once\n' >"$tree/src/network/policy/policy.h"
printf '#pragma once\n' >"$tree/src/network/policy/internal/quote.h"
printf '#pragma once\n#include "network/policy/policy.h"\n#include "network/proxy/internal/server.h"\n' \
  >"$tree/src/network/proxy/proxy.h"
printf '#pragma once\n' >"$tree/src/network/proxy/internal/server.h"
printf '#include "network/proxy/proxy.h"\n' >"$tree/src/network/run.cc"
printf 'kesto_library(NAME network_proxy FOLDER network/proxy SOURCES p.cc DEPS kesto_network_policy)\n' \
  >"$tree/src/network/proxy/CMakeLists.txt"
printf 'kesto_library(NAME network SOURCES run.cc DEPS kesto_network_proxy)\n' >"$tree/src/network/CMakeLists.txt"
python3 "$script" --root "$tree" >"$tree/out" || fail "clean tree refused: $(cat "$tree/out")"

# Each case plants one violation in a copy of the clean tree and expects its line.
check() {
  local what=$1 expected=$2
  if python3 "$script" --root "$tree/case" >"$tree/out" 2>&1; then fail "$what: not refused"; fi
  grep -qF -- "$expected" "$tree/out" || fail "$what: expected '$expected', got: $(cat "$tree/out")"
}
plant() { rm -rf "$tree/case"; mkdir "$tree/case"; cp -r "$tree/src" "$tree/cmd" "$tree/case/"; }

plant
printf '#pragma once\n\n#include "client/client.h"\n' >"$tree/case/src/base/bad.h"
check "lower includes higher" "src/base/bad.h:3: base (layer 0) includes client/client.h (layer 4)"

plant
mkdir -p "$tree/case/src/secure" "$tree/case/src/service"
printf '#include "service/host.h"\n' >"$tree/case/src/secure/files.cc"
check "peer includes peer" "src/secure/files.cc:1: secure (layer 2) includes service/host.h (layer 2)"

plant
printf '#include "client/internal/detail.h"\n' >>"$tree/case/cmd/kesto/main.cc"
check "another library's internal header" "cmd/kesto/main.cc:3: cmd includes client/internal/detail.h, internal to client"

plant
mkdir -p "$tree/case/src/gadget"
printf '#include "base/error.h"\n' >"$tree/case/src/gadget/gadget.cc"
check "a library without a layer" "src/gadget/gadget.cc: gadget has no place in the layer order"

plant
printf 'kesto_library(NAME base SOURCES error.cc DEPS kesto_client)\n' >"$tree/case/src/base/CMakeLists.txt"
check "a dependency upwards" "src/base/CMakeLists.txt:1: base (layer 0) links kesto_client (layer 4)"

plant
printf '#include "network/proxy/proxy.h"\n' >"$tree/case/src/network/policy/policy.cc"
check "a library below includes one of its folder above" \
  "src/network/policy/policy.cc:1: network/policy (layer 5) includes network/proxy/proxy.h (layer 6)"

plant
printf '#include "network/policy/internal/quote.h"\n' >>"$tree/case/src/network/proxy/proxy.h"
check "the internal header of a library in the same folder" \
  "src/network/proxy/proxy.h:4: network/proxy includes network/policy/internal/quote.h, internal to network/policy"

plant
printf '#include "network/proxy/internal/server.h"\n' >>"$tree/case/src/network/run.cc"
check "the folder's own library reaching into a library inside it" \
  "src/network/run.cc:2: network includes network/proxy/internal/server.h, internal to network/proxy"

plant
mkdir -p "$tree/case/src/network/rules"
printf '#include "network/proxy/proxy.h"\n' >"$tree/case/src/network/rules/apply.cc"
check "peers inside one folder" "src/network/rules/apply.cc:1: network/rules (layer 6) includes network/proxy/proxy.h (layer 6)"

plant
printf 'kesto_library(NAME network_proxy FOLDER network/proxy SOURCES p.cc DEPS kesto_network)\n' \
  >"$tree/case/src/network/proxy/CMakeLists.txt"
check "a nested library linking its folder's" \
  "src/network/proxy/CMakeLists.txt:1: network/proxy (layer 6) links kesto_network (layer 7)"

echo "check_layers: all cases behaved"
