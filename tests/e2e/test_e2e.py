"""End-to-end tests: the real stowline binary, unmodified, in a simulated hub.

One golden hub makes the backup that every restore case uses (all hubs start from the same
deterministic state, so its archive fits them all), then goes on with the round trip while the
fault cases run in hubs of their own, several at a time: the binary mostly waits out its fixed
Z-Wave pauses, so the cases overlap well. Each run serves many assertions; a case collects all
its mismatches before it reports.

Environment: STOWLINE_BINARY (default build/stowline), STOWLINE_E2E_RESULTS (a folder that
receives each hub's logs and records), STOWLINE_E2E_JOBS (hubs at a time, default 6),
STOWLINE_E2E_SLOW=1 (also the slow case: broker down, about 5 minutes of retries),
STOWLINE_E2E_ONLY (comma-separated parts of case names: run only those cases),
STOWLINE_E2E_PACKAGE (a stowline .deb: also install it in a hub without stowline, run the
round trip against the installed files, reinstall over an edited configuration, purge),
STOWLINE_E2E_LARGE=1 (also the large case: an app file over 4 GiB backed up, checked and
restored; minutes, and about 15 GB of the machine's disk under /var/tmp).

A binary or package of another architecture (arm64, armhf) runs the same cases through
qemu-user (see simhub.py); the deadlines stretch for the emulator. The round trip's backup and
local restore are measured: their time and peak resident set are printed at the end as the
line "figures: ..." and written to STOWLINE_E2E_RESULTS/figures.txt.

Under qemu-user only, one fault of the emulator is told apart from the program's: a child that
qemu forked for a command and that never reached its exec (see simhub.Running). The harness
records the evidence in the hub's emulator-hang.txt, ends that child by its pid and runs the
case once more in a fresh hub; the re-runs are listed at the end (and in reruns.txt), and a
second hang fails the case. Nothing else is ever run again.
"""
import concurrent.futures
import contextlib
import dataclasses
import datetime
import hashlib
import io
import json
import os
import random
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import simhub  # noqa: E402
from simhub import (APP_FILES, BACKUP_DIR, CONFIG_FILE, DB_FILE, SNAPSHOT_DIR, STORAGE,  # noqa
                    TOKEN, ZWAVE_DEVICE, HubOptions, SimHub)

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BINARY = os.environ.get("STOWLINE_BINARY", os.path.join(REPO, "build", "stowline"))
RESULTS = os.environ.get("STOWLINE_E2E_RESULTS")
JOBS = int(os.environ.get("STOWLINE_E2E_JOBS", "6"))
SLOW = os.environ.get("STOWLINE_E2E_SLOW") == "1"
ONLY = [w.strip() for w in os.environ.get("STOWLINE_E2E_ONLY", "").split(",") if w.strip()]
PACKAGE = os.environ.get("STOWLINE_E2E_PACKAGE")
LARGE = os.environ.get("STOWLINE_E2E_LARGE") == "1"
ARCH = simhub.binary_arch(BINARY) if os.path.exists(BINARY) else simhub.host_arch()
EMULATED = ARCH != simhub.host_arch()
# Through qemu-user the program's own work takes several times longer; only the deadlines
# stretch, never what a case checks.
SLOWDOWN = 3 if EMULATED else 1

BACKUP_SECONDS = 240 * SLOWDOWN   # a backup waits out about 30 s of Z-Wave pauses
RESTORE_SECONDS = 300 * SLOWDOWN  # a restore: snapshot (30 s), components (15 s), site sync (3 s)
CASE_SECONDS = 1800 * SLOWDOWN    # one whole case, waited for by the test
# Time and peak resident set of the measured runs, by run: the RunResult.
FIGURES = {}
SYNC_TOPIC = "pt:j1/mt:cmd/rt:app/rn:skyrell/ad:1"
SYNC_KEYS = ["type", "serv", "val_t", "val", "tags", "props", "ver", "corid", "ctime", "uid"]
CLOUD_REF = "hub/backups/1"
# Every label of the golden archive, as a restore's outcome line lists them.
ALL_LABELS = ", ".join(sorted({"nvm", "quorith"} | {f.app for f in APP_FILES}))
CHECK_LINE = ("Check an archive without restoring it: stowline --check ARCHIVE, or stowline "
              "--check --file-path REF --jwt-token TOKEN\n")
WOULD_RESTORE = "verdict: the archive would restore on this hub\n"
WOULD_NOT = "verdict: the archive would NOT restore on this hub: "
PLAIN_LINE = 'Backups are not encrypted (no "encryptionKeyFile" in the configuration)\n'


@dataclasses.dataclass
class Golden:
    name: str | None    # the archive's file name; None when the backup failed
    data: bytes | None  # its bytes
    state: dict         # the hub's state it holds (every hub starts in it)

    def archive(self):
        if self.data is None:
            raise AssertionError("no archive: the golden backup failed")
        return self.data


class Checks:
    """Soft assertions over one hub: every mismatch is collected, then reported together."""

    def __init__(self, hub):
        self.hub = hub
        self.failures = []
        self.log_start = 0

    def fail(self, message):
        self.failures.append(message)

    def true(self, cond, message):
        if not cond:
            self.fail(message)
        return cond

    def equal(self, actual, expected, what):
        return self.true(actual == expected, "%s: got %r, want %r" % (what, actual, expected))

    # Runs. `want` None: the exit status is not what the case checks.
    def run(self, *args, want, timeout, user=simhub.USER, measure=False):
        self.log_start = len(self.hub.log())
        r = self.hub.stowline(*args, user=user, timeout=timeout, measure=measure)
        if want is not None:
            self.equal(r.status, want, "exit status of stowline %s" % " ".join(args))
        for stream in (r.stdout, r.stderr, self.hub.log()):
            self.true(TOKEN not in stream, "the bearer token was written out")
        return r

    def run_log(self):
        return self.hub.log()[self.log_start:]

    def logged(self, tag, text):
        line = "<%s> %s" % (tag, text)
        return self.true(line in self.run_log(), "log line missing: %r" % line)

    def last_line(self, tag, text):
        """The run's last log line, the one a person reads first."""
        lines = self.run_log().splitlines()
        line = "<%s> %s" % (tag, text)
        return self.true(lines and lines[-1].endswith(" " + line),
                         "last log line: got %r, want %r" % (lines[-1:] or None, line))

    def not_logged(self, text):
        self.true(text not in self.run_log(), "unexpected log text: %r" % text)

    # Hub state.
    def state(self, expected, what):
        actual = self.hub.state()
        for key in expected:
            got, want = actual.get(key), expected[key]
            if got == want:
                continue
            if isinstance(got, dict) and isinstance(want, dict):
                self.fail("%s: %s differs: %s" % (what, key, ", ".join(
                    "%s %s, want %s" % (k, got[k], want[k]) for k in want if got[k] != want[k])))
            else:
                self.fail("%s: %s is %s, want %s" % (what, key, got, want))

    def services_up(self):
        self.equal(self.hub.services(), {s: "up" for s in simhub.SERVICES}, "services")

    def working_folders_empty(self):
        self.equal(self.hub.working_folders(), {BACKUP_DIR: [], SNAPSHOT_DIR: []},
                   "working folders")

    def no_site_sync(self):
        self.equal(self.hub.mqtt_messages(), [], "messages on the hub's bus")

    def site_sync(self, count):
        msgs = self.hub.mqtt_messages()
        if not self.equal(len(msgs), count, "site-sync messages seen"):
            return
        m = msgs[-1]
        self.equal((m["topic"], m["qos"], m["retain"]), (SYNC_TOPIC, 1, 0), "site-sync topic")
        try:
            payload = json.loads(m["payload"])
        except ValueError:
            return self.fail("site-sync payload is not JSON: %r" % m["payload"])
        self.equal(list(payload), SYNC_KEYS, "site-sync keys")
        self.equal({k: payload.get(k) for k in ("type", "serv", "val_t", "val", "tags", "props",
                                                "ver", "corid")},
                   {"type": "cmd.site.sync", "serv": "skyrell", "val_t": "string",
                    "val": "full", "tags": None, "props": None, "ver": "1", "corid": ""},
                   "site-sync message")

    def calls(self, prog):
        return [c for c in self.hub.calls() if c["prog"] == prog]

    def storage_private(self, when):
        """Nothing under the storage root is open to group or others: stowline makes its folders
        0700 and its files 0600, and narrows the folders the hub was set up with (0775)."""
        wide = []
        for top, dirs, files in os.walk(self.hub.path(STORAGE)):
            for name in [""] + dirs + files:
                p = os.path.join(top, name)
                mode = os.lstat(p).st_mode & 0o777
                if mode & 0o077:
                    wide.append("%s %o" % (p[len(self.hub.path("")):], mode))
        self.equal(sorted(wide), [], "entries under the storage root open to others " + when)

    def modes_as_recorded(self, archive_data, when):
        """Every app file that the archive's app_file.info records has that record's mode."""
        info = json.loads(simhub.archive_entries(archive_data).get("app_file.info") or b"{}")
        for app, files in info.items():
            for path, record in files.items():
                p = self.hub.path(path)
                got = "0%o" % (os.lstat(p).st_mode & 0o777) if os.path.lexists(p) else "missing"
                self.equal(got, record[0], "mode of %s %s" % (path, when))


def install_archive(hub, data, name):
    path = STORAGE + "/" + name
    hub.write(path, data, owner=simhub.USER, group=simhub.USER, mode=0o644)
    return path


def change_contents(hub, salt="changed"):
    """Changes what every component holds, but not owners, modes or the set of files: the
    state that a rollback can bring back exactly."""
    hub.change(salt)
    for f in APP_FILES:
        if not hub.exists(f.path):
            hub.write(f.path, simhub._content(salt + f.path, 99))
        hub.chown(f.path, f.owner, f.group)
        os.chmod(hub.path(f.path), f.mode)


# Owners and modes that differ from the backed-up ones, each file still readable by the
# hub's user, so that the snapshot can save it: what a rollback must put back.
ROLLBACK_OWNERS_AND_MODES = {
    "/var/lib/larkbell/settings.json": dict(owner="root", group="larkbell", mode=0o640),
    "/var/lib/larkbell/my scenes.db": dict(mode=0o640),
    "/opt/tidewatch/data/state.bin": dict(owner="root", mode=0o444),
    "/etc/tidewatch/tidewatch.conf": dict(group="root", mode=0o644),
    "/var/lib/quietnote/notes.txt": dict(owner="root", group=simhub.USER, mode=0o640),
    "/usr/local/lib/quietnote/hook.sh": dict(group="larkbell", mode=0o750),
}


def change_owners_and_modes(hub, salt="changed"):
    """Changes every component's content and every app file's owner or mode: the state that a
    rollback must bring back, owners and modes included."""
    change_contents(hub, salt)
    for path, attrs in ROLLBACK_OWNERS_AND_MODES.items():
        hub.chown(path, attrs.get("owner"), attrs.get("group"))
        os.chmod(hub.path(path), attrs["mode"])


def owners_and_modes_differ(c, pre, backed_up):
    """A rollback case means something only where the hub's owners and modes differ from the
    archive's."""
    for path in ROLLBACK_OWNERS_AND_MODES:
        ours = {k: pre[path][k] for k in ("owner", "group", "mode")}
        theirs = {k: backed_up[path][k] for k in ("owner", "group", "mode")}
        c.true(ours != theirs, "%s has the archive's owner and mode before the restore" % path)


def md5(data):
    return hashlib.md5(data).hexdigest()


# How the tool runs its root side, as its log shows it.
SUDO_ROOT_SIDE = "sudo -n " + simhub.ROOT_SIDE


def staged_name(f):
    return "%s_%s" % (f.app, os.path.basename(f.path))


# ----------------------------------------------------------------------------------------
# The golden backup and the round trip.

def golden_backup(hub, c):
    """The first backup: checks the run and the archive, and hands the archive on."""
    initial = hub.state()
    c.services_up()
    listing = c.run("-l", want=0, timeout=60).stdout
    head = "Stowline currently supports the following apps\n- quorith\n- nvm\n"
    tail = CHECK_LINE + PLAIN_LINE
    c.true(listing.startswith(head) and listing.endswith(tail)
           and sorted(listing[len(head):-len(tail)].splitlines())
           == sorted("- " + app for app in simhub.APPS_CONFIG), "listing: %r" % listing)
    FIGURES["backup"] = c.run("-b", want=0, timeout=BACKUP_SECONDS, measure=True)
    archives = hub.archives()
    if not c.equal(len(archives), 1, "archives in the storage root"):
        return Golden(None, None, initial)
    name = archives[0]
    c.true(re.fullmatch(r"zv-backup_\d{14}\.zip", name), "archive name %r" % name)
    c.logged("main", "Backup file is stored at: /var/lib/zelvano/stowline/" + name)
    c.equal(hub.listdir(BACKUP_DIR), [], "backup working folder after the backup")
    c.storage_private("after the backup")
    c.state(initial, "hub after a backup")
    c.services_up()
    data = hub.read(STORAGE + "/" + name)
    check_archive(hub, c, data)

    # The Z-Wave tools ran in the order that keeps the controller safe.
    backup_calls = c.calls("zgw_backup.sh")
    # The root side runs it into a folder only root may enter, then hands the file over.
    c.true(backup_calls and backup_calls[0]["args"][0] == "-b"
           and re.fullmatch(r"/tmp/stowline-root\.\w{6}/nvm2\.zip", backup_calls[0]["args"][1])
           and backup_calls[0]["user"] == "root", "zgw_backup.sh call: %s" % backup_calls)
    c.logged("util", "%s nvm-save %s" % (SUDO_ROOT_SIDE, BACKUP_DIR))
    programmer = c.calls("zw_programmer")
    c.true(programmer and all(not p["zwave_running"] for p in programmer),
           "zw_programmer ran while the Z-Wave services ran: %s" % programmer)
    gets = [r for r in hub.quorith_requests() if r.get("cmd") == "get"]
    c.true(len(gets) == 1 and gets[0]["frames"] == 1 and gets[0]["masked"]
           and gets[0]["ver"] == "sevenOfNine" and gets[0]["component"] == "config"
           and gets[0]["param"] == {"quorith": []}, "core-service get request: %s" % gets)
    return Golden(name, data, initial)


def check_archive(hub, c, data):
    try:
        entries = simhub.archive_entries(data)
    except zipfile.BadZipFile as e:
        return c.fail("archive is not a zip: %s" % e)
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        names = [i.filename for i in z.infolist()]
        c.true(all(i.compress_type == zipfile.ZIP_DEFLATED for i in z.infolist()),
               "archive entries not deflated")
    wanted = {"app.info", "app_file.info", "checksum.md5", "hub.info", "nvm2.zip",
              "quorith_storage.sqlite"} | {staged_name(f) for f in APP_FILES}
    # In name order, but the manifest last: its app lines come from the packing.
    c.equal(names, sorted(wanted - {"checksum.md5"}) + ["checksum.md5"], "archive entries")
    c.equal(entries.get("quorith_storage.sqlite"), hub.read(DB_FILE), "saved core database")
    for f in APP_FILES:
        c.equal(entries.get(staged_name(f)), hub.read(f.path), "saved copy of " + f.path)
    try:
        with zipfile.ZipFile(io.BytesIO(entries["nvm2.zip"])) as z:
            c.equal(z.read("nvm.dat"), hub.read(ZWAVE_DEVICE), "saved controller memory")
    except (KeyError, zipfile.BadZipFile) as e:
        c.fail("nvm2.zip: %s" % e)
    manifest = [line.split("\t") for line in entries.get("checksum.md5", b"").decode()
                .splitlines()]
    want_manifest = [["nvm", BACKUP_DIR + "/nvm2.zip", md5(entries.get("nvm2.zip", b""))],
                     ["quorith", "/storage.sqlite", md5(hub.read(DB_FILE))]]
    want_manifest += [[f.app, f.path, md5(hub.read(f.path))] for f in APP_FILES]
    c.equal(sorted(manifest), sorted(want_manifest), "manifest lines")
    info = json.loads(entries.get("app_file.info") or b"{}")
    for f in APP_FILES:
        if " " in f.path:
            continue  # the listing command splits such a path; it has no record
        c.equal(info.get(f.app, {}).get(f.path), ["0%o" % f.mode, f.owner, f.group],
                "ownership record of " + f.path)
    c.equal(entries.get("app.info", b"").decode(),
            "".join("%s\t%s\n" % p for p in simhub.PACKAGES), "app.info")


