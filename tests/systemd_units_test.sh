#!/bin/bash
# Checks the packaged systemd units with systemd's own tools: `systemd-analyze verify` (the
# units load, every key is known, ExecStart can be run) and `systemd-analyze calendar` (the
# timer's schedule). Neither needs systemd as PID 1. The ExecStart program is looked up on
# this machine, so the check runs on a copy that names the freshly built binary instead.
# Usage: systemd_units_test.sh UNIT_FOLDER BINARY. Exits 77 (skipped) without systemd-analyze.
set -u
units=${1:?usage: systemd_units_test.sh UNIT_FOLDER BINARY}
binary=${2:?usage: systemd_units_test.sh UNIT_FOLDER BINARY}
if ! command -v systemd-analyze >/dev/null; then
  echo "SKIPPED: systemd-analyze is not installed (Debian package systemd)"
  exit 77
fi

scratch=$(mktemp -d)
trap 'rm -rf -- "$scratch"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

service=$units/stowline-backup.service
timer=$units/stowline-backup.timer
recover=$units/stowline-recover.service
for unit in "$service" "$timer" "$recover"; do
  sed "s|/usr/bin/stowline|$binary|" "$unit" >"$scratch/$(basename "$unit")"
done
# Warnings (an unknown key, a bad value) leave the status at 0: any output is a failure.
if ! out=$(systemd-analyze verify --man=no "$scratch/stowline-backup.timer" \
  "$scratch/stowline-backup.service" "$scratch/stowline-recover.service" 2>&1) || [ -n "$out" ]; then
  fail "systemd-analyze verify: $out"
fi

calendar=$(sed -n 's/^OnCalendar=//p' "$timer")
if [ -z "$calendar" ]; then
  fail "the timer has no OnCalendar="
elif ! out=$(systemd-analyze calendar "$calendar" 2>&1) || ! grep -q "Next elapse:" <<<"$out"; then
  fail "systemd-analyze calendar '$calendar': $out"
fi

# What the unit promises beyond what systemd checks: the user, a plain backup with no
# secret on its command line, and no option that would stop sudo from working.
grep -qx 'ExecStart=/usr/bin/stowline -b' "$service" || fail "ExecStart is not '/usr/bin/stowline -b'"
grep -qx 'User=zv-stowline' "$service" || fail "the service does not run as zv-stowline"
grep -qx 'Type=oneshot' "$service" || fail "the service is not a oneshot"
# Every end of the backup, a kill included, is followed by the recovery, and the boot runs it
# once, as the service user, with nothing but the mode word.
grep -qx 'ExecStopPost=/usr/bin/stowline --recover' "$service" ||
  fail "the backup is not followed by 'stowline --recover'"
grep -q '^TimeoutStopSec=' "$service" || fail "the backup has no TimeoutStopSec for its orderly end"
grep -qx 'ExecStart=/usr/bin/stowline --recover' "$recover" ||
  fail "the boot unit does not run 'stowline --recover'"
grep -qx 'User=zv-stowline' "$recover" || fail "the boot unit does not run as zv-stowline"
grep -qx 'Type=oneshot' "$recover" || fail "the boot unit is not a oneshot"
grep -qx 'WantedBy=multi-user.target' "$recover" || fail "the boot unit is not started at boot"
if grep -qi 'token' <(grep -v '^#' "$service" "$timer" "$recover"); then
  fail "a unit names a token"
fi
if grep -Eq '^(NoNewPrivileges=(yes|true|1)|PrivateDevices=(yes|true|1)|CapabilityBoundingSet=)' \
  "$service"; then
  fail "the service sets an option that breaks sudo or the controller's device"
fi
grep -qx 'Persistent=true' "$timer" || fail "the timer does not catch up missed runs"
grep -q '^RandomizedDelaySec=' "$timer" || fail "the timer has no randomised delay"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "units verified"
