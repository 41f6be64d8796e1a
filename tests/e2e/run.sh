#!/usr/bin/env bash
# Runs the end-to-end tests: the given stowline binary in simulated hubs.
# Usage: run.sh BINARY [RESULTS_DIR]. Exits 77 (skipped) when this machine cannot host a
# simulated hub: the hubs need root for namespaces, overlayfs and chroot.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
binary=${1:?usage: run.sh BINARY [RESULTS_DIR]}
python=/usr/bin/python3
[ -x "$python" ] || python=python3

if ! reason=$("$python" "$here/simhub.py" check 2>&1); then
  echo "SKIPPED: end-to-end tests need a simulated hub: ${reason}"
  exit 77
fi
export STOWLINE_BINARY="$binary"
if [ -n "${2:-}" ]; then
  rm -rf "$2"
  export STOWLINE_E2E_RESULTS="$2"
  echo "each hub's logs and records go to $2"
fi
exec "$python" "$here/test_e2e.py"
