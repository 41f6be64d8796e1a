#!/bin/sh
# The kill-point figure: every command of a backup and of a restore run against
# the disk-backed fake hub, each stopped with SIGKILL (then --recover's mend)
# and with SIGTERM (the orderly end alone); prints how many hubs were left
# whole. Usage: bench/kill_points.sh [BUILD_DIR]
set -eu
build=${1:-build}
"$build/stowline_test" --gtest_filter='InterruptedRunTest.*' 2>/dev/null | grep '^kill points tried:'