def round_trip(hub, golden):
    c = Checks(hub)
    initial = golden.state

    # A backup with a token goes to the cloud; the local copy is removed.
    c.run("-b", "--jwt-token", TOKEN, want=0, timeout=BACKUP_SECONDS)
    c.logged("main", "Cloud upload is done")
    c.equal(hub.archives(), [golden.name], "archives after the uploading backup")
    puts = [r for r in hub.cloud_requests() if r["method"] == "PUT"]
    if c.equal(len(puts), 1, "uploads"):
        p = puts[0]
        c.equal((p["path"], p["auth"], p["content_type"], p.get("keys"), p.get("compact"),
                 p.get("name")),
                ("/hub/backups/", True, "application/json", ["Name", "Content"], True, ""),
                "upload request")
        stored = hub.read(simhub.CLOUD_STORE + "/1.zip")
        c.equal(sorted(simhub.archive_entries(stored)), sorted(simhub.archive_entries(golden.data)),
                "entries of the uploaded archive")

    # Restore from the local archive.
    hub.change()
    FIGURES["restore from the local archive"] = c.run(
        "-r", STORAGE + "/" + golden.name, want=0, timeout=RESTORE_SECONDS, measure=True)
    c.state(initial, "hub after the local restore")
    c.modes_as_recorded(golden.data, "after the local restore")
    c.storage_private("after the local restore")
    c.services_up()
    c.working_folders_empty()
    c.site_sync(1)
    c.logged("main", "Sending sync request success!")
    recover = c.calls("zgw_recover.sh")
    # The root side hands the controller memory to the tool in a folder only root may enter.
    c.true(recover and recover[-1]["args"][0] == "-b"
           and re.fullmatch(r"/tmp/stowline-root\.\w{6}/nvm2\.zip", recover[-1]["args"][1])
           and not recover[-1]["zwave_running"], "zgw_recover.sh call: %s" % recover)
    c.logged("util", "%s nvm-recover %s" % (SUDO_ROOT_SIDE, BACKUP_DIR))
    for f in APP_FILES:
        c.logged("util", "%s put-back %s %s %s" % (SUDO_ROOT_SIDE, BACKUP_DIR, f.app, f.path))
    edits = [r for r in hub.quorith_requests() if r.get("cmd") == "edit"]
    c.true(edits and edits[-1]["frames"] == 1 and edits[-1].get("applied"),
           "core-service edit request: %s" % edits[-1:])
    broker = hub.read(simhub.BROKER_LOG, "r")
    c.true(re.search(r"New client connected from 127\.0\.0\.1:\d+ as stowline \(p2, c1, k30",
                     broker), "broker saw no clean MQTT 3.1.1 session of client stowline")
    c.true(re.search(r"Received PUBLISH from stowline \(d0, q1, r0, m\d+, '%s'" % SYNC_TOPIC,
                     broker), "broker saw no QoS 1 publish of the site sync")
    c.true("Received DISCONNECT from stowline" in broker, "client stowline did not disconnect")

    # Restore from the cloud.
    hub.change("changed again")
    c.run("-r", "--file-path", CLOUD_REF, "--jwt-token", TOKEN, want=0,
          timeout=RESTORE_SECONDS)
    c.state(initial, "hub after the cloud restore")
    c.modes_as_recorded(golden.data, "after the cloud restore")
    c.equal(len(hub.archives()), 2, "archives after the download (the backup's and the download)")
    c.storage_private("after the download")
    c.services_up()
    c.working_folders_empty()
    c.site_sync(2)
    gets = [r for r in hub.cloud_requests() if r["method"] == "GET"]
    c.true(gets and gets[-1]["path"] == "/" + CLOUD_REF and gets[-1]["auth"]
           and gets[-1]["content_type"] == "application/json", "download request: %s" % gets)
    return c.failures


# ----------------------------------------------------------------------------------------
# The Debian package, installed into a hub that has no stowline yet.

PACKAGE_CASE = "installed package: round trip, reinstall, purge"
# What the hub changes by itself or by dpkg's own bookkeeping, and the apps' data (a restore
# writes it back): left out when purge is compared with the hub before the install. /var/tmp
# is the machine's scratch space, where the large case beside this one writes gigabytes.
PURGE_IGNORED = ("/var/lib/dpkg", "/var/log", "/var/cache", "/var/lib/apt", "/var/tmp",
                 simhub.SIM, "/etc/passwd-", "/etc/group-", "/etc/shadow-", "/etc/gshadow-",
                 "/etc/subuid-", "/etc/subgid-") + tuple(f.path for f in APP_FILES)


def dpkg_install(deb):
    """How the hub installs the package. One of another architecture cannot have its dependency
    on sudo met here: the hub's sudo is the machine's own, and sudo is not Multi-Arch: foreign.
    Everything else it needs is in the multiarch folders, so dpkg installs it with that one
    dependency forced, and runs its maintainer scripts as on a hub; `forced_dependencies`
    checks that nothing else was missing."""
    arch = subprocess.run(["dpkg-deb", "-f", deb, "Architecture"], capture_output=True,
                          text=True, check=True).stdout.strip()
    if arch in ("all", simhub.host_arch()):
        return ["dpkg", "-i"], set()
    return ["dpkg", "-i", "--force-depends"], {"sudo"}


def forced_dependencies(c, r, allowed, what):
    """The dependencies dpkg reported as missing (and went on) are exactly `allowed`."""
    missing = {m.rstrip(".") for m in re.findall(r"^ \S+ depends on ([^\s;,(]+)", r.stderr, re.M)}
    c.equal(missing, allowed, "dependencies dpkg found missing at %s (%s)"
            % (what, r.stderr.strip()))


def package_lifecycle(deb):
    def attempt(results):
        with SimHub(None, HubOptions(package=True), name="package", results_dir=results) as hub:
            c = Checks(hub)
            try:
                package_steps(hub, c, deb)
            except Exception:
                c.fail(traceback.format_exc())
            return c.failures, list(hub.emulator_hangs)
    return once_more_after_emulator_hang(PACKAGE_CASE, results_dir("package"), attempt)


def package_steps(hub, c, deb):
    install, forced = dpkg_install(deb)
    tops = ("/etc", "/var", "/opt", "/usr/local")
    before = hub.tree(tops, skip=PURGE_IGNORED)
    # The hub's lower layer is the machine's live root: what changes there meanwhile (an
    # upgrade running beside the test) shows through in the hub and is not the package's.
    machine_before = simhub.tree("", tops, skip=PURGE_IGNORED)
    with open(deb, "rb") as f:
        hub.write("/tmp/stowline.deb", f.read())

    r = hub.run(install + ["/tmp/stowline.deb"])
    if not c.equal(r.status, 0, "dpkg -i status (%s)" % r.stderr.strip()):
        return
    forced_dependencies(c, r, forced, "the install")
    installed = [l for l in hub.run(["dpkg-query", "-L", "stowline"]).stdout.splitlines()
                 if l.startswith("/")]
    check_installed(hub, c)

    # The packaged configuration is valid as it stands: no apps, so the fixed listing.
    r = c.run("-l", want=0, timeout=60)
    c.equal(r.stdout, "Stowline currently supports the following apps\n- quorith\n- nvm\n"
            + CHECK_LINE + PLAIN_LINE, "listing with the packaged configuration")

    # The hub maker's own steps: the user reads larkbell's files and owns quietnote's.
    hub.run(["usermod", "-a", "-G", "larkbell", simhub.USER])
    for f in APP_FILES:
        hub.chown(f.path, f.owner, f.group)
        os.chmod(hub.path(f.path), f.mode)
    # The operator's edit, which installing the package again must keep.
    config = simhub.hub_config(hub.ports, "debug")
    hub.write(CONFIG_FILE, config)
    r = hub.run(install + ["/tmp/stowline.deb"])
    c.equal(r.status, 0, "dpkg -i over itself: status (%s)" % r.stderr.strip())
    forced_dependencies(c, r, forced, "installing again")
    c.equal(hub.read(CONFIG_FILE, "r"), config, "configuration after installing again")
    c.true(not hub.exists(CONFIG_FILE + ".dpkg-new") and not hub.exists(
        CONFIG_FILE + ".dpkg-dist"), "a second configuration beside the edited one")
    check_installed(hub, c, edited=True)

    root_side_refuses_attacks(hub, c)

    # The round trip through the installed binary, root side and sudo rule.
    initial = hub.state()
    c.run("-b", want=0, timeout=BACKUP_SECONDS)
    archives = hub.archives()
    if c.equal(len(archives), 1, "archives after the backup"):
        c.logged("main", "Backup file is stored at: %s/%s" % (STORAGE, archives[0]))
        c.equal(sorted(simhub.archive_entries(hub.read(STORAGE + "/" + archives[0]))),
                sorted({"app.info", "app_file.info", "checksum.md5", "hub.info",
                        "nvm2.zip", "quorith_storage.sqlite"}
                       | {staged_name(f) for f in APP_FILES}), "archive entries")
        hub.change()
        c.run("-r", STORAGE + "/" + archives[0], want=0, timeout=RESTORE_SECONDS)
        c.state(initial, "hub after the restore through the packaged root side")
        c.services_up()
        c.working_folders_empty()
        c.site_sync(1)
        c.not_logged("could not")
        c.not_logged("Local snapshot")
    c.true(os.path.getsize(hub.path(simhub.LOG_FILE)) > 0, "no log at " + simhub.LOG_FILE)

    r = hub.run(["dpkg", "--purge", "stowline"])
    c.equal(r.status, 0, "dpkg --purge status (%s)" % r.stderr.strip())
    after = hub.tree(tops, skip=PURGE_IGNORED)
    for path in sorted(set(before) | set(after)):
        machine_now = simhub.tree_entry(path)
        if machine_now != machine_before.get(path) and after.get(path) == machine_now:
            continue
        c.equal(after.get(path), before.get(path), "after purge, " + path)
    for path in installed:
        if not os.path.isdir(hub.path(path)):
            c.true(not hub.exists(path), "left after purge: " + path)
    c.equal(hub.run(["getent", "passwd", simhub.USER]).stdout, "", "user after purge")
    c.equal(hub.run(["getent", "group", simhub.USER]).stdout, "", "group after purge")


# What an attacker on the hub would try through the root side, as zv-stowline: each is
# refused with status 2 and one line, and nothing changes.
ROOT_SIDE_ATTACKS = (
    ["set-owner", "larkbell", "/etc/shadow", simhub.USER, simhub.USER, "0666"],
    ["set-owner", "larkbell", "/var/lib/larkbell/settings.json", "larkbell", "larkbell", "4755"],
    ["set-owner", "larkbell", "/var/lib/larkbell/settings.json", "daemon", "larkbell", "0640"],
    ["set-owner", "larkbell", "/var/lib/larkbell/settings.json", "u", "g", "0644", "-R"],
    ["put-back", "/tmp/evil", "a", "/etc/sudoers.d/pwn"],
    ["put-back", BACKUP_DIR, "larkbell", "/etc/ssh/ssh_host_ed25519_key"],
    ["put-back", BACKUP_DIR + "/..", "larkbell", "/var/lib/larkbell/settings.json"],
    ["service", "stop", "ssh"],
    ["nvm-save", "/etc"],
    ["chown", "u:g", "/", "-R"],
)
WATCHED = ("/etc/shadow", "/etc/sudoers.d", "/etc/ssh", "/", "/var/lib/larkbell/settings.json")


def watched_state(hub):
    out = {}
    for path in WATCHED:
        if not hub.exists(path):
            continue
        st = os.lstat(hub.path(path))
        out[path] = (st.st_mode, st.st_uid, st.st_gid,
                     sorted(os.listdir(hub.path(path))) if stat.S_ISDIR(st.st_mode)
                     else hashlib.sha256(hub.read(path)).hexdigest())
    return out


def root_side_refuses_attacks(hub, c):
    before = watched_state(hub)
    for argv in ROOT_SIDE_ATTACKS:
        r = hub.run(["sudo", "-n", simhub.ROOT_SIDE] + argv, user=simhub.USER)
        c.equal(r.status, 2, "root side status for %s (%s)" % (" ".join(argv), r.stdout.strip()))
        c.true(r.stdout.startswith("stowline-root: refused: ") and r.stdout.count("\n") == 1,
               "root side refusal line for %s: %r" % (" ".join(argv), r.stdout))
    # The Z-Wave tool's file: a link planted in the working folder is refused, never written.
    hub.sh("ln -s /etc/shadow %s/nvm2.zip" % BACKUP_DIR, user=simhub.USER)
    r = hub.run(["sudo", "-n", simhub.ROOT_SIDE, "nvm-save", BACKUP_DIR], user=simhub.USER)
    c.equal(r.status, 2, "nvm-save through a planted link (%s)" % r.stdout.strip())
    hub.sh("rm %s/nvm2.zip" % BACKUP_DIR, user=simhub.USER)
    c.equal(watched_state(hub), before, "hub after the refused attacks")


