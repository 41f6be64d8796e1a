#!/bin/sh
# How soon a stop signal ends a transfer and a run: SIGTERM sent to an upload
# and a download stalled in the TLS handshake or in the body (both limits out
# of reach), and to a backup in its upload and its packing and a restore in its
# download against the disk-backed fake hub; prints the time from the signal to
# the process's end for each. The stated bound is 2 s for a transfer.
# Usage: bench/stop_latency.sh [BUILD_DIR]
set -eu
build=${1:-build}
"$build/stowline_test" \
  --gtest_filter='CloudTransferTest.AStopSignalEndsBothTransfersWhereverTheyStand:InterruptedRunTest.ASignalEndsATransferOrThePackingAndTheNextRunGoesAhead' \
  2>/dev/null | grep '^signal to the end of the'
