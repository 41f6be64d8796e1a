#!/usr/bin/env bash
# The wall time of an app-only restore beside a full restore of the same archive, in one
# simulated hub of tests/e2e (real binary, real root side, the stand-in services with their
# real fixed Z-Wave pauses): one backup, then each restore of its archive ROUNDS times,
# alternating, onto the hub as the backup left it (what is put back does not change the time).
# Usage: bench/partial_restore.sh [BINARY] [ROUNDS]   (default build/stowline, 2). Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."
binary=$(realpath "${1:-build/stowline}")
rounds=${2:-2}
python=/usr/bin/python3
[ -x "$python" ] || python=python3
"$python" tests/e2e/simhub.py check >/dev/null
STOWLINE_BINARY="$binary" ROUNDS="$rounds" "$python" - <<'PY'
import os
import statistics
import sys

sys.path.insert(0, "tests/e2e")
import simhub  # noqa: E402
from simhub import STORAGE, SimHub  # noqa: E402

rounds = int(os.environ["ROUNDS"])
runs = {
    "full restore (-r ARCHIVE)": [],
    "app-only restore (-r ARCHIVE --only larkbell)": [],
}
# Commands that named dunmire or zipgateway, per kind of restore.
pair = {what: 0 for what in runs}
with SimHub(os.environ["STOWLINE_BINARY"], name="bench partial restore") as hub:
    r = hub.stowline("-b", timeout=400)
    if r.status != 0:
        sys.exit("the backup failed: %s" % r.stderr)
    archive = STORAGE + "/" + hub.archives()[0]
    for _ in range(rounds):
        for what, args in (("full restore (-r ARCHIVE)", ["-r", archive]),
                           ("app-only restore (-r ARCHIVE --only larkbell)",
                            ["-r", archive, "--only", "larkbell"])):
            before = len(hub.calls())
            r = hub.stowline(*args, timeout=600)
            if r.status != 0:
                sys.exit("%s ended with %d" % (what, r.status))
            runs[what].append(r.seconds)
            pair[what] += sum(1 for x in hub.calls()[before:]
                              if any("dunmire" in a or "zipgateway" in a for a in x["args"]))
print("simulated hub (tests/e2e), the stand-in services' real fixed pauses; %d rounds" % rounds)
for what, seconds in runs.items():
    print("%-48s median %6.1f s  (%s); Z-Wave pair commands: %d" % (
        what, statistics.median(seconds), ", ".join("%.1f" % s for s in seconds), pair[what]))
full = statistics.median(runs["full restore (-r ARCHIVE)"])
part = statistics.median(runs["app-only restore (-r ARCHIVE --only larkbell)"])
print("app-only / full: %.2f" % (part / full))
PY
