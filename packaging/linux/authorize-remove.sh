#!/bin/sh
# Removal authorisation for Kesto, kept beside the kesto executable.
#
#   authorize-remove.sh -Permit /absolute/path/to/permit.json
#
# Exit status 0 allows the package to be removed. The permit must be a signed maintenance
# permit for this device with the action "uninstall", not expired and not used before:
# kesto checks its signature against the pinned key and consumes it. The state directory
# comes from KESTO_DATA (set by `kesto authorize-uninstall`), else /var/lib/kesto.
set -eu

permit=
while [ "$#" -gt 0 ]; do
  case "$1" in
    -Permit)
      if [ "$#" -lt 2 ]; then
        echo "authorize-remove: -Permit needs a path" >&2
        exit 2
      fi
      permit=$2
      shift 2
      ;;
    *)
      echo "authorize-remove: unexpected argument: $1" >&2
      exit 2
      ;;
  esac
done
if [ -z "$permit" ]; then
  echo "authorize-remove: -Permit is required" >&2
  exit 2
fi

here=$(dirname -- "$0")
data=${KESTO_DATA:-/var/lib/kesto}
exec "$here/kesto" maintenance-verify --action uninstall --permit "$permit" --data "$data"