def check_installed(hub, c, edited=False):
    """Files, modes, owners, the user and the folders as the package leaves them."""
    def attrs(path):
        st = os.lstat(hub.path(path))
        users = {v: k for k, v in hub._ids("passwd").items()}
        groups = {v: k for k, v in hub._ids("group").items()}
        return (oct(stat.S_IMODE(st.st_mode)), users.get(st.st_uid, st.st_uid),
                groups.get(st.st_gid, st.st_gid))
    want = {
        "/usr/bin/stowline": ("0o755", "root", "root"),
        simhub.ROOT_SIDE: ("0o755", "root", "root"),
        CONFIG_FILE: ("0o644", "root", "root"),
        "/etc/sudoers.d/stowline": ("0o440", "root", "root"),
        "/usr/share/man/man1/stowline.1.gz": ("0o644", "root", "root"),
        STORAGE: ("0o700", simhub.USER, simhub.USER),
        BACKUP_DIR: ("0o700", simhub.USER, simhub.USER),
        SNAPSHOT_DIR: ("0o700", simhub.USER, simhub.USER),
        simhub.LOG_DIR: ("0o750", simhub.USER, "adm"),
        "/lib/systemd/system/stowline-backup.service": ("0o644", "root", "root"),
        "/lib/systemd/system/stowline-backup.timer": ("0o644", "root", "root"),
        "/lib/systemd/system/stowline-recover.service": ("0o644", "root", "root"),
    }
    for path, expected in want.items():
        if c.true(hub.exists(path), "not installed: " + path):
            c.equal(attrs(path), expected, "mode, owner and group of " + path)
    binary = hub.read("/usr/bin/stowline")
    c.true(binary.startswith(b"\x7fELF") and b".symtab" not in binary
           and b".debug_info" not in binary, "/usr/bin/stowline is not a stripped ELF file")
    c.true(hub.read(simhub.ROOT_SIDE).startswith(b"\x7fELF"), "the root side is not an ELF file")
    c.true(not hub.exists("/usr/share/zelvano/stowline/restore.sh"), "restore.sh installed")
    conffiles = hub.run(["dpkg-query", "-W", "-f", "${Conffiles}", "stowline"]).stdout
    c.true(CONFIG_FILE in conffiles and "/etc/sudoers.d/stowline" in conffiles,
           "conffiles: %r" % conffiles)
    if not edited:
        c.true('"apps": {}' in hub.read(CONFIG_FILE, "r"), "packaged configuration has apps")
    user = hub.run(["getent", "passwd", simhub.USER]).stdout.strip().split(":")
    if c.equal(len(user), 7, "passwd entry of " + simhub.USER):
        c.true(int(user[2]) < 1000, "not a system user: %s" % user)
        c.equal((user[5], user[6]), ("/nonexistent", "/usr/sbin/nologin"), "home and shell")
        c.true(not hub.exists("/nonexistent"), "a home folder was made")
    groups = hub.run(["id", "-nG", simhub.USER]).stdout.split()
    c.true(simhub.USER in groups and "dialout" in groups, "groups of the user: %s" % groups)
    # The daily timer is installed but left off: nothing links it into timers.target, and
    # systemd's package helper does not count it as enabled.
    c.true(not hub.exists("/etc/systemd/system/timers.target.wants/stowline-backup.timer"),
           "the timer was enabled by the install")
    r = hub.run(["deb-systemd-helper", "--quiet", "is-enabled", "stowline-backup.timer"])
    c.true(r.status != 0, "deb-systemd-helper counts the timer as enabled")
    # The recovery at boot is on from the install: it only mends what a killed run left. The
    # hub's systemctl is a stand-in that links nothing, so what counts is that the package's
    # scripts asked systemd to enable that unit, and that unit alone.
    presets = [call["args"][-1] for call in hub.calls()
               if call["prog"] == "systemctl" and "preset" in call["args"]]
    c.true("stowline-recover.service" in presets,
           "the install did not enable the recovery unit: %s" % presets)
    c.equal(sorted(set(presets)), ["stowline-recover.service"], "units the install enabled")
    units = ["/lib/systemd/system/stowline-backup.timer",
             "/lib/systemd/system/stowline-backup.service",
             "/lib/systemd/system/stowline-recover.service"]
    r = hub.run(["systemd-analyze", "verify", "--man=no"] + units)
    c.true(r.status == 0 and not (r.stdout + r.stderr).strip(),
           "systemd-analyze verify on the installed units: %s %s" % (r.stdout, r.stderr))
    r = hub.run(["visudo", "-c", "-f", "/etc/sudoers.d/stowline"])
    c.equal(r.status, 0, "visudo on the installed rules (%s)" % r.stdout.strip())
    c.equal(len([l for l in hub.read("/etc/sudoers.d/stowline", "r").splitlines()
                 if l.strip() and not l.startswith("#")]), 1, "rules in the drop-in")
    # One rule: the root side. Everything the old rules let through is refused by sudo.
    for argv, allowed in (
            ([simhub.ROOT_SIDE, "service", "stop", "dunmire"], True),
            (["/usr/bin/svc", "-d", "/etc/service/dunmire"], False),
            (["/usr/local/bin/zgw_backup.sh", "-b", BACKUP_DIR + "/nvm2.zip"], False),
            (["chown", "zv-stowline:zv-stowline", "/etc/shadow"], False),
            (["chown", "u:g", "/", "-R"], False),
            (["chmod", "4755", "/tmp/rootshell"], False),
            (["chmod", "777", "/", "-R"], False),
            (["/usr/share/zelvano/stowline/restore.sh", "/tmp/evil", "/etc/sudoers.d/", "a_pwn"],
             False),
            (["/bin/sh"], False)):
        r = hub.run(["sudo", "-n", "-l", "-U", simhub.USER] + argv)
        c.equal(r.status == 0, allowed, "sudo allows %s" % " ".join(argv))


# ----------------------------------------------------------------------------------------
# The fault matrix. Each case runs in a fresh hub; `golden` is the archive of the golden hub.

def restore_failed_cleanly(c, pre):
    """A restore that stopped before putting anything back: the hub is as it was."""
    c.state(pre, "hub after the failed restore")
    c.services_up()
    c.no_site_sync()
    c.equal(c.calls("zgw_recover.sh") + c.calls("systemctl"), [], "component restore calls")
    c.not_logged(" put-back ")


def backup_failed_cleanly(c, initial):
    c.logged("main", "Backup FAILED")
    c.not_logged("Backup file is stored at")
    c.state(initial, "hub after the failed backup")
    c.services_up()


def case_core_service_down(hub, c, golden):
    hub.peer("stop", "quorith")
    run = hub.start_stowline("-b")
    deadline = time.monotonic() + 120
    while "Starting Quorith database backup..." not in hub.log():
        if time.monotonic() > deadline or not run.alive():
            break
        time.sleep(0.2)
    c.true(run.alive(), "the backup did not wait for the core service")
    hub.peer("start", "quorith")
    r = run.wait(BACKUP_SECONDS)
    c.equal(r.status, 0, "exit status")
    log = hub.log()
    waiting = log.find("Starting Quorith database backup...")
    c.true(0 <= waiting < log.find("<quorith> Connection established"),
           "no connection after the core service came up")
    c.equal(len(hub.archives()), 1, "archives")
    c.state(golden.state, "hub after the backup")


def case_core_service_closes_1001(hub, c, golden):
    hub.set_mode("quorith", {"close_1001": "once"})
    c.run("-b", want=255, timeout=BACKUP_SECONDS)
    closes = [l for l in c.run_log().splitlines()
              if "<quorith CloseError, Reconnecting after 7 seconds :> " in l]
    c.true(len(closes) == 1 and "1001" in closes[0], "close logged: %s" % closes)
    c.logged("main", "Timeout 5 sec")
    backup_failed_cleanly(c, golden.state)
    c.equal(hub.archives(), [], "archives")


def case_core_service_refuses_edit(hub, c, golden):
    hub.set_mode("quorith", {"edit_success_false_once": True})
    path = install_archive(hub, golden.archive(), golden.name)
    change_owners_and_modes(hub)
    pre = hub.state()
    owners_and_modes_differ(c, pre, golden.state)
    c.run("-r", path, want=255, timeout=RESTORE_SECONDS)
    c.logged("quorith", "quorith could not be restored")
    c.logged("main", "Sending sync request success!")
    c.last_line("main", "Restore failed: quorith could not be put back, rolled back to the "
                "pre-restore snapshot: %s; nothing was restored" % ALL_LABELS)
    # A refused database is a failed component: everything goes back to the snapshot.
    c.state(pre, "hub after a restore whose database was refused")
    edits = [r.get("answer") for r in hub.quorith_requests() if r.get("cmd") == "edit"]
    c.equal(edits, ["success False", "success True"], "edit answers (restore, rollback)")
    c.services_up()
    c.working_folders_empty()
    c.site_sync(1)


CORE_CONNECT_LIMIT = 60  # how long the binary tries to reach the core service


def case_core_service_vanishes_during_rollback(hub, c, golden):
    # The archive's database is refused, and the core service is gone before the rollback
    # hands the snapshot's database back: the hand-back gives up at the limit, and every
    # service comes back.
    hub.set_mode("quorith", {"edit_success_false_once": True, "vanish_after_edit": True})
    path = install_archive(hub, golden.archive(), golden.name)
    change_contents(hub)
    pre = hub.state()
    c.log_start = len(hub.log())
    r = hub.stowline("-r", path, timeout=RESTORE_SECONDS)
    for stream in (r.stdout, r.stderr, hub.log()):
        c.true(TOKEN not in stream, "the bearer token was written out")
    c.equal(r.status, 255, "exit status")
    c.logged("quorith", "quorith could not be restored")
    last = (c.run_log().splitlines() or [""])[-1]
    c.true("<main> Restore failed and its rollback failed: " in last and "quorith" in last,
           "last log line: %r" % last)
    vanished = [q for q in hub.quorith_requests() if q.get("event") == "vanished"]
    c.equal(len(vanished), 1, "core service ended after the refused edit")
    # The rollback's hand-back gives up at the limit (the log has whole seconds)...
    stamp = r"^(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d) "
    began = re.search(stamp + r"<snapshot> quorith restoring local snapshot$", c.run_log(),
                      re.M)
    gave_up = re.search(stamp + r"<snapshot> quorith database not handed back: no connection to "
                        r"ws://127\.0\.0\.1:%d/ws within %d s: "
                        % (hub.ports["quorith"], CORE_CONNECT_LIMIT), c.run_log(), re.M)
    if c.true(began and gave_up, "the rollback's failed hand-back was not logged"):
        waited = (datetime.datetime.strptime(gave_up.group(1), "%Y/%m/%d %H:%M:%S")
                  - datetime.datetime.strptime(began.group(1), "%Y/%m/%d %H:%M:%S"))
        c.true(waited.total_seconds() <= CORE_CONNECT_LIMIT + 1,
               "the hand-back waited %s for the core service" % waited)
    # ...and every service stopped for the restore or the rollback is started after it.
    calls = hub.calls()
    for stop, start in ((["svc", "-d"], ["svc", "-u"]), (["systemctl", "stop"],
                                                         ["systemctl", "start"])):
        for i, x in enumerate(calls):
            if [x["prog"]] + x["args"][:1] == stop:
                c.true(any([y["prog"]] + y["args"] == start + x["args"][1:]
                           for y in calls[i + 1:]),
                       "%s stopped and never started again" % " ".join(x["args"][1:]))
    # Nothing was put back: the refused database and the rolled-back files are as before.
    c.state(pre, "hub after a rollback without its database")
    c.services_up()
    # The database that could not be handed back keeps the run's journal open and the
    # snapshot that --recover will take it from.
    folders = hub.working_folders()
    c.equal(folders[BACKUP_DIR], [], "the archive's working folder")
    c.true("quorith_storage.sqlite" in folders[SNAPSHOT_DIR],
           "the snapshot the open journal needs: %s" % folders[SNAPSHOT_DIR])
    c.true(hub.exists(STORAGE + "/stowline-journal.json"), "the run journal was closed")
    c.site_sync(1)


def case_nvm_tool_fails_at_backup(hub, c, golden):
    hub.fault("zgw_backup")
    c.run("-b", want=255, timeout=BACKUP_SECONDS)
    c.logged("backup2", "NVM2 backup2 command could not be executed")
    backup_failed_cleanly(c, golden.state)
    c.equal(c.calls("svc"), [], "services touched")
    c.equal(hub.archives(), [], "archives")


def case_nvm_tool_fails_at_restore(hub, c, golden):
    # The first recover is the archive's; the rollback's, from the snapshot, works.
    hub.fault("zgw_recover", once=True)
    path = install_archive(hub, golden.archive(), golden.name)
    change_owners_and_modes(hub)
    pre = hub.state()
    owners_and_modes_differ(c, pre, golden.state)
    c.run("-r", path, want=255, timeout=RESTORE_SECONDS)
    c.logged("restore", "NVM2 restore command could not be executed")
    c.last_line("main", "Restore failed: nvm could not be put back, rolled back to the "
                "pre-restore snapshot: %s; nothing was restored" % ALL_LABELS)
    c.state(pre, "hub after the rollback")
    c.services_up()
    c.working_folders_empty()
    c.site_sync(1)
    c.equal(len(c.calls("zgw_recover.sh")), 2, "controller memory recovers")
    c.logged("util", "%s nvm-recover %s" % (SUDO_ROOT_SIDE, SNAPSHOT_DIR))


def case_put_back_fails_for_one_file(hub, c, golden):
    # When tidewatch is stopped, its saved copy in the working folder becomes a link to a
    # root-only file: the root side refuses to put it back, and only tidewatch is rolled back.
    hub.fault("plant_link", on="-d tidewatch", path=BACKUP_DIR + "/tidewatch_state.bin",
              target="/etc/shadow")
    path = install_archive(hub, golden.archive(), golden.name)
    change_owners_and_modes(hub)
    pre = hub.state()
    owners_and_modes_differ(c, pre, golden.state)
    c.run("-r", path, want=255, timeout=RESTORE_SECONDS)
    c.last_line("main", "Restore failed: tidewatch could not be put back, rolled back to the "
                "pre-restore snapshot: tidewatch; restored: larkbell, nvm, quietnote, quorith")
    expected = dict(golden.state)
    for f in APP_FILES:
        if f.app == "tidewatch":
            expected[f.path] = pre[f.path]
    c.state(expected, "hub after one app was rolled back")
    c.services_up()
    c.working_folders_empty()
    c.site_sync(1)
    c.logged("util", "stowline-root: refused: %s/tidewatch_state.bin holds a symbolic link"
             % BACKUP_DIR)
    c.not_logged("%s put-back %s tidewatch /etc/tidewatch/tidewatch.conf"
                 % (SUDO_ROOT_SIDE, BACKUP_DIR))


def case_failed_then_good_backup(hub, c, golden):
    """A backup that fails after the controller step leaves its manifest and staged files; the
    next backup starts from an empty working folder, so its archive restores."""
    hub.set_mode("quorith", {"close_1001": "once"})
    status = check_status(hub, c, want=1, what="before any backup")
    c.equal(status.get("lastBackup", "absent"), None, "last backup before any backup")
    c.run("-b", want=255, timeout=BACKUP_SECONDS)
    c.logged("main", "Starting Quorith database backup...")
    c.logged("main", "Backup FAILED")
    c.true("nvm2.zip" in hub.listdir(BACKUP_DIR), "the failed backup left no staged files")
    last = check_status(hub, c, want=1, what="after a failed backup").get("lastBackup") or {}
    c.equal((last.get("exitStatus"), last.get("lastError"), last.get("archive")),
            (255, "<main> Backup FAILED", ""), "the failed backup's record")
    change_contents(hub, "between the backups")  # another controller image and database
    between = hub.state()
    c.run("-b", want=0, timeout=BACKUP_SECONDS)
    c.logged("main", "Emptying the working folder %s..." % BACKUP_DIR)
    archives = hub.archives()
    if not c.equal(len(archives), 1, "archives"):
        return
    entries = simhub.archive_entries(hub.read(STORAGE + "/" + archives[0]))
    labels = [line.split("\t")[0] for line in
              entries.get("checksum.md5", b"").decode().splitlines()]
    c.equal(sorted(labels), sorted(["nvm", "quorith"] + [f.app for f in APP_FILES]),
            "manifest labels of the good archive")
    change_contents(hub, "before the restore")
    last = check_status(hub, c, want=0, what="after a good backup").get("lastBackup") or {}
    c.equal((last.get("exitStatus"), last.get("archive"), last.get("archiveStored")),
            (0, archives[0], "kept"), "the good backup's record")
    c.run("-r", STORAGE + "/" + archives[0], want=0, timeout=RESTORE_SECONDS)
    c.logged("main", "Sending sync request success!")
    c.state(between, "hub after restoring the good archive")
    restored = check_status(hub, c, want=0, what="after the restore").get("lastRestore") or {}
    c.equal((restored.get("kind"), restored.get("exitStatus"), restored.get("archive")),
            ("restore", 0, STORAGE + "/" + archives[0]), "the restore's record")
    c.services_up()
    c.working_folders_empty()


SERVICE_UNIT = os.path.join(REPO, "packaging", "systemd", "stowline-backup.service")


def check_status(hub, c, want, what):
    """`stowline --status` as text and as JSON: both exit with `want`; returns the JSON."""
    r = hub.stowline("--status", timeout=60)
    c.equal(r.status, want, "exit status of --status " + what)
    r = hub.stowline("--status", "--json", timeout=60)
    c.equal(r.status, want, "exit status of --status --json " + what)
    try:
        return json.loads(r.stdout)
    except ValueError:
        c.fail("--status --json %s is not JSON: %r %r" % (what, r.stdout, r.stderr))
        return {}


