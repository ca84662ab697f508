#!/usr/bin/env bash
# Builds the Debian package from a configured release build directory, checks its contents
# and maintainer scripts with dpkg-deb and lintian, and, when run as root with dpkg, installs
# it on this machine, sets it up against a local management server, and removes it with
# and without the administrator's uninstall permit.
#
#   package_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/kesto-package.XXXXXX")
server_pid=""
installed=0
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  if [ "$installed" = 1 ] && dpkg -s kesto >/dev/null 2>&1; then
    # Without ready nothing was set up, so removal needs no permit.
    rm -f /var/lib/kesto/ready
    dpkg --purge kesto >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$work/out" >/dev/null)
deb="$work/out/kesto_0.1.1_amd64.deb"
[ -f "$deb" ] || fail "no $deb"

echo "== contents"
dpkg-deb -c "$deb" > "$work/listing"
# The guides under docs/ are checked apart: which of them there are is the tree's affair.
awk '{print $1, $6, $7, $8}' "$work/listing" | sed 's#^\(.\)[^ ]* #\1 #' | grep -v '^- ./usr/share/doc/kesto/docs/' |
  sort > "$work/contents"
cat > "$work/expected" <<'LIST'
- ./etc/default/kesto  
- ./lib/systemd/system-generators/kesto-generator  
- ./lib/systemd/system/kesto.service  
- ./usr/lib/kesto/authorize-remove.sh  
- ./usr/lib/kesto/kesto  
- ./usr/lib/kesto/kesto-admin  
- ./usr/lib/kesto/kesto-server  
- ./usr/share/bash-completion/completions/kesto  
- ./usr/share/bash-completion/completions/kesto-admin  
- ./usr/share/bash-completion/completions/kesto-server  
- ./usr/share/doc/kesto/README.md  
- ./usr/share/doc/kesto/changelog.gz  
- ./usr/share/doc/kesto/copyright  
- ./usr/share/man/man1/kesto-admin.1.gz  
- ./usr/share/man/man1/kesto-server.1.gz  
- ./usr/share/man/man1/kesto.1.gz  
l ./usr/bin/kesto -> ../lib/kesto/kesto
l ./usr/bin/kesto-admin -> ../lib/kesto/kesto-admin
l ./usr/bin/kesto-server -> ../lib/kesto/kesto-server
LIST
grep -v '^d ' "$work/contents" | diff -u "$work/expected" - || fail "package contents differ"
for program in kesto kesto-admin kesto-server authorize-remove.sh; do
  grep -q "^-rwxr-xr-x root/root .* ./usr/lib/kesto/$program\$" "$work/listing" || fail "$program is not 0755 root"
done
grep -q '^-rwxr-xr-x root/root .* ./lib/systemd/system-generators/kesto-generator$' "$work/listing" ||
  fail "kesto-generator is not 0755 root"
grep -q ' ./usr/share/doc/kesto/docs/admin-guide.md$' "$work/listing" || fail "no administrator's guide"

echo "== control"
[ "$(dpkg-deb -f "$deb" Package Version Architecture | tr '\n' ' ')" = "Package: kesto Version: 0.1.1 Architecture: amd64 " ] ||
  fail "control fields: $(dpkg-deb -f "$deb" Package Version Architecture)"
[[ "$(dpkg-deb -f "$deb" Depends)" == *libvectorscan5* ]] || fail "Depends lacks the matcher library"
# Loaded at run time, so named by hand rather than found by dpkg-shlibdeps.
for runtime in libcurl4 libsystemd0; do
  [[ "$(dpkg-deb -f "$deb" Depends)" == *"$runtime"* ]] || fail "Depends lacks $runtime"
done
mkdir "$work/control"
dpkg-deb -e "$deb" "$work/control"
[ "$(cat "$work/control/conffiles")" = "/etc/default/kesto" ] || fail "conffiles"
for script in postinst prerm postrm; do
  [ -x "$work/control/$script" ] || fail "$script missing or not executable"
  sh -n "$work/control/$script" || fail "$script does not parse"
