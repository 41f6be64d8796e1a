"""Shared helpers of the simulated hub's stand-in programs.

Every stand-in appends one JSON line per call to the call record, keeps the up/down state of
the hub's services in one file per service, and reads its injected faults from small files.
All of it lives below SIM, which belongs to the simulation and not to the hub proper.
"""
import json
import os
import pwd
import sys
import time

SIM = "/var/lib/simhub"
CALLS = SIM + "/calls.log"
SERVICES = SIM + "/services"
FAULTS = SIM + "/faults"
ZWAVE_DEVICE = "/dev/zelvano/Z-Wave"
ZWAVE_SERVICES = ("dunmire", "zipgateway")


def user_name():
    try:
        return pwd.getpwuid(os.geteuid()).pw_name
    except KeyError:
        return str(os.geteuid())


def record(prog, args, **extra):
    """Appends one call line; a single short write, so concurrent callers never interleave."""
    entry = {"t": time.time(), "prog": prog, "args": list(args), "user": user_name()}
    entry.update(extra)
    line = (json.dumps(entry) + "\n").encode()
    fd = os.open(CALLS, os.O_WRONLY | os.O_APPEND)
    try:
        os.write(fd, line)
    finally:
        os.close(fd)


def service_state(name):
    try:
        with open(os.path.join(SERVICES, name)) as f:
            return f.read().strip()
    except FileNotFoundError:
        return None


def set_service_state(name, state):
    # The state files exist from the start (mode 0666); writing in place keeps them so.
    with open(os.path.join(SERVICES, name), "r+") as f:
        f.truncate(0)
        f.write(state + "\n")


def fault(name, args=()):
    """True when the injected fault `name` fires for a call with `args`. The fault file holds
    a JSON object (or nothing): "match" limits it to calls whose arguments contain that text,
    "once" makes it fire a single time (the file is removed when it fires)."""
    path = os.path.join(FAULTS, name)
    try:
        with open(path) as f:
            text = f.read().strip()
    except FileNotFoundError:
        return False
    options = json.loads(text) if text else {}
    if options.get("match") and not any(options["match"] in a for a in args):
        return False
    if options.get("once"):
        try:
            os.unlink(path)
        except OSError:
            pass
    return True


def hang_if(name, args=()):
    """Never returns when the injected fault `name` fires: a tool that hangs."""
    if fault(name, args):
        while True:
            time.sleep(3600)


def zwave_services_running():
    return [s for s in ZWAVE_SERVICES if service_state(s) == "up"]


def fail(message, status=1):
    print(message, file=sys.stderr)
    sys.exit(status)