def unit_service(path):
    """The [Service] keys of a unit file (the last value of a key counts)."""
    keys, section = {}, None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith("["):
                section = line
            elif section == "[Service]" and "=" in line and not line.startswith("#"):
                key, value = line.split("=", 1)
                keys[key] = value
    return keys


def start_as_unit(hub, unit):
    """Starts the unit's ExecStart the way systemd would run it: as its User= and Group= with
    their groups, systemd's environment for a system service, in /, at its Nice= and I/O
    class, in a UTS namespace of its own (ProtectHostname=) and without the capabilities that
    ProtectKernelModules= and ProtectKernelLogs= take from the bounding set, so that the sudo
    it runs feels them too. The seccomp filters of the other options cannot be reproduced
    here."""
    user, group = unit["User"], unit["Group"]
    argv = ["unshare", "--uts", "--",
            "setpriv", "--bounding-set", "-sys_module,-syslog", "--reuid=" + user,
            "--regid=" + group, "--init-groups", "--",
            "env", "-i", "-C", "/", "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin",
            "HOME=/nonexistent", "LOGNAME=" + user, "USER=" + user, "SHELL=/usr/sbin/nologin",
            "nice", "-n", unit["Nice"],
            "ionice", "-c", "2", "-n", unit["IOSchedulingPriority"]] + unit["ExecStart"].split()
    return simhub.Running(hub.command(argv, user="root"), argv, hub.emulator_hangs, hub.log)


def case_scheduled_backups(hub, c, golden):
    """Four backups with keepLocalBackups 2, the last one the service unit's command run as
    the unit runs it, while --status answers beside it: the two newest archives stay, and
    every other file of the storage root."""
    config = json.loads(hub.read(CONFIG_FILE, "r"))
    config["keepLocalBackups"] = 2
    hub.write(CONFIG_FILE, json.dumps(config, indent=2) + "\n")
    others = {"1765791000123456789.zip": b"a downloaded archive",
              "zv-backup_20261299020000.zip": b"a time that cannot be",
              "zv-backup_latest.zip": b"not ours", "notes.txt": b"the operator's"}
    for name, data in others.items():
        hub.write(STORAGE + "/" + name, data, owner=simhub.USER, group=simhub.USER, mode=0o600)
    ours = []
    for i in range(3):
        c.run("-b", want=0, timeout=BACKUP_SECONDS)
        ours = [n for n in hub.archives() if n.startswith("zv-backup_") and n not in others]
        c.equal(len(ours), min(i + 1, 2), "our archives after backup %d" % (i + 1))
    removed_first = [l for l in hub.log().splitlines() if "<retention> " in l]
    c.equal(len(removed_first), 1, "retention lines after three backups: %s" % removed_first)

    unit = unit_service(SERVICE_UNIT)
    c.equal((unit.get("Type"), unit.get("User"), unit.get("ExecStart")),
            ("oneshot", simhub.USER, "/usr/bin/stowline -b"), "the service's command")
    log_start = len(hub.log())
    service = start_as_unit(hub, unit)
    deadline = time.monotonic() + 120
    while "Starting NVM backup..." not in hub.log()[log_start:]:
        if time.monotonic() > deadline or not service.alive():
            break
        time.sleep(0.2)
    c.true(service.alive(), "the service's backup was not running when --status asked")
    # Beside a running backup: no lock, the last finished backup.
    beside = check_status(hub, c, want=0, what="beside a running backup").get("lastBackup") or {}
    c.equal(beside.get("archive"), ours[-1] if ours else None, "last backup beside the running one")
    r = service.wait(BACKUP_SECONDS)
    c.equal(r.status, 0, "exit status of the service's command (%s)" % r.stderr.strip())
    run_log = hub.log()[log_start:]

    names = hub.archives()
    mine = sorted(n for n in names if n.startswith("zv-backup_") and n not in others)
    c.equal(len(mine), 2, "our archives after four backups")
    if ours:
        c.equal(mine[0], ours[-1], "the older archive kept is the third backup's")
    for name, data in others.items():
        c.equal(hub.read(STORAGE + "/" + name) if hub.exists(STORAGE + "/" + name) else None,
                data, "the other file " + name)
    removed = [l.split("<retention> ", 1)[1] for l in run_log.splitlines() if "<retention> " in l]
    c.equal(len(removed), 1, "retention lines of the service's run")
    c.true(all(l.startswith("Removed old local archive %s/zv-backup_" % STORAGE)
               and l.endswith(" (keepLocalBackups: 2)") for l in removed),
           "retention lines: %s" % removed)

    r = hub.stowline("--status", timeout=60)
    c.equal(r.status, 0, "exit status of --status")
    c.true("Last backup: succeeded (exit status 0)" in r.stdout
           and "Timer stowline-backup.timer: unknown (systemd is not available)" in r.stdout,
           "--status text: %r" % r.stdout)
    status = check_status(hub, c, want=0, what="after the service's backup")
    last = status.get("lastBackup") or {}
    size = os.path.getsize(hub.path(STORAGE + "/" + mine[-1])) if mine else 0
    c.equal((last.get("archive"), last.get("archiveSize"), last.get("archiveStored"),
             last.get("lastError")), (mine[-1] if mine else None, size, "kept", ""),
            "the service's backup as --status reports it")
    c.equal(status.get("localArchives"),
            {"count": 2, "bytes": sum(os.path.getsize(hub.path(STORAGE + "/" + n))
                                      for n in mine)}, "local archives")
    c.equal(status.get("timer", "absent"), None, "timer without systemd")
    # Root may ask too: the status checks no user and writes nothing.
    c.equal(hub.stowline("--status", user="root", timeout=60).status, 0, "--status as root")
    c.storage_private("after the scheduled backups")


def case_two_runs_at_once(hub, c, golden):
    """A backup started while a restore runs ends at once and touches nothing; the restore
    goes on unaffected."""
    path = install_archive(hub, golden.archive(), golden.name)
    change_contents(hub)
    first = hub.start_stowline("-r", path)
    deadline = time.monotonic() + 120
    while "Taking local snapshot before restore" not in hub.log():
        if time.monotonic() > deadline or not first.alive():
            break
        time.sleep(0.2)
    c.true(first.alive(), "the restore was not running when the second run started")
    folders = hub.working_folders()
    second = c.run("-b", want=255, timeout=60)
    c.true(second.seconds < 20, "the second run took %.1f s" % second.seconds)
    lock = STORAGE + "/stowline-run.lock"
    c.logged("main", "another backup or restore is running (%s is locked); this run stopped "
             "without touching anything" % lock)
    c.not_logged("Creating backup folder...")
    c.true(hub.working_folders()[BACKUP_DIR] == folders[BACKUP_DIR],
           "the second run changed the restore's working folder")
    r = first.wait(RESTORE_SECONDS)
    c.equal(r.status, 0, "exit status of the first run")
    c.state(golden.state, "hub after the restore")
    c.services_up()
    c.working_folders_empty()
    c.site_sync(1)
    c.equal(hub.archives(), [golden.name], "archives")


def cloud_download_fails(answer, *lines):
    def case(hub, c, golden):
        hub.write(simhub.CLOUD_STORE + "/1.zip", golden.archive())
        hub.set_mode("cloud", {"download": answer})
        change_contents(hub)
        pre = hub.state()
        c.run("-r", "--file-path", CLOUD_REF, "--jwt-token", TOKEN, want=255,
              timeout=RESTORE_SECONDS)
        c.logged("downloader", "Starting download... https://127.0.0.1:%d/%s"
                 % (hub.ports["cloud"], CLOUD_REF))
        for tag, text in lines:
            c.logged(tag, text)
        restore_failed_cleanly(c, pre)
    return case


def case_cloud_upload_200(hub, c, golden):
    hub.set_mode("cloud", {"upload_status": 200})
    c.run("-b", "--jwt-token", TOKEN, want=255, timeout=BACKUP_SECONDS)
    c.true("200 OK" in c.run_log(), "upload error 200 OK not logged")
    c.not_logged("Cloud upload is done")
    c.equal(len(hub.archives()), 1, "archives left in the storage root")
    c.storage_private("after a failed upload")
    c.state(golden.state, "hub")


def descendants(pid):
    """The host pids of every process below `pid`."""
    found, todo = [], [pid]
    while todo:
        parent = todo.pop()
        with contextlib.suppress(OSError):
            for task in os.listdir("/proc/%d/task" % parent):
                with open("/proc/%d/task/%s/children" % (parent, task)) as f:
                    kids = [int(k) for k in f.read().split()]
                found += kids
                todo += kids
    return found


def held_uploads(hub, run):
    """Waits until the cloud holds an upload open (or the run ends) and returns the held ones."""
    deadline = time.monotonic() + BACKUP_SECONDS
    held = []
    while not held and run.alive() and time.monotonic() < deadline:
        held = [r for r in hub.cloud_requests() if r.get("held")]
        if not held:
            time.sleep(0.2)
    return held


def case_token_hidden_from_process_list(hub, c, golden):
    release = simhub.SIM + "/cloud/release-upload"
    hub.set_mode("cloud", {"hold_upload": release})
    run = hub.start_stowline("-b", "--jwt-token", TOKEN)
    try:
        # The upload reaches the cloud, which holds it open: the run is at its last step.
        held = held_uploads(hub, run)
        if not c.true(held, "the upload never reached the cloud"):
            return
        c.true(held[0]["auth"], "the held upload did not carry the bearer token")
        stowline = []
        for pid in descendants(run.proc.pid):
            cmdline = b""
            with contextlib.suppress(OSError), open("/proc/%d/cmdline" % pid, "rb") as f:
                cmdline = f.read()
            if simhub.guest_argv(cmdline)[:1] == [b"/usr/bin/stowline"]:
                stowline.append((pid, cmdline))
        if not c.equal(len(stowline), 1, "stowline processes running"):
            return
        pid, cmdline = stowline[0]
        # Through qemu-user the process list shows qemu's copy of the arguments, which the
        # program cannot reach: what it writes over its own copy is checked natively only.
        if not EMULATED:
            c.true(TOKEN.encode() not in cmdline, "the token is in the process list")
            shown = cmdline.replace(TOKEN.encode(), b"<the token>").split(b"\0")
            c.equal(shown, [b"/usr/bin/stowline", b"-b", b"--jwt-token", b"x" * len(TOKEN),
                            b""], "the process's arguments")
        with open("/proc/%d/environ" % pid, "rb") as f:
            c.true(TOKEN.encode() not in f.read(), "the token is in the process's environment")
    finally:
        hub.write(release, "")
    r = run.wait(BACKUP_SECONDS)
    c.equal(r.status, 0, "exit status")
    for stream in (r.stdout, r.stderr, hub.log()):
        c.true(TOKEN not in stream, "the bearer token was written out")
    c.logged("main", "Cloud upload is done")
    stored = [p for p in hub.cloud_requests() if p["method"] == "PUT" and p.get("stored")]
    c.true(len(stored) == 1 and stored[0]["auth"], "uploads stored: %s" % stored)
    # Every command the run started got its arguments without the token.
    c.equal([x for x in hub.calls() if TOKEN in json.dumps(x)], [], "commands holding the token")


def token_in_run_cmdline(run):
    """Pids of the run's processes (stowline, sudo, the root side, the tools) whose arguments
    hold the token. Only the run's own: another case running beside this one may show the same
    token on a command line on purpose."""
    found = []
    for pid in [run.proc.pid, *descendants(run.proc.pid)]:
        with contextlib.suppress(OSError), open("/proc/%d/cmdline" % pid, "rb") as f:
            if TOKEN.encode() in f.read():
                found.append(pid)
    return found


def case_token_file(hub, c, golden):
    token_file = simhub.SIM + "/token"
    hub.write(token_file, TOKEN + "\n", owner=simhub.USER, group=simhub.USER, mode=0o600)
    release = simhub.SIM + "/cloud/release-upload"
    hub.set_mode("cloud", {"hold_upload": release})
    run = hub.start_stowline("-b", "--jwt-token-file", token_file)
    try:
        held = held_uploads(hub, run)
        if c.true(held, "the upload never reached the cloud"):
            c.true(held[0]["auth"], "the held upload did not carry the token from the file")
            c.equal(token_in_run_cmdline(run), [], "processes with the token in their arguments")
    finally:
        hub.write(release, "")
    r = run.wait(BACKUP_SECONDS)
    c.equal(r.status, 0, "exit status of the backup with --jwt-token-file")
    c.logged("main", "Cloud upload is done")
    hub.set_mode("cloud", {})
    hub.change()
    c.run("-r", "--file-path", CLOUD_REF, "--jwt-token-file", token_file, want=0,
          timeout=RESTORE_SECONDS)
    gets = [q for q in hub.cloud_requests() if q["method"] == "GET"]
    c.true(gets and gets[-1]["auth"], "download with the token from the file: %s" % gets)
    c.equal([x for x in hub.calls() if TOKEN in json.dumps(x)], [], "commands holding the token")
    # A file others may read ends the run before anything runs, naming the file only.
    os.chmod(hub.path(token_file), 0o644)
    calls = len(hub.calls())
    r = c.run("-b", "--jwt-token-file", token_file, want=255, timeout=60)
    c.logged("main", "secret file %s may be read by group or others (mode 0644); allow its owner "
             "only (chmod 600)" % token_file)
    c.equal(hub.calls()[calls:], [], "commands run after the refused token file")


def case_app_name_with_underscore_and_link_attack(hub, c, golden):
    """An app named zw_bridge round-trips into its own file; then larkbell's user replaces
    a configured file with a link, and the restore changes nothing outside the configured
    files."""
    bridge = "/var/lib/zw_bridge/bridge.conf"
    hub.sh("mkdir -p /var/lib/zw_bridge && printf 'bridge settings\\n' > %s && "
           "chown zv-stowline %s && chmod 0640 %s" % (bridge, bridge, bridge))
    config = json.loads(hub.read(CONFIG_FILE, "r"))
    config["apps"]["zw_bridge"] = {"files": [bridge]}
    hub.write(CONFIG_FILE, json.dumps(config, indent=2) + "\n")
    c.run("-b", want=0, timeout=BACKUP_SECONDS)
    archives = hub.archives()
    if not c.equal(len(archives), 1, "archives after the backup"):
        return
    c.true("zw_bridge_bridge.conf" in simhub.archive_entries(hub.read(STORAGE + "/" + archives[0])),
           "the archive entry keeps its <app>_<base> name")
    hub.write(bridge, "changed\n")
    c.run("-r", STORAGE + "/" + archives[0], want=0, timeout=RESTORE_SECONDS)
    c.equal(hub.read(bridge), b"bridge settings\n", "zw_bridge's file after the restore")
    c.true(not hub.exists("/var/lib/zw_bridge/bridge_bridge.conf")
           and not hub.exists("/var/lib/bridge_bridge.conf"), "a file split at the first _")

    # The app's own user plants a link where a configured file was. The link's target is one
    # the tool's user can read, so the snapshot passes and the root side meets the link.
    victim = "/etc/simhub-victim.conf"
    hub.write(victim, "root's own file\n", owner="root", group="root", mode=0o644)
    settings = "/var/lib/larkbell/settings.json"
    hub.sh("rm %s && ln -s %s %s" % (settings, victim, settings), user="larkbell")
    shadow = (os.lstat(hub.path("/etc/shadow")), hub.read("/etc/shadow"))
    r = c.run("-r", STORAGE + "/" + archives[0], want=255, timeout=RESTORE_SECONDS)
    c.logged("util", "stowline-root: refused: %s is a symbolic link" % settings)
    c.equal(hub.read(victim), b"root's own file\n", "the link's target after the restore")
    st = os.lstat(hub.path(victim))
    c.equal((stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid), (0o644, 0, 0),
            "mode and owner of the link's target")
    now = os.lstat(hub.path("/etc/shadow"))
    c.equal((now.st_mode, now.st_uid, now.st_gid, hub.read("/etc/shadow")),
            (shadow[0].st_mode, shadow[0].st_uid, shadow[0].st_gid, shadow[1]), "/etc/shadow")
    c.true(os.path.islink(hub.path(settings)), "the link was replaced or removed")
    c.services_up()