done
grep -q 'authorize-uninstall --data /var/lib/kesto --permit /var/lib/kesto/uninstall-permit.json' "$work/control/prerm" ||
  fail "prerm does not ask for removal authorisation"
# A minimal server gets what it needs and no desktop.
[ "$(dpkg-deb -f "$deb" Recommends)" = "nftables" ] || fail "Recommends: $(dpkg-deb -f "$deb" Recommends)"
[[ "$(dpkg-deb -f "$deb" Suggests)" == *zenity* ]] || fail "Suggests lacks zenity"

echo "== lintian"
lintian --fail-on error,warning --tag-display-limit 0 "$deb" 2>/dev/null | tee "$work/lintian"
if grep -q '^[EW]:' "$work/lintian"; then fail "lintian reports errors or warnings"; fi

if [ "$(id -u)" != 0 ] || ! command -v dpkg >/dev/null; then
  echo "== not root: the package is not installed"
  exit 0
fi
if dpkg -s kesto >/dev/null 2>&1; then
  echo "== kesto is already installed on this machine: the installation is not tried"
  exit 0
fi

echo "== install"
installed=1
dpkg -i "$deb" >/dev/null
[ "$(kesto version)" = "0.1.1" ] || fail "kesto version"
[ "$(stat -c %a /var/lib/kesto)" = 700 ] || fail "/var/lib/kesto is not 0700"

echo "== a local management server serving definitions and a release signed for the installed kesto"
cd "$work"
kesto-admin keygen --out updates >/dev/null
kesto-admin keygen --out licenses >/dev/null
mkdir server
printf '{"rules":[{"id":"d","name":"Demo","sha256":"%s"}],"blocked_domains":["blocked.example"]}\n' \
  "$(printf x | sha256sum | cut -d' ' -f1)" > draft.json
kesto-admin sign-definitions --key updates.key --in draft.json --sequence 1 --out server/definitions.json >/dev/null
kesto-admin sign-release --key updates.key --version 0.1.1 --sequence 1 \
  --artifact "linux/amd64=/usr/lib/kesto/kesto" --artifacts server/artifacts --out server/release.json >/dev/null
kesto-server --dir server --listen 127.0.0.1:0 --ready-file origin >server.out 2>server.log &
server_pid=$!
for _ in $(seq 100); do [ -s origin ] && break; sleep 0.1; done
[ -s origin ] || fail "the server did not start: $(cat server.log)"
kesto-admin profile --server "$(cat origin)" --updates updates.pub --licenses licenses.pub --out org.kesto >/dev/null

# These build machines do not run systemd, so the service is not started (--no-start).
echo "== kesto setup --profile org.kesto --no-start (systemd is not running here)"
out=$(kesto setup --profile org.kesto --no-start)
[ "$out" = "Kesto configured; signed definitions and executable verified." ] || fail "setup said: $out"
[ "$(cat /var/lib/kesto/ready)" = "signed installation configured" ] || fail "ready"
[[ "$(kesto status --data /var/lib/kesto)" == *'"signed_binary_valid":true'* ]] || fail "status: $(kesto status --data /var/lib/kesto)"

echo "== removal without a permit is refused"
if dpkg -r kesto >removal.out 2>&1; then fail "removed without a permit"; fi
grep -q 'удаление не разрешено' removal.out || fail "removal refusal: $(cat removal.out)"
[ -x /usr/lib/kesto/kesto ] || fail "a refused removal left the package half removed"

echo "== removal with the administrator's uninstall permit"
device=$(sed -n 's/.*"device_id": *"\([0-9a-f]*\)".*/\1/p' /var/lib/kesto/config.json)
kesto-admin permit --key licenses.key --device "$device" --action uninstall --out permit.json >/dev/null
kesto prepare-uninstall --permit permit.json
dpkg -r kesto >/dev/null
[ ! -e /usr/lib/kesto/kesto ] || fail "kesto is still installed"
[ -e /var/lib/kesto/config.json ] || fail "removal (not purge) dropped the state"
dpkg --purge kesto >/dev/null
[ ! -e /var/lib/kesto ] || fail "purge left /var/lib/kesto"
installed=0
echo "== package test passed"
