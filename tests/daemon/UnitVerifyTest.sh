#!/usr/bin/env bash
# The systemd unit of sorvikd passes systemd-analyze verify, with the
# program it starts taken from the build (the installed path does not
# exist here). Skipped (exit 77) where systemd-analyze is missing.
#   UnitVerifyTest.sh UNIT SORVIKD
set -u
unit=$1
binary=$2
command -v systemd-analyze >/dev/null || { echo "no systemd-analyze"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sed "s|/usr/bin/sorvikd|$binary|" "$unit" > "$work/sorvikd.service"
out=$(SYSTEMD_LOG_LEVEL=notice systemd-analyze verify --man=no "$work/sorvikd.service" 2>&1)
rc=$?
# Only what concerns this unit counts: the host's own units may warn too.
own=$(grep -i 'sorvikd' <<<"$out" | grep -v 'Unit .* not found' || true)
if [ $rc -ne 0 ] || [ -n "$own" ]; then
  echo "systemd-analyze verify: exit $rc"
  echo "$out"
  exit 1
fi
echo "unit verified"