def case_fifo_app_file(hub, c, golden):
    """A configured app file that is a FIFO with no writer: the backup and the pre-restore
    snapshot each leave it out with one line and never wait on it, and the round trip of the
    other files passes."""
    fifo = "/var/lib/quietnote/events.fifo"
    hub.sh("mkfifo -m 0600 %s && chown %s:%s %s" % (fifo, simhub.USER, simhub.USER, fifo))
    config = json.loads(hub.read(CONFIG_FILE, "r"))
    config["apps"]["quietnote"]["files"].append(fifo)
    hub.write(CONFIG_FILE, json.dumps(config, indent=2) + "\n")
    c.run("-b", want=0, timeout=BACKUP_SECONDS)
    c.logged("services", "read %s: not a regular file" % fifo)
    archives = hub.archives()
    if not c.equal(len(archives), 1, "archives after the backup"):
        return
    entries = simhub.archive_entries(hub.read(STORAGE + "/" + archives[0]))
    c.true("quietnote_events.fifo" not in entries, "the FIFO has an entry")
    c.true(fifo not in entries.get("checksum.md5", b"").decode(), "the FIFO has a manifest line")
    change_contents(hub)
    c.run("-r", STORAGE + "/" + archives[0], want=0, timeout=RESTORE_SECONDS)
    c.logged("snapshot", "read %s: not a regular file" % fifo)
    c.equal(c.run_log().count(fifo + ": not a regular file"), 1,
            "lines naming the FIFO in the restore")
    c.state(golden.state, "hub after the restore")
    c.true(stat.S_ISFIFO(os.lstat(hub.path(fifo)).st_mode), "the FIFO is still a FIFO")
    c.services_up()
    c.working_folders_empty()


def case_cloud_root_not_https(hub, c, golden):
    """A hub file whose cloud root is plain http: every run that would send the token ends at
    once with one line naming the URL, before any command runs or anything is sent."""
    url = "http://127.0.0.1:%d" % hub.ports["cloud"]
    hub.write(simhub.HUB_FILE, json.dumps({"cloud_api_root_url": url}) + "\n")
    hub.write(simhub.CLOUD_STORE + "/1.zip", golden.archive())
    pre = hub.state()
    requests = len(hub.cloud_requests())
    line = ('hub file %s: "cloud_api_root_url" is "%s", not an https:// URL; the cloud is '
            'reached over TLS only' % (simhub.HUB_FILE, url))
    for args in (("-b", "--jwt-token", TOKEN),
                 ("-r", "--file-path", CLOUD_REF, "--jwt-token", TOKEN),
                 ("--check", "--file-path", CLOUD_REF, "--jwt-token", TOKEN)):
        calls = len(hub.calls())
        c.run(*args, want=255, timeout=60)
        c.last_line("main", line)
        c.equal(hub.calls()[calls:], [], "commands run by %s" % args[0])
        c.true(TOKEN not in c.run_log(), "the token in the log of %s" % args[0])
    c.equal(len(hub.cloud_requests()), requests, "cloud requests")
    c.equal(hub.archives(), [], "archives")
    c.state(pre, "hub")
    c.services_up()


def case_crafted_ownership_record(hub, c, golden):
    """An archive whose ownership record hands a configured file to another user with write
    bits for everyone, and a script a set-id mode: the contents come back, the owners and modes
    stay the hub's own, each refusal has its line, nothing else on the hub changes."""
    settings = "/var/lib/larkbell/settings.json"
    hook = "/usr/local/lib/quietnote/hook.sh"
    info = json.loads(simhub.archive_entries(golden.archive())["app_file.info"])
    info["larkbell"][settings] = ["0666", "daemon", "shadow"]
    info["quietnote"][hook] = ["4777", "root", "root"]
    crafted = json.dumps(info, separators=(",", ":"), sort_keys=True).encode()
    path = install_archive(hub, simhub.rebuild_archive(
        golden.archive(), replace={"app_file.info": crafted}), golden.name)
    change_contents(hub)
    shadow = (os.lstat(hub.path("/etc/shadow")), hub.read("/etc/shadow"))
    c.run("-r", path, want=None, timeout=RESTORE_SECONDS)
    c.logged("util", "stowline-root: refused: user daemon is neither the owner of %s nor of its "
             "folder, nor allowed for it" % settings)
    # Its own line of the root side's answer, which the tool logs whole under the first one.
    refused_mode = ("\nstowline-root: refused: mode 0666 would let group or others write %s "
                    "(now 0640)\n" % settings)
    c.true(refused_mode in c.run_log(), "log line missing: %r" % refused_mode)
    c.logged("restore", "refused mode 4777 for %s: set-user-id, set-group-id and sticky bits "
             "are never restored" % hook)
    c.state(golden.state, "hub after the restore")
    now = os.lstat(hub.path("/etc/shadow"))
    c.equal((now.st_mode, now.st_uid, now.st_gid, hub.read("/etc/shadow")),
            (shadow[0].st_mode, shadow[0].st_uid, shadow[0].st_gid, shadow[1]), "/etc/shadow")
    c.services_up()


def case_broker_down(hub, c, golden):
    hub.peer("stop", "broker")
    path = install_archive(hub, golden.archive(), golden.name)
    change_contents(hub)
    r = c.run("-r", path, want=255, timeout=RESTORE_SECONDS + 360)
    c.equal(r.stderr.count("<MqttAd> Connection failed , retrying after"), 9,
            "connection attempts logged")
    c.state(golden.state, "hub after the restore")
    c.services_up()
    c.working_folders_empty()


def case_storage_fills_up(hub, c, golden):
    c.run("-b", want=255, timeout=BACKUP_SECONDS)
    backup_failed_cleanly(c, golden.state)


BIG_APP_FILE = "/var/lib/bulkstore/readings.log"
BIG_RANDOM = 5 * 1024 * 1024 // 2      # incompressible head: the archive's size is mostly this
BIG_TEXT = 62 * 1024 * 1024            # compressible rest: a thousandth of it in the archive
ROOM_RESERVE = 8 * 1024 * 1024


def case_backup_needs_room_for_its_archive_only(hub, c, golden):
    """A 64.5 MiB app file on a storage root with room for its archive and a fifth more beside
    the reserve: packed where it lives, it backs up, and its entry and line agree."""
    text = (b"level=info svc=bulkstore state=steady\n" * (BIG_TEXT // 38 + 1))[:BIG_TEXT]
    data = random.Random("bulkstore").randbytes(BIG_RANDOM) + text
    hub.sh("mkdir -p /var/lib/bulkstore")
    hub.write(BIG_APP_FILE, data, owner=simhub.USER, group=simhub.USER, mode=0o600)
    config = json.loads(hub.read(CONFIG_FILE, "r"))
    config["apps"]["bulkstore"] = {"files": [BIG_APP_FILE]}
    hub.write(CONFIG_FILE, json.dumps(config, indent=2) + "\n")
    st = os.statvfs(hub.path(STORAGE))
    free_before = st.f_bavail * st.f_frsize
    c.run("-b", want=0, timeout=BACKUP_SECONDS)
    archives = hub.archives()
    if not c.equal(len(archives), 1, "archives after the backup"):
        return
    raw = hub.read(STORAGE + "/" + archives[0])
    c.true(free_before <= len(raw) * 1.2 + ROOM_RESERVE,
           "the storage root had no more than the archive's size times 1.2 and the reserve "
           "free (%d free, archive %d)" % (free_before, len(raw)))
    c.true(free_before < len(data), "the storage root could not hold a copy of the app file")
    entries = simhub.archive_entries(raw)
    c.equal(hashlib.md5(entries.get("bulkstore_readings.log", b"")).hexdigest(),
            hashlib.md5(data).hexdigest(), "the app file's entry")
    lines = [l.split("\t") for l in entries.get("checksum.md5", b"").decode().splitlines()]
    c.true(["bulkstore", BIG_APP_FILE, hashlib.md5(data).hexdigest()] in lines,
           "the app file's manifest line")
    c.equal(sorted(hub.listdir(BACKUP_DIR)), [], "the working folder after the backup")


def space_line(c, folder):
    """The one line of a refusal for space: the folder, the bytes needed and free."""
    lines = [l for l in c.run_log().splitlines()
             if "<main> not enough free space in %s: the run needs " % folder in l]
    c.true(lines and re.search(r"needs \d+ bytes \(.*MiB, of them 8\.0 MiB kept free for the "
                               r"hub\), \d+ bytes \(.*MiB\) are free$", lines[0]),
           "space refusal line: %s" % lines)


def case_backup_refused_for_space(hub, c, golden):
    before = {d: hub.listdir(d) for d in (STORAGE, BACKUP_DIR, SNAPSHOT_DIR)}
    c.run("-b", want=255, timeout=BACKUP_SECONDS)
    space_line(c, BACKUP_DIR)
    c.logged("main", "Backup FAILED")
    c.not_logged("Creating backup folder...")
    # The run lock is taken before any step; beside it, a refused run leaves only the record
    # of its failure for --status.
    before[STORAGE] = sorted(set(before[STORAGE]) | {"stowline-run.lock", "stowline-state.json"})
    c.equal({d: sorted(hub.listdir(d)) for d in before}, before, "storage root after the refusal")
    c.equal(hub.calls(), [], "commands run")
    c.equal(hub.quorith_requests(), [], "core-service requests")
    c.state(golden.state, "hub")
    c.services_up()


def case_restore_refused_for_space(hub, c, golden):
    path = install_archive(hub, golden.archive(), golden.name)
    change_contents(hub)
    pre = hub.state()
    c.run("-r", path, want=255, timeout=RESTORE_SECONDS)
    space_line(c, BACKUP_DIR)
    restore_failed_cleanly(c, pre)
    c.working_folders_empty()
    c.equal(hub.calls(), [], "commands run (no snapshot, no service stopped)")
    c.equal(hub.archives(), [golden.name], "archives")


def case_check(hub, c, golden):
    """A check of a good archive, local and from the cloud, of a tampered one and of one that
    another hub's configuration made: it reports, and changes nothing."""
    path = install_archive(hub, golden.archive(), golden.name)
    hub.write(simhub.CLOUD_STORE + "/1.zip", golden.archive())
    initial = hub.state()
    r = c.run("--check", path, want=0, timeout=120)
    c.true(r.stdout.endswith(WOULD_RESTORE), "good archive: %r" % r.stdout)
    wanted = ["checksum manifest: %d files, all verified" % (len(APP_FILES) + 2),
              "controller memory: nvm2.zip, ", "core database: %d bytes" % len(hub.read(DB_FILE))]
    wanted += ["app %s: accepted by this hub's configuration" % app for app in simhub.APPS_CONFIG]
    wanted += ["  %s: %d bytes, owner %s, group %s, mode 0%o" % (f.path, f.size, f.owner, f.group,
                                                                f.mode)
               for f in APP_FILES if " " not in f.path]
    for line in wanted:
        c.true(line in r.stdout, "report line missing: %r in %r" % (line, r.stdout))
    r = c.run("--check", "--file-path", CLOUD_REF, "--jwt-token", TOKEN, want=0, timeout=120)
    c.true(r.stdout.endswith(WOULD_RESTORE), "cloud archive: %r" % r.stdout)

    tampered = install_archive(hub, simhub.rebuild_archive(
        golden.archive(), replace={"tidewatch_state.bin": b"tampered"}), "tampered.zip")
    r = c.run("--check", tampered, want=255, timeout=120)
    c.true(r.stdout.endswith(WOULD_NOT + "the checksum manifest does not verify (the log names "
                             "the file)\n"), "tampered archive: %r" % r.stdout)

    escaping = install_archive(hub, simhub.rebuild_archive(
        golden.archive(), prepend={"../../escaped-entry": b"escaped\n"}), "escaping.zip")
    r = c.run("--check", escaping, want=255, timeout=120)
    c.true(WOULD_NOT + "the archive cannot be unpacked: " in r.stdout, "escaping: %r" % r.stdout)
    c.true(not hub.exists("/var/lib/zelvano/escaped-entry"), "an archive entry escaped")

    # Another hub's configuration: no quietnote app here.
    config = json.loads(hub.read(CONFIG_FILE, "r"))
    del config["apps"]["quietnote"]
    hub.write(CONFIG_FILE, json.dumps(config))
    r = c.run("--check", path, want=255, timeout=120)
    c.true(r.stdout.endswith(WOULD_NOT + "app quietnote: not configured on this hub\n"),
           "other configuration: %r" % r.stdout)

    c.equal(hub.calls(), [], "commands run by the checks")
    c.equal(hub.quorith_requests(), [], "core-service requests")
    c.state(initial, "hub after the checks")
    c.services_up()
    c.equal(hub.working_folders(), {BACKUP_DIR: [], SNAPSHOT_DIR: []}, "working folders")
    c.equal(sorted(n for n in hub.listdir(STORAGE) if n not in ("backup", "snapshot")),
            sorted([golden.name, "tampered.zip", "escaping.zip"]), "storage root after the checks")
    c.no_site_sync()


def tampered_restore(rebuild, *lines, escaped=None):
    def case(hub, c, golden):
        path = install_archive(hub, rebuild(golden.archive()), golden.name)
        change_contents(hub)
        pre = hub.state()
        c.run("-r", path, want=255, timeout=RESTORE_SECONDS)
        for tag, text in lines:
            c.logged(tag, text)
        restore_failed_cleanly(c, pre)
        c.working_folders_empty()
        if escaped:
            c.true(not hub.exists(escaped), "an archive entry escaped to " + escaped)
            c.true(escaped in c.run_log(), "the escaping entry was not logged")
    return case


def declare_size(data, name, size):
    """The archive with entry `name`'s local and central headers declaring `size`
    uncompressed bytes: a lie that its data and CRC do not share."""
    out = bytearray(data)
    found = 0
    for sig, len_at, name_at, size_at in ((b"PK\3\4", 26, 30, 22), (b"PK\1\2", 28, 46, 24)):
        at = out.find(sig)
        while at >= 0:
            length = int.from_bytes(out[at + len_at:at + len_at + 2], "little")
            if out[at + name_at:at + name_at + length] == name.encode():
                out[at + size_at:at + size_at + 4] = size.to_bytes(4, "little")
                found += 1
            at = out.find(sig, at + 1)
    assert found == 2, "entry %s not found" % name
    return bytes(out)


BOMB_SIZE = 64 * 1024 * 1024  # far more than the storage root's tmpfs


def case_lying_archive(hub, c, golden):
    """An entry that declares 10 bytes and inflates to 64 MiB passes the space rule; the
    unpack stops at its eleventh byte, before any service, and the storage keeps its reserve."""
    lying = declare_size(simhub.rebuild_archive(golden.archive(),
                                                prepend={"zz-bomb.bin": b"\0" * BOMB_SIZE}),
                         "zz-bomb.bin", 10)
    path = install_archive(hub, lying, golden.name)
    change_contents(hub)
    pre = hub.state()
    c.run("-r", path, want=255, timeout=RESTORE_SECONDS)
    c.logged("util", "unzip unsuccessful!")
    c.logged("util", 'archive entry "zz-bomb.bin" holds more than the 10 bytes its directory '
             "declares")
    c.not_logged("No space left on device")
    restore_failed_cleanly(c, pre)
    c.working_folders_empty()
    c.equal(hub.calls(), [], "commands run (no snapshot, no service stopped)")
    st = os.statvfs(hub.path(STORAGE))
    c.true(st.f_bavail * st.f_frsize >= 8 * 1024 * 1024,
           "free space of the storage root under the reserve after the run")
    c.equal(hub.archives(), [golden.name], "archives")


DEEP_NAME = "a/" * 32767 + "f"  # 65,535 bytes: the longest name a zip entry can have


def case_archive_in_snapshot_folder(hub, c, golden):
    """An archive kept in the snapshot folder is refused before that folder is emptied."""
    path = SNAPSHOT_DIR + "/keep.zip"
    hub.write(path, golden.archive(), owner=simhub.USER, group=simhub.USER, mode=0o600)
    change_contents(hub)
    pre = hub.state()
    c.run("-r", path, want=255, timeout=RESTORE_SECONDS)
    c.last_line("main", "archive %s lies inside the working folder %s; move it elsewhere to "
                "restore it" % (path, SNAPSHOT_DIR))
    c.equal(hub.read(path), golden.archive(), "the archive in the snapshot folder")
    c.not_logged("No such file")
    restore_failed_cleanly(c, pre)
    c.equal(hub.calls(), [], "commands run")


def set_config(hub, **keys):
    config = json.loads(hub.read(CONFIG_FILE, "r"))
    config.update(keys)
    hub.write(CONFIG_FILE, json.dumps(config))


COMMAND_LIMIT = 10  # seconds: well above what a stand-in takes on a busy machine


def root_side_limit_named(c, tool, verb):
    """The root side's own limit fires first: its line names the hung tool and the limit, and
    the tool's longer limit for the root side's call never runs out."""
    pattern = (r"<util> stowline-root: %s -b /tmp/stowline-root\.[A-Za-z0-9]{6}/nvm2\.zip did "
               r"not end within %d s\n" % (re.escape(tool), COMMAND_LIMIT))
    c.true(re.search(pattern, c.run_log()) is not None, "log line missing: %r" % pattern)
    c.not_logged('command "%s %s %s" did not end within' % (SUDO_ROOT_SIDE, verb, BACKUP_DIR))


def case_hung_tool(hub, c, golden):
    """The Z-Wave backup tool never ends: it is ended with its process group at the limit,
    and the backup fails as for a failing tool, the services started again."""
    set_config(hub, commandTimeoutSeconds=COMMAND_LIMIT)
    hub.fault("zgw_backup_hang")
    c.run("-b", want=255, timeout=BACKUP_SECONDS)
    root_side_limit_named(c, "/usr/local/bin/zgw_backup.sh", "nvm-save")
    c.logged("backup2", "NVM2 backup2 command could not be executed")
    backup_failed_cleanly(c, golden.state)
    c.equal(hub.archives(), [], "archives")
    left = hub.run(["pgrep", "-f", "[z]gw_backup[.]sh"])
    c.equal(left.stdout, "", "Z-Wave backup tool processes left running")


def case_hung_tool_at_restore(hub, c, golden):
    """The controller's recover tool never ends while the Z-Wave pair is stopped: it is ended
    at the limit, the restore rolls back as for a failing tool, every service runs again."""
    set_config(hub, commandTimeoutSeconds=COMMAND_LIMIT)
    # The recover tool first runs for the archive's memory; the rollback's run must work.
    hub.fault("zgw_recover_hang", once=True)
    path = install_archive(hub, golden.archive(), golden.name)
    change_contents(hub)
    pre = hub.state()
    c.run("-r", path, want=255, timeout=RESTORE_SECONDS)
    root_side_limit_named(c, "/usr/local/bin/zgw_recover.sh", "nvm-recover")
    c.logged("restore", "NVM2 restore command could not be executed")
    c.last_line("main", "Restore failed: nvm could not be put back, rolled back to the "
                "pre-restore snapshot: %s; nothing was restored" % ALL_LABELS)
    c.state(pre, "hub after the rollback")
    c.services_up()
    c.working_folders_empty()
    c.site_sync(1)
    left = hub.run(["pgrep", "-f", "[z]gw_recover[.]sh"])
    c.equal(left.stdout, "", "Z-Wave recover tool processes left running")


def case_trickling_download(hub, c, golden):
    """A cloud that sends 50 bytes a second is given up after the stall limit, before any
    service is stopped, and leaves no partial download."""
    hub.write(simhub.CLOUD_STORE + "/1.zip", golden.archive())
    hub.set_mode("cloud", {"download": "trickle"})
    change_contents(hub)
    pre = hub.state()
    c.run("-r", "--file-path", CLOUD_REF, "--jwt-token", TOKEN, want=255,
          timeout=RESTORE_SECONDS)
    stalled = "<downloader> GET https://127.0.0.1:%d/%s: stalled transfer: less than 1024 byte/s " \
              "on average over 60 s (" % (hub.ports["cloud"], CLOUD_REF)
    c.true(stalled in c.run_log(), "stall line missing: %r" % stalled)
    restore_failed_cleanly(c, pre)
    c.equal([n for n in hub.listdir(STORAGE) if n.startswith(".download-")], [],
            "partial downloads left")
    c.equal(hub.archives(), [], "archives")


# ----------------------------------------------------------------------------------------
# Encrypted archives. The key is made in the hub by `stowline --new-key`; 7z, run by the
# test outside the hub, takes it on its own command line, which the product never does.

KEY_FILE = STORAGE + "/archive.key"
NOT_OPENED = "the archive is encrypted and this hub's key does not open it"


def set_key_file(hub, path):
    config = json.loads(hub.read(CONFIG_FILE, "r"))
    if path is None:
        config.pop("encryptionKeyFile", None)
    else:
        config["encryptionKeyFile"] = path
    hub.write(CONFIG_FILE, json.dumps(config))


def new_key(hub, c, path):
    r = c.run("--new-key", path, want=0, timeout=60)
    c.true(path in r.stdout and "off the hub" in r.stdout, "--new-key output: %r" % r.stdout)
    st = os.lstat(hub.path(path))
    c.equal((st.st_mode & 0o777, st.st_uid), (0o600, hub._ids("passwd")[simhub.USER]),
            "mode and owner of the new key file")
    key = hub.read(path, "r").rstrip("\n")
    c.true(len(key) == 44 and key not in r.stdout + r.stderr, "the new key was shown or is odd")
    set_key_file(hub, path)
    return key


def run_watching(hub, c, secret, *args, want, timeout):
    """Runs stowline and reads every process's command line on the machine until the run ends:
    the secret must be in none of them, nor in the run's output or the log."""
    c.log_start = len(hub.log())
    run = hub.start_stowline(*args)
    seen = set()
    deadline = time.monotonic() + timeout
    while run.alive() and time.monotonic() < deadline:
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            with contextlib.suppress(OSError), open("/proc/%s/cmdline" % pid, "rb") as f:
                cmdline = f.read()
                seen.add(simhub.guest_argv(cmdline)[0])
                c.true(secret.encode() not in cmdline, "the key is in the command line of "
                       + cmdline.replace(secret.encode(), b"<the key>").decode(errors="replace"))
        with contextlib.suppress(subprocess.TimeoutExpired):
            run.proc.wait(timeout=0.05)
    r = run.wait(max(1.0, deadline - time.monotonic()))
    c.equal(r.status, want, "exit status of stowline %s" % " ".join(args))
    c.true(b"/usr/bin/stowline" in seen, "the run's own command line was never seen")
    for stream in (r.stdout, r.stderr, hub.log()):
        c.true(secret not in stream, "the key was written out")
        c.true(TOKEN not in stream, "the bearer token was written out")
    return r


def seven_zip(*args):
    return subprocess.run(["7z", *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, timeout=300)


def check_encrypted_archive(hub, c, data, key):
    """Every entry is WinZip AES-256 and none of the hub's data or the key stands in the
    archive's bytes; 7z with the key gives back what the hub holds, and the manifest verifies."""
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        infos = z.infolist()
    c.true(infos and all(i.compress_type == 99 and i.flag_bits & 1 for i in infos),
           "entries not all WinZip AES: %s" % [(i.filename, i.compress_type) for i in infos])
    c.true(key.encode() not in data, "the key stands in the archive")
    for f in APP_FILES:
        c.true(hub.read(f.path)[:64] not in data, "plain content of %s in the archive" % f.path)
    c.true(hub.read(DB_FILE)[:64] not in data, "plain core database in the archive")
    with tempfile.TemporaryDirectory() as tmp:
        archive = os.path.join(tmp, "a.zip")
        with open(archive, "wb") as f:
            f.write(data)
        listing = seven_zip("l", "-slt", "-p" + key, archive).stdout
        methods = re.findall(r"^Method = (.*)$", listing, re.M)
        c.equal(methods, ["AES-256 Deflate"] * len(infos), "7z's methods")
        out = os.path.join(tmp, "out")
        r = seven_zip("x", "-y", "-p" + key, "-o" + out, archive)
        if not c.equal(r.returncode, 0, "7z x status (%s)" % r.stdout[-300:]):
            return
        entries = {}
        for n in os.listdir(out):
            with open(os.path.join(out, n), "rb") as f:
                entries[n] = f.read()
        r = seven_zip("t", "-pnot-the-key-of-this-hub-0123456789abcdef", archive)
        c.true(r.returncode != 0, "7z opened the archive with another key")
    c.equal(sorted(entries), sorted(i.filename for i in infos), "entries extracted by 7z")
    c.equal(entries.get("quorith_storage.sqlite"), hub.read(DB_FILE), "core database from 7z")
    for f in APP_FILES:
        c.equal(entries.get(staged_name(f)), hub.read(f.path), "copy of %s from 7z" % f.path)
    for line in entries.get("checksum.md5", b"").decode().splitlines():
        label, path, digest = line.split("\t")
        staged = "nvm2.zip" if label == "nvm" else "quorith_storage.sqlite" \
            if label == "quorith" else "%s_%s" % (label, os.path.basename(path))
        c.equal(md5(entries.get(staged, b"")), digest, "manifest line of " + path)


def flip_byte(data, entry, at):
    """The archive with one byte of an entry's stored (encrypted) data flipped."""
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        info = z.getinfo(entry)
    n, e = int.from_bytes(data[info.header_offset + 26:info.header_offset + 28], "little"), \
        int.from_bytes(data[info.header_offset + 28:info.header_offset + 30], "little")
    pos = info.header_offset + 30 + n + e + at
    return data[:pos] + bytes([data[pos] ^ 0x01]) + data[pos + 1:]


def case_encrypted_round_trip(hub, c, golden):
    """One key made by --new-key: the listing says so, a backup uploads an AES archive that 7z
    opens with the key, it restores from the cloud and locally, and every refusal ends before
    anything is stopped. The key is in no command line, output, log or archive byte."""
    initial = hub.state()
    key = new_key(hub, c, KEY_FILE)
    r = c.run("-l", want=0, timeout=60)
    c.true(r.stdout.endswith(CHECK_LINE + "Backups are encrypted (WinZip AES-256) with the key "
                             "in %s\n" % KEY_FILE), "listing: %r" % r.stdout)

    run_watching(hub, c, key, "-b", "--jwt-token", TOKEN, want=0, timeout=BACKUP_SECONDS)
    data = hub.read(simhub.CLOUD_STORE + "/1.zip")
    check_encrypted_archive(hub, c, data, key)
    c.equal([x for x in hub.calls() if key in json.dumps(x)], [], "commands holding the key")

    r = c.run("--check", "--file-path", CLOUD_REF, "--jwt-token", TOKEN, want=0, timeout=120)
    c.true("encryption: WinZip AES-256; this hub's key opens it and every entry passes its "
           "authentication check\n" in r.stdout and r.stdout.endswith(WOULD_RESTORE),
           "check of the encrypted archive: %r" % r.stdout)

    hub.change("before the cloud restore")
    run_watching(hub, c, key, "-r", "--file-path", CLOUD_REF, "--jwt-token", TOKEN, want=0,
                 timeout=RESTORE_SECONDS)
    c.state(initial, "hub after the encrypted cloud restore")
    c.working_folders_empty()

    # The refusals: before any snapshot or stop, the hub as it was.
    change_contents(hub, "before the refusals")
    pre = hub.state()
    calls_before = len(hub.calls())
    good, tampered = STORAGE + "/encrypted.zip", STORAGE + "/tampered.zip"
    hub.write(good, data, owner=simhub.USER, group=simhub.USER, mode=0o600)
    hub.write(tampered, flip_byte(data, staged_name(APP_FILES[2]), 40), owner=simhub.USER,
              group=simhub.USER, mode=0o600)
    other_key = STORAGE + "/other.key"
    hub.write(other_key, "another-key-of-another-hub-0123456789abcdefgh\n", owner=simhub.USER,
              group=simhub.USER, mode=0o600)
    refusals = [
        ("a flipped byte", KEY_FILE, tampered, ("util", 'archive entry "%s" failed its '
                                                "authentication check" % staged_name(APP_FILES[2]))),
        ("another hub's key", other_key, good, ("util", NOT_OPENED)),
        ("no key configured", None, good, ("util", NOT_OPENED)),
        ("the key file missing", STORAGE + "/absent.key", good,
         ("main", "encryption key: cannot open secret file %s/absent.key: No such file or "
                  "directory" % STORAGE)),
    ]
    for what, key_file, archive, (tag, line) in refusals:
        set_key_file(hub, key_file)
        r = run_watching(hub, c, key, "-r", archive, want=255, timeout=RESTORE_SECONDS)
        c.true(("<%s> %s" % (tag, line)) in c.run_log(), "%s: log line missing: %r in %r"
               % (what, line, c.run_log()[-600:]))
    set_key_file(hub, KEY_FILE)
    os.chmod(hub.path(KEY_FILE), 0o640)
    c.run("-r", good, want=255, timeout=RESTORE_SECONDS)
    c.true("<main> encryption key: secret file %s may be read by group or others (mode 0640)"
           % KEY_FILE in c.run_log(), "group-readable key: %r" % c.run_log())
    os.chmod(hub.path(KEY_FILE), 0o600)
    # The cloud restore before has run commands and sent its site sync; the refusals add none.
    c.equal(hub.calls()[calls_before:], [], "commands run by the refused restores")
    c.state(pre, "hub after the refused restores")
    c.services_up()
    c.site_sync(1)
    c.working_folders_empty()

    run_watching(hub, c, key, "-r", good, want=0, timeout=RESTORE_SECONDS)
    c.state(initial, "hub after the encrypted local restore")
    c.storage_private("after the encrypted restores")


def case_plain_archive_with_key(hub, c, golden):
    """An archive made before encryption was turned on restores as before, with one info
    line; --check says it is not encrypted."""
    path = install_archive(hub, golden.archive(), golden.name)
    new_key(hub, c, KEY_FILE)
    r = c.run("--check", path, want=0, timeout=120)
    c.true("encryption: none (this hub encrypts its backups; the archive restores without the "
           "key)\n" in r.stdout, "check of a plain archive: %r" % r.stdout)
    change_contents(hub)
    c.run("-r", path, want=0, timeout=RESTORE_SECONDS)
    c.logged("util", "archive %s is not encrypted; unpacked without the key" % path)
    c.state(golden.state, "hub after the restore")
    c.working_folders_empty()


def case_malformed_config(hub, c, golden):
    hub.write(CONFIG_FILE, '{"apps": {"larkbell": ')
    r = c.run("-b", want=255, timeout=60)
    c.true(r.stdout.startswith("<functions> "), "stdout: %r" % r.stdout)
    c.equal(hub.calls(), [], "commands run")
    c.equal(hub.archives(), [], "archives")
    c.state(golden.state, "hub")


def case_wrong_user(hub, c, golden):
    c.run("-b", user="root", want=255, timeout=60)
    c.logged("main", "Username (root) not valid. Aborting program.")
    # Help and version answer any user, without a configuration file, and log nothing.
    log_before = hub.log()
    os.remove(hub.path(CONFIG_FILE))
    for word, head in (("--help", "Usage: stowline MODE"), ("-h", "Usage: stowline MODE"),
                       ("--version", "stowline ")):
        for user in ("root", simhub.USER):
            r = c.run(word, user=user, want=0, timeout=60)
            c.true(r.stdout.startswith(head), "%s as %s: %r" % (word, user, r.stdout[:80]))
    c.equal(hub.log(), log_before, "log after --help and --version")
    r = c.run("--hlep", want=255, timeout=60)
    c.true(r.stdout.startswith("<functions> "), "--hlep: %r" % r.stdout)
    c.equal(hub.calls(), [], "commands run")
    c.equal(hub.archives(), [], "archives")


def case_chip_type_5(hub, c, golden):
    initial = hub.state()
    c.run("-b", want=0, timeout=BACKUP_SECONDS)
    archives = hub.archives()
    if not c.equal(len(archives), 1, "archives"):
        return
    entries = simhub.archive_entries(hub.read(STORAGE + "/" + archives[0]))
    c.equal(entries.get("nvm.bin"), hub.read(ZWAVE_DEVICE), "nvm.bin in the archive")
    c.true("nvm.bin" not in entries.get("checksum.md5", b"").decode(), "nvm.bin in the manifest")
    change_contents(hub)
    c.run("-r", STORAGE + "/" + archives[0], want=0, timeout=RESTORE_SECONDS)
    c.state(initial, "hub after the restore")
    c.services_up()
    flash = [x["args"][0] for x in c.calls("zv-zw-flash") if not x["zwave_running"]]
    c.equal(flash, ["--backup-nvm", "--backup-nvm", "--restore-nvm"], "flash tool calls")
    c.equal(c.calls("zgw_recover.sh"), [], "gateway recover calls")
    c.site_sync(1)


def readme_config():
    """The example configuration of the README's configuration reference, as an operator would
    copy it."""
    with open(os.path.join(REPO, "README.md")) as f:
        text = f.read()
    start = text.index("## Configuration reference")
    block = re.search(r"```json\n(.*?)```", text[start:], re.S)
    return json.loads(block.group(1))


def case_readme_configuration(hub, c, golden):
    """A hub set up from the README alone: its example configuration for two apps, with only the
    core service's port filled in, backs up and restores."""
    config = readme_config()
    config["ws_port"] = hub.ports["quorith"]
    apps = config.get("apps", {})
    c.equal(len(apps), 2, "apps in the README's example")
    hub.write(CONFIG_FILE, json.dumps(config, indent=2) + "\n")
    c.run("-l", want=0, timeout=60)
    initial = hub.state()
    c.run("-b", want=0, timeout=BACKUP_SECONDS)
    archives = hub.archives()
    if not c.equal(len(archives), 1, "archives"):
        return
    entries = simhub.archive_entries(hub.read(STORAGE + "/" + archives[0]))
    for app, lists in apps.items():
        for path in lists.get("files", []):
            c.equal(entries.get("%s_%s" % (app, os.path.basename(path))), hub.read(path),
                    "saved copy of " + path)
    c.storage_private("after the backup")
    change_contents(hub)
    c.run("-r", STORAGE + "/" + archives[0], want=0, timeout=RESTORE_SECONDS)
    covered = {p for lists in apps.values() for p in lists.get("files", [])}
    c.state({k: v for k, v in initial.items() if k in covered or k in
             ("core database", "controller memory")}, "hub after the restore")
    c.services_up()
    c.working_folders_empty()
    c.site_sync(1)
    c.storage_private("after the restore")


# The large case: one app file over 4 GiB, mostly a hole, with data at its start, across the
# 4 GiB mark and at its end, so that a size or offset cut to 32 bits shows in the content.
LARGE_DIR = "/var/lib/bigapp"
LARGE_FILE = LARGE_DIR + "/big.bin"
LARGE_SIZE = (4 << 30) + (300 << 20)
LARGE_MARKS = (0, (4 << 30) - (512 << 10), LARGE_SIZE - (1 << 20))
LARGE_SECONDS = 3600  # one run over 4 GiB through qemu: minutes


def write_large(path, salt):
    with open(path, "r+b" if os.path.exists(path) else "wb") as f:
        f.truncate(LARGE_SIZE)
        for at in LARGE_MARKS:
            f.seek(at)
            f.write(simhub._content("%s %d" % (salt, at), 1 << 20))


def large_digests(f):
    """md5 (the manifest's) and sha256 of a file object read to its end."""
    m, s = hashlib.md5(), hashlib.sha256()
    while chunk := f.read(16 << 20):
        m.update(chunk)
        s.update(chunk)
    return m.hexdigest(), s.hexdigest()


def case_large_app_file(hub, c, golden):
    """An app file over 4 GiB is backed up (a zip64 entry), checked and restored."""
    big = hub.path(LARGE_FILE)
    write_large(big, "large")
    hub.chown(LARGE_FILE, simhub.USER, simhub.USER)
    os.chmod(big, 0o640)
    with open(big, "rb") as f:
        want_md5, want_sha = large_digests(f)
    config = json.loads(hub.read(CONFIG_FILE, "r"))
    config["apps"]["bigapp"] = {"files": [LARGE_FILE]}
    hub.write(CONFIG_FILE, json.dumps(config, indent=2) + "\n")

    FIGURES["large file: backup"] = c.run("-b", want=0, timeout=LARGE_SECONDS, measure=True)
    archives = hub.archives()
    if not c.equal(len(archives), 1, "archives after the backup"):
        return
    archive = STORAGE + "/" + archives[0]
    with zipfile.ZipFile(hub.path(archive)) as z:
        info = z.getinfo("bigapp_big.bin")
        c.equal(info.file_size, LARGE_SIZE, "size of the archive entry")
        with z.open(info) as f:
            c.equal(large_digests(f)[1], want_sha, "content of the archive entry")
        manifest = z.read("checksum.md5").decode().splitlines()
    c.true("bigapp\t%s\t%s" % (LARGE_FILE, want_md5) in manifest,
           "manifest line of the large file: %s" % [l for l in manifest if "bigapp" in l])

    r = c.run("--check", archive, want=0, timeout=LARGE_SECONDS)
    c.true(r.stdout.endswith(WOULD_RESTORE), "check of the archive: %r" % r.stdout)
    c.true("  %s: %d bytes, owner %s, group %s, mode 0640" % (
        LARGE_FILE, LARGE_SIZE, simhub.USER, simhub.USER) in r.stdout,
        "check's line for the large file: %r" % r.stdout)

    write_large(big, "changed")
    FIGURES["large file: restore"] = c.run("-r", archive, want=0, timeout=LARGE_SECONDS,
                                           measure=True)
    c.equal(os.path.getsize(big), LARGE_SIZE, "size of the restored file")
    with open(big, "rb") as f:
        c.equal(large_digests(f)[1], want_sha, "content of the restored file")
    st = os.lstat(big)
    c.equal((stat.S_IMODE(st.st_mode), st.st_uid), (0o640, hub._ids("passwd")[simhub.USER]),
            "mode and owner of the restored file")
    c.services_up()
    c.working_folders_empty()
    c.site_sync(1)


@dataclasses.dataclass
class Case:
    name: str
    run: object
    options: HubOptions = dataclasses.field(default_factory=HubOptions)
    slow: bool = False
    # The storage root and LARGE_DIR on the machine's disk (files of gigabytes); opt-in.
    large: bool = False


def start_and_await_line(hub, text, *args):
    """Starts stowline with `args` and waits (with a deadline) until its log shows `text`;
    the running process."""
    before = len(hub.log())
    run = hub.start_stowline(*args)
    deadline = time.monotonic() + 180 * SLOWDOWN
    while text not in hub.log()[before:]:
        if time.monotonic() > deadline or not run.alive():
            raise AssertionError("stowline %s never logged %r" % (" ".join(args), text))
        time.sleep(0.1)
    return run


def run_process(run):
    """The host pid of the stowline process of `run`, found in the tree of the process that
    started it (never by a name match over the whole machine, which could hit another run).
    Through qemu-user the process shows the emulator's command line; guest_argv reads the
    program's own arguments out of it."""
    for pid in [run.proc.pid, *descendants(run.proc.pid)]:
        with contextlib.suppress(OSError), open("/proc/%d/cmdline" % pid, "rb") as f:
            if simhub.guest_argv(f.read())[:1] == [b"/usr/bin/stowline"]:
                return pid
    raise AssertionError("stowline %s: no stowline process below pid %d" % (
        " ".join(run.argv), run.proc.pid))


def signal_run(run, sig):
    """Sends `sig` to the running stowline of `run` and to every process it started, by their
    pids, as systemd's stop does to a unit's processes."""
    top = run_process(run)
    for pid in [top, *descendants(top)]:
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, sig)


def status_report(c, want):
    r = c.hub.stowline("--status", timeout=60)
    c.equal(r.status, want, "exit status of stowline --status")
    return r.stdout


def case_interrupted_backup(hub, c, golden):
    """SIGTERM, then SIGKILL, to a backup in its Z-Wave pause; each followed by --status,
    --recover and the next backup. Then a failed backup's --status names its cause."""
    pause = "service stop zipgateway"
    run = start_and_await_line(hub, pause, "-b")
    signal_run(run, signal.SIGTERM)
    r = run.wait(BACKUP_SECONDS)
    c.equal(r.status, 255, "exit status of the backup sent SIGTERM")
    c.true("Backup interrupted by SIGTERM" in hub.log(), "no line names the signal")
    c.services_up()
    c.equal(hub.archives(), [], "archives")
    c.working_folders_empty()
    out = status_report(c, 1)
    c.true("Last backup: INTERRUPTED by SIGTERM (exit status 255)" in out, "--status: " + out)
    c.run("--recover", want=0, timeout=60)
    c.not_logged("<recover>")

    run = start_and_await_line(hub, pause, "-b")
    signal_run(run, signal.SIGKILL)
    run.wait(BACKUP_SECONDS)
    out = status_report(c, 1)
    c.true("was killed before its end and is not mended yet" in out, "--status: " + out)
    c.run("--recover", want=0, timeout=BACKUP_SECONDS)
    c.logged("recover", "started zipgateway, which the backup of")
    c.logged("recover", "started dunmire, which the backup of")
    c.services_up()
    out = status_report(c, 1)
    c.true("INTERRUPTED (killed before its end" in out and "  mended: " in out,
           "--status: " + out)
    c.run("-b", want=0, timeout=BACKUP_SECONDS)
    c.equal(len(hub.archives()), 1, "archives after the next backup")
    c.services_up()

    hub.fault("zgw_backup")
    c.run("-b", want=255, timeout=BACKUP_SECONDS)
    out = status_report(c, 1)
    c.true("  cause: <util> " in out and "  last error: <main> Backup FAILED" in out,
           "--status of a failed backup: " + out)


def case_killed_restore_with_an_unreadable_file(hub, c, golden):
    """An app file the service user cannot read has no copy in the snapshot; a restore killed
    after its first put-back, before it reached that file, is mended all the same, and the
    next backup runs."""
    path = install_archive(hub, golden.archive(), golden.name)
    change_contents(hub)
    os.chmod(hub.path("/opt/tidewatch/data/state.bin"), 0o600)
    pre = hub.state()
    unread = "/opt/tidewatch/data/state.bin"
    run = start_and_await_line(hub, "stowline-root put-back " + BACKUP_DIR, "-r", path)
    signal_run(run, signal.SIGKILL)
    run.wait(RESTORE_SECONDS)
    # tidewatch comes after larkbell and quietnote; a busy machine may have let the run
    # reach the unread file, which then cannot be put back and takes the way out instead.
    reached = ("put-back %s tidewatch %s" % (BACKUP_DIR, unread)) in hub.log()
    c.run("--recover", want=255 if reached else 0, timeout=RESTORE_SECONDS)
    if reached:
        c.true(unread in hub.log() and "stowline --recover --accept" in hub.log(),
               "the refusal names the file and the way out")
        c.run("--recover", "--accept", want=0, timeout=60)
        c.logged("recover", "accepted as it is")
    else:
        c.logged("recover", "closed the record of the interrupted restore")
        c.state(pre, "hub after --recover")
    c.services_up()
    c.run("-b", want=0, timeout=BACKUP_SECONDS)


def case_interrupted_restore(hub, c, golden):
    """SIGTERM, then SIGKILL, to a restore just after its first put-back; each followed by
    --status, --recover and the next restore. The hub is its own again each time."""
    path = install_archive(hub, golden.archive(), golden.name)
    change_contents(hub)
    pre = hub.state()
    put_back = "stowline-root put-back " + BACKUP_DIR
    run = start_and_await_line(hub, put_back, "-r", path)
    signal_run(run, signal.SIGTERM)
    r = run.wait(RESTORE_SECONDS)
    c.equal(r.status, 255, "exit status of the restore sent SIGTERM")
    c.true("Restore interrupted by SIGTERM" in hub.log(), "no line names the signal")
    c.state(pre, "hub after the restore's orderly end")
    c.services_up()
    out = status_report(c, 1)
    c.true("Last restore: INTERRUPTED by SIGTERM" in out, "--status: " + out)
    c.run("--recover", want=0, timeout=60)
    c.not_logged("<recover>")

    run = start_and_await_line(hub, put_back, "-r", path)
    signal_run(run, signal.SIGKILL)
    run.wait(RESTORE_SECONDS)
    out = status_report(c, 1)
    c.true("the restore started" in out and "not mended yet" in out, "--status: " + out)
    c.true(hub.listdir(SNAPSHOT_DIR) != [], "the snapshot was lost")
    c.run("--recover", want=0, timeout=RESTORE_SECONDS)
    c.logged("recover", "closed the record of the interrupted restore")
    c.state(pre, "hub after --recover")
    c.services_up()
    out = status_report(c, 1)
    c.true("Last restore: INTERRUPTED (killed before its end" in out, "--status: " + out)
    c.run("-r", path, want=0, timeout=RESTORE_SECONDS)
    c.state(golden.state, "hub after the next restore")
    c.services_up()
    c.working_folders_empty()


def case_only_some_components(hub, c, golden):
    """--only: an app alone is put back (content, owner, mode) with the core database, the
    controller memory, the other apps and the Z-Wave pair left alone; then the controller
    alone; --check --only reports only that component; a word the archive lacks stops first."""
    path = install_archive(hub, golden.archive(), golden.name)
    change_owners_and_modes(hub)
    pre = hub.state()
    larkbell = [f.path for f in APP_FILES if f.app == "larkbell"]

    def pair_calls(since):
        return [" ".join([x["prog"]] + x["args"]) for x in hub.calls()[since:]
                if any("dunmire" in a or "zipgateway" in a for a in x["args"])]

    r = c.run("--check", path, "--only", "larkbell", want=0, timeout=120)
    c.true("app larkbell: accepted" in r.stdout, "--check --only: " + r.stdout)
    for other in ("core database:", "controller memory:", "app tidewatch", "app quietnote"):
        c.true(other not in r.stdout, "--check --only larkbell reports %r: %s" % (other, r.stdout))

    before = len(hub.calls())
    c.run("-r", path, "--only", "larkbell,larkbell", want=0, timeout=RESTORE_SECONDS)
    want = dict(pre)
    for p in larkbell:
        want[p] = golden.state[p]
    c.state(want, "hub after -r --only larkbell")
    c.equal(pair_calls(before), [], "Z-Wave pair commands of an app-only restore")
    c.true(any(x["prog"] == "systemctl" and x["args"][:1] == ["stop"] and
               "larkbell" in " ".join(x["args"]) for x in hub.calls()[before:]),
           "larkbell's own service was not stopped")
    c.services_up()
    c.working_folders_empty()
    c.site_sync(1)
    c.true("  only: larkbell\n" in status_report(c, 1), "--status does not name the components")

    before = len(hub.calls())
    c.run("-r", path, "--only", "tidewatch,nosuch", want=255, timeout=60)
    c.logged("main", "--only nosuch: no such component here (quorith, nvm or a configured app; "
             "stowline -l lists them)")
    c.equal(hub.calls()[before:], [], "commands run for a word that names nothing")

    c.run("-r", path, "--only", "nvm", want=0, timeout=RESTORE_SECONDS)
    want["controller memory"] = golden.state["controller memory"]
    c.state(want, "hub after -r --only nvm")
    c.true(pair_calls(before) != [], "the Z-Wave pair was not stopped for the controller memory")
    c.services_up()
    c.working_folders_empty()
    c.site_sync(2)


CASES = [
    Case("core service down at backup time: the backup waits", case_core_service_down),
    Case("core service closes with 1001 during the backup", case_core_service_closes_1001),
    Case("core service answers edit with success false", case_core_service_refuses_edit),
    Case("core service vanishes during the rollback: services still started",
         case_core_service_vanishes_during_rollback),
    Case("NVM tool fails at backup", case_nvm_tool_fails_at_backup),
    Case("NVM tool fails at restore: full rollback", case_nvm_tool_fails_at_restore),
    Case("put-back refused for one app file (a link planted): that app rolled back",
         case_put_back_fails_for_one_file),
    Case("a failed backup, then a good one that restores", case_failed_then_good_backup),
    Case("two runs at once: the second ends at once", case_two_runs_at_once),
    Case("scheduled backups: keepLocalBackups 2, the service's command, --status",
         case_scheduled_backups),
    Case("cloud download answers 401", cloud_download_fails("401")),
    Case("cloud download answers 500", cloud_download_fails("500")),
    Case("cloud download answers an empty body", cloud_download_fails("empty")),
    Case("cloud download answers garbage",
         cloud_download_fails("garbage", ("util", "unzip unsuccessful!"))),
    Case("cloud answers an upload with 200", case_cloud_upload_200),
    Case("the bearer token is not in the process list while the upload runs",
         case_token_hidden_from_process_list),
    Case("--jwt-token-file: backup and cloud restore, the token on no command line",
         case_token_file),
    Case("an app named zw_bridge round-trips; an app user's link changes nothing",
         case_app_name_with_underscore_and_link_attack),
    Case("storage root fills up during the backup", case_storage_fills_up,
         HubOptions(storage_tmpfs="320k")),
    Case("backup refused for space: nothing written", case_backup_refused_for_space,
         HubOptions(storage_tmpfs="4m")),
    Case("a large app file backs up with room for its archive only",
         case_backup_needs_room_for_its_archive_only, HubOptions(storage_tmpfs="11520k")),
    Case("restore refused for space before anything is stopped", case_restore_refused_for_space,
         HubOptions(storage_tmpfs="8m")),
    Case("check mode: good, cloud, tampered, escaping, another hub's configuration", case_check),
    Case("tampered archive: wrong digest",
         tampered_restore(lambda d: simhub.rebuild_archive(
             d, replace={"tidewatch_state.bin": b"tampered"}),
             ("main", "Wrong checksum and hence, aborting restore!"))),
    Case("tampered archive: manifest missing",
         tampered_restore(lambda d: simhub.rebuild_archive(d, drop={"checksum.md5"}),
                          ("util", "Checksum file doesn't exist!"))),
    Case("archive entry escaping the working folder",
         tampered_restore(lambda d: simhub.rebuild_archive(
             d, prepend={"../../escaped-entry": b"escaped\n"}),
             escaped="/var/lib/zelvano/escaped-entry")),
    Case("archive that lies about an entry's size, small storage root", case_lying_archive,
         HubOptions(storage_tmpfs="24m")),
    Case("archive entry with a 64 KiB deep name",
         tampered_restore(lambda d: simhub.rebuild_archive(d, prepend={DEEP_NAME: b"x"}),
                          ("util", "unzip unsuccessful!"),
                          ("util", 'archive entry 0 has a name of %d bytes, more than the 4096 '
                           'allowed: "%s..."' % (len(DEEP_NAME), DEEP_NAME[:120])))),
    Case("archive in the snapshot folder is refused and kept", case_archive_in_snapshot_folder),
    Case("a hub tool that hangs at backup is ended at commandTimeoutSeconds", case_hung_tool),
    Case("a hub tool that hangs at restore is ended and rolled back", case_hung_tool_at_restore),
    Case("cloud download trickles: given up, nothing stopped", case_trickling_download),
    Case("encrypted archives: new key, upload, 7z, cloud and local restore, refusals",
         case_encrypted_round_trip),
    Case("plain archive restores with a key configured", case_plain_archive_with_key),
    Case("malformed configuration file", case_malformed_config),
    Case("wrong user", case_wrong_user),
    Case("configuration written from the README alone", case_readme_configuration),
    Case("chip type 5: the flash tool's route", case_chip_type_5, HubOptions(chip_type="5")),
    Case("broker down at the end of a restore", case_broker_down, slow=True),
    Case("an app file over 4 GiB: backup, check and restore", case_large_app_file, large=True),
    Case("an app file that is a FIFO: left out by the backup and the snapshot",
         case_fifo_app_file),
    Case("a cloud root over plain http: the token is never sent", case_cloud_root_not_https),
    Case("crafted ownership record: no foreign owner, no write bit added, no set-id",
         case_crafted_ownership_record),
    Case("SIGTERM and SIGKILL to a backup in its Z-Wave pause; a failed backup's --status",
         case_interrupted_backup),
    Case("SIGTERM and SIGKILL to a restore after its first put-back", case_interrupted_restore),
    Case("SIGKILL to a restore of a hub with a file the snapshot cannot read",
         case_killed_restore_with_an_unreadable_file),
    Case("--only: one app, then the controller alone; --check --only", case_only_some_components),
]


def selected(name):
    return not ONLY or any(w in name for w in ONLY)


def results_dir(name):
    if not RESULTS:
        return None
    return os.path.join(RESULTS, re.sub(r"[^a-z0-9]+", "-", name.lower()).strip("-"))


def run_case(case, golden):
    def attempt(results):
        options = case.options
        with contextlib.ExitStack() as cleanup:
            if case.large:
                disk = tempfile.mkdtemp(prefix="stowline-e2e.", dir="/var/tmp")
                cleanup.callback(shutil.rmtree, disk, True)
                binds = []
                for hub_dir in (STORAGE, LARGE_DIR):
                    binds.append((os.path.join(disk, hub_dir.strip("/").replace("/", "_")),
                                  hub_dir))
                    os.mkdir(binds[-1][0])
                options = dataclasses.replace(options, binds=tuple(binds))
            with SimHub(BINARY, options, name=case.name, results_dir=results) as hub:
                c = Checks(hub)
                try:
                    case.run(hub, c, golden)
                except Exception:
                    c.fail(traceback.format_exc())
                return c.failures, list(hub.emulator_hangs)
    return once_more_after_emulator_hang(case.name, results_dir(case.name), attempt)


# The runs made again because the emulator hung in their first: (name, the first's logs).
RERUNS = []
RERUNS_LOCK = threading.Lock()


def hang_failures(hangs):
    return ["the emulator's fork hang (qemu-user; see the README):\n" + h for h in hangs]


def once_more_after_emulator_hang(name, results, attempt):
    """Runs `attempt(results)`, which returns the case's failures and the emulator fork hangs
    its hub saw (simhub.Running recognises them, records the evidence and ends the stuck
    child). Under qemu-user a case whose run met that hang runs once more in a fresh hub,
    whatever its first outcome, and the re-run is listed in the summary; a second hang fails
    it. No other failure is ever run again, nor anything natively, where the hang cannot
    happen."""
    failures, hangs = attempt(results)
    if not hangs:
        return failures
    if not EMULATED:
        return failures + hang_failures(hangs)
    first = None
    if results:
        first = results + ".emulator-hang"
        shutil.rmtree(first, ignore_errors=True)
        with contextlib.suppress(FileNotFoundError):
            os.rename(results, first)
    with RERUNS_LOCK:
        RERUNS.append((name, first))
    print("\n%s: the emulator hung in its first run; running it once more. %s" % (
        name, hangs[0].splitlines()[0]), file=sys.stderr)
    failures, hangs = attempt(results)
    if hangs:
        return failures + ["the emulator hung in the re-run too"] + hang_failures(hangs)
    return failures


def round_trip_on_golden(golden_hub, golden):
    """The round trip goes on in the golden hub; its re-run starts over in a fresh hub with
    a backup of its own."""
    runs = []

    def attempt(results):
        runs.append(results)
        if len(runs) == 1:
            if golden_hub.proc is None:
                return ["no golden hub: the emulator hung in both runs of the golden backup"], []
            before = len(golden_hub.emulator_hangs)
            failures = round_trip(golden_hub, golden)
            hangs = golden_hub.emulator_hangs[before:]
            if hangs:
                golden_hub.stop()
            return failures, hangs
        with SimHub(BINARY, name="round trip", results_dir=results) as hub:
            c = Checks(hub)
            try:
                again = golden_backup(hub, c)
                if again.data:
                    c.failures += round_trip(hub, again)
            except Exception:
                c.fail(traceback.format_exc())
            return c.failures, list(hub.emulator_hangs)
    return once_more_after_emulator_hang("round trip", results_dir("round trip"), attempt)


def report_reruns():
    """Every re-run, in the summary: none is ever silent."""
    if not EMULATED:
        return
    lines = ["re-run once after the emulator's fork hang: %s (the first run's logs and the "
             "evidence: %s)" % (name, first + "/emulator-hang.txt" if first else "not kept")
             for name, first in RERUNS] or ["re-runs after the emulator's fork hang: none"]
    print("\n" + "\n".join(lines), file=sys.stderr)
    if RESULTS:
        os.makedirs(RESULTS, exist_ok=True)
        with open(os.path.join(RESULTS, "reruns.txt"), "w") as f:
            f.write("\n".join(lines) + "\n")


def report_figures():
    """The measured runs' time and peak resident set, one line for the reader and the
    package script."""
    if not FIGURES:
        return
    how = "through qemu-user" if EMULATED else "native"
    line = "figures (%s, %s): %s" % (ARCH, how, "; ".join(
        "%s %.1f s, peak RSS %s" % (name, r.seconds, "%.1f MiB" % (r.peak_rss_kib / 1024)
                                    if r.peak_rss_kib else "unknown")
        for name, r in FIGURES.items()))
    print("\n" + line, file=sys.stderr)
    if RESULTS:
        os.makedirs(RESULTS, exist_ok=True)
        with open(os.path.join(RESULTS, "figures.txt"), "w") as f:
            f.write(line + "\n")


# Places the hubs write to; the machine itself must not see any of it.
MACHINE_FILES = ("/etc/passwd", "/etc/group", "/etc/ssl/certs/ca-certificates.crt",
                 "/var/lib/dpkg/status", "/usr/bin/systemctl")
MACHINE_ABSENT = ("/etc/zelvano", "/var/lib/zelvano", "/var/lib/simhub", "/usr/bin/stowline",
                  "/usr/bin/svc", "/etc/sudoers.d/zv-stowline", "/etc/sudoers.d/stowline",
                  "/usr/share/zelvano", "/var/log/zelvano",
                  "/dev/zelvano", "/etc/service/larkspan")


def machine_fingerprint():
    found = {}
    for p in MACHINE_FILES:
        with open(p, "rb") as f:
            found[p] = hashlib.sha256(f.read()).hexdigest()
    for p in MACHINE_ABSENT:
        found[p] = os.path.lexists(p)
    return found


class EndToEnd(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        try:
            simhub.check_host()
        except simhub.Unavailable as e:
            raise unittest.SkipTest(str(e))
        needs_binary = selected("round trip") or any(selected(case.name) for case in CASES)
        if needs_binary and not os.access(BINARY, os.X_OK):
            raise unittest.SkipTest("no stowline binary at " + BINARY)
        if needs_binary:
            # The root side refuses a run without a verb (status 2) before it reads anything.
            why = simhub.runs_here(BINARY) or simhub.runs_here(
                os.path.join(os.path.dirname(BINARY), "stowline-root"), (), 2)
            if why:
                raise AssertionError(why)
        cls.machine = machine_fingerprint()
        cls.pool = concurrent.futures.ThreadPoolExecutor(max_workers=JOBS)
        cls.futures = {}
        if PACKAGE and selected(PACKAGE_CASE):
            cls.futures[PACKAGE_CASE] = cls.pool.submit(package_lifecycle, PACKAGE)
        # The golden backup serves the round trip and every case; the package needs none.
        cls.golden_hub = None
        cls.golden = Golden(None, None, {})
        cls.golden_failures = []
        if not needs_binary:
            return

        def golden_attempt(results):
            cls.golden_hub = SimHub(BINARY, name="golden", results_dir=results)
            cls.golden_hub.start()
            cls.golden = Golden(None, None, cls.golden_hub.state())
            c = Checks(cls.golden_hub)
            try:
                cls.golden = golden_backup(cls.golden_hub, c)
            except Exception:
                c.fail(traceback.format_exc())
            hangs = list(cls.golden_hub.emulator_hangs)
            if hangs:
                cls.golden_hub.stop()  # its logs go where the re-run's do not
            return c.failures, hangs
        cls.golden_failures = once_more_after_emulator_hang(
            "the golden backup", results_dir("round trip"), golden_attempt)
        if cls.golden.data and selected("round trip"):
            cls.futures["round trip"] = cls.pool.submit(round_trip_on_golden, cls.golden_hub,
                                                        cls.golden)
        for case in CASES:
            if (SLOW or not case.slow) and (LARGE or not case.large) and selected(case.name):
                cls.futures[case.name] = cls.pool.submit(run_case, case, cls.golden)

    @classmethod
    def tearDownClass(cls):
        cls.pool.shutdown(wait=True)
        if cls.golden_hub:
            cls.golden_hub.stop()
        report_figures()
        report_reruns()

    def check_outcome(self, failures):
        if failures:
            self.fail("\n  " + "\n  ".join(failures))

    def outcome(self, name):
        try:
            return self.futures[name].result(timeout=CASE_SECONDS + LARGE_SECONDS * LARGE)
        except Exception:
            return [traceback.format_exc()]

    def test_01_backup(self):
        if not self.golden_hub:
            self.skipTest("no case selected that needs the golden backup")
        self.check_outcome(self.golden_failures)

    def test_02_round_trip(self):
        if not selected("round trip"):
            self.skipTest("not selected")
        if not self.golden.data:
            self.fail("no archive: the golden backup failed")
        self.check_outcome(self.outcome("round trip"))

    def test_03_fault_matrix(self):
        for case in CASES:
            with self.subTest(case.name):
                if not selected(case.name):
                    self.skipTest("not selected")
                if case.name not in self.futures and case.large:
                    self.skipTest("large case; set STOWLINE_E2E_LARGE=1")
                if case.name not in self.futures:
                    self.skipTest("slow case; set STOWLINE_E2E_SLOW=1")
                self.check_outcome(self.outcome(case.name))

    def test_05_installed_package(self):
        if not PACKAGE:
            self.skipTest("no package; set STOWLINE_E2E_PACKAGE to a stowline .deb")
        if not selected(PACKAGE_CASE):
            self.skipTest("not selected")
        self.check_outcome(self.outcome(PACKAGE_CASE))

    def test_04_machine_untouched(self):
        """While a hub still runs, and after all others have ended, the machine shows nothing
        of them."""
        for name in self.futures:
            with contextlib.suppress(Exception):
                self.futures[name].result(timeout=CASE_SECONDS + LARGE_SECONDS * LARGE)
        self.assertEqual(machine_fingerprint(), self.machine)


if __name__ == "__main__":
    unittest.main(verbosity=2)
