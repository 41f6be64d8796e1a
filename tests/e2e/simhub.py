#!/usr/bin/python3
"""A simulated hub in which the real stowline binary runs exactly as on a hub.

Each hub is one process tree in private mount, network and PID namespaces. Its root is an
overlay whose lower layer is this machine's root and whose upper layer is a fresh tmpfs, so
everything written inside lands in memory and nothing of the machine changes. When the hub's
first process (the agent) ends, the kernel kills every process of the hub and drops its mounts,
also when the test that started it fails or is killed.

Recipe, checked on Debian 12 (kernel 6.x) as root:
  unshare --mount --net --pid --fork --kill-child --propagation private -- python3 simhub.py agent
  inside:  mount -t tmpfs tmpfs BASE                 (the upper layer cannot live on the same
                                                      file system as its lower layer /)
           mount -t overlay overlay -o lowerdir=/,upperdir=BASE/upper,workdir=BASE/work BASE/root
           mount -t proc proc BASE/root/proc          (the hub's own PID namespace)
           a tmpfs on BASE/root/dev with null, zero, full, random, urandom and tty bound in,
           a new devpts instance, /dev/shm; fresh tmpfs on /tmp and /run
           ip link set lo up                          (127.0.0.1:1883 is the hub's own)
           chroot BASE/root
Only the root file system is the overlay's lower layer: other mounts of the machine (its /proc,
/sys, /dev) are not visible through it.

Inside the hub: the user zv-stowline with its one sudoers rule (the root side), the
configuration and hub files, dpkg's status file with the hub's packages appended, the storage
root, app data files with various owners and modes, stand-ins for the init systems and the
Z-Wave tools (tests/e2e/hub/), and the peers: mosquitto on 127.0.0.1:1883 with a subscriber, the
core-service stand-in (WebSocket) and the cloud stand-in (HTTPS with its own CA, trusted by
the hub's system store). The binary is copied to /usr/bin/stowline, the root side built
beside it to /usr/libexec/stowline/stowline-root; the tool runs as zv-stowline with
production defaults, and the hub file points the cloud root at the stand-in.

The test side reaches the hub through /proc/<agent>/root (files) and nsenter (commands); the
agent takes a few line commands on its stdin (stop and start a peer) and ends at end of input.

  python3 simhub.py demo --binary build/stowline [--out DIR]    backup and restore, with a report
  python3 simhub.py exec --binary B -- ARGV...                  one command as zv-stowline

A binary of another architecture (arm64, armhf) runs the same way, through qemu-user: the kernel
hands it to qemu-user-static by its binfmt_misc entry, so the hub's own exec path is the real
one (sudo runs the root side by the path its rule names). Debian's entries carry the F flag
(the emulator is opened when the entry is registered, so it works in the hub's chroot) and the
P flag (the program keeps its own argv[0]); the target's shared libraries come from the
machine's multiarch folders, which the hub's root shows. `binary_arch` and `guest_argv` tell
such a process apart.
"""
import argparse
import contextlib
import dataclasses
import grp
import hashlib
import io
import json
import os
import pwd
import random
import selectors
import shutil
import signal
import socket
import sqlite3
import stat
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
HUB_FILES = os.path.join(HERE, "hub")

USER = "zv-stowline"
SIM = "/var/lib/simhub"
STORAGE = "/var/lib/zelvano/stowline"
BACKUP_DIR = STORAGE + "/backup"
SNAPSHOT_DIR = STORAGE + "/snapshot"
LOG_DIR = "/var/log/zelvano/stowline"
LOG_FILE = LOG_DIR + "/log.log"
CONFIG_FILE = "/etc/zelvano/stowline/config.json"
HUB_FILE = "/var/lib/zelvano/hub/hub.json"
DB_FILE = SIM + "/quorith/storage.sqlite"
ZWAVE_DEVICE = "/dev/zelvano/Z-Wave"
CALLS = SIM + "/calls.log"
MQTT_MESSAGES = SIM + "/mqtt/messages.log"
BROKER_LOG = SIM + "/mqtt/broker.log"
QUORITH_REQUESTS = SIM + "/quorith/requests.log"
CLOUD_REQUESTS = SIM + "/cloud/requests.log"
CLOUD_STORE = SIM + "/cloud/store"
ROOT_SIDE = "/usr/libexec/stowline/stowline-root"
# Where Debian's qemu-user-static registers its binfmt_misc interpreters.
QEMU_BINFMT = "/usr/libexec/qemu-binfmt/"
PATH_ENV = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
SERVICES = {  # service -> init system that controls it
    "dunmire": "daemontools", "zipgateway": "daemontools", "larkspan": "daemontools",
    "larkbell": "systemd", "tidewatch": "daemontools",
}
# A fake bearer token that exists only in the simulation; the cloud stand-in keeps its hash.
TOKEN = "simhub-token-0c5e2d7a91"


@dataclasses.dataclass(frozen=True)
class AppFile:
    app: str
    path: str
    owner: str
    group: str
    mode: int
    size: int


# The apps' data files: various owners and modes, one path with a blank. zv-stowline reads
# them without sudo, so each is readable by it (world, group larkbell, or its own).
APP_FILES = (
    AppFile("larkbell", "/var/lib/larkbell/settings.json", "larkbell", "larkbell", 0o640, 900),
    AppFile("larkbell", "/var/lib/larkbell/my scenes.db", "larkbell", "larkbell", 0o644, 20000),
    AppFile("tidewatch", "/opt/tidewatch/data/state.bin", "tidewatch", "tidewatch", 0o644, 48000),
    AppFile("tidewatch", "/etc/tidewatch/tidewatch.conf", "root", "tidewatch", 0o664, 300),
    AppFile("quietnote", "/var/lib/quietnote/notes.txt", USER, USER, 0o600, 5000),
    AppFile("quietnote", "/usr/local/lib/quietnote/hook.sh", "root", "root", 0o755, 400),
)
# "owners" and "groups": what the root side may give the apps' files beyond each file's and
# its folder's own owner and group; the cases change owners to see them put back. Root is
# given only where they name it: quietnote's hook is root's, and its notes are given to root
# by the rollback cases.
APPS_CONFIG = {
    "larkbell": {"files": [f.path for f in APP_FILES if f.app == "larkbell"],
                 "service": ["systemd"], "owners": ["root"], "groups": ["larkbell"]},
    "tidewatch": {"files": [f.path for f in APP_FILES if f.app == "tidewatch"],
                  "service": ["daemontools"], "owner": ["tidewatch team"], "owners": ["root"],
                  "groups": ["tidewatch"]},
    "quietnote": {"files": [f.path for f in APP_FILES if f.app == "quietnote"],
                  "owners": [USER, "root"], "groups": [USER, "larkbell", "root"]},
}
PACKAGES = (  # appended to dpkg's status file: (name, version)
    ("quorith", "2.1.0"), ("zv-zw-flash", "1.3.2"), ("larkbell", "0.9.4"),
    ("tidewatch", "3.0.0-1"), ("zelvano", "1.4"),
)


@dataclasses.dataclass
class HubOptions:
    chip_type: str = "7"
    # Size of a tmpfs mounted on the storage root ("300k"), or None for the overlay.
    storage_tmpfs: str | None = None
    log_level: str = "debug"
    controller_size: int = 65536
    # The hub without stowline: no user, sudo rules, binaries, folders or
    # configuration; a test installs the Debian package into it instead.
    package: bool = False
    # (machine folder, hub folder) pairs bound into the hub before it is populated: room on
    # the machine's disk where the hub's memory-backed root is too small (files of gigabytes).
    binds: tuple = ()


# ELF e_machine (with EI_CLASS) -> Debian architecture, for the architectures we build.
ELF_ARCHES = {(2, 62): "amd64", (2, 183): "arm64", (1, 40): "armhf"}


def binary_arch(path):
    """The Debian architecture of the ELF program at `path` ("unknown" for anything else)."""
    with open(path, "rb") as f:
        head = f.read(20)
    if len(head) < 20 or not head.startswith(b"\x7fELF"):
        return "unknown"
    return ELF_ARCHES.get((head[4], int.from_bytes(head[18:20], "little")), "unknown")


def host_arch():
    return binary_arch("/proc/self/exe")


def guest_argv(cmdline):
    """A process's arguments (its /proc/PID/cmdline) as the program itself got them. A program
    of another architecture runs as qemu's process, whose arguments the kernel made from the
    binfmt entry: the interpreter, the program's path, then the program's own arguments (P
    flag). Only those can be read from outside: the copy in the guest's memory is not visible,
    so what the program writes over its own arguments does not show here."""
    argv = cmdline.split(b"\0")
    if argv and argv[0].startswith(QEMU_BINFMT.encode()) and len(argv) > 2:
        return argv[2:]
    return argv


def runs_here(binary, args=("--version",), status=0):
    """None when the machine runs `binary` (natively or through qemu-user's binfmt entry) and
    it ends `args` with `status`, else why not."""
    try:
        r = subprocess.run([binary, *args], capture_output=True, text=True, timeout=120)
        if r.returncode == status:
            return None
        why = "status %d: %s" % (r.returncode, (r.stderr or r.stdout).strip()[-300:])
    except OSError as e:
        why = str(e)
    arch = binary_arch(binary)
    if arch not in ("unknown", host_arch()):
        why += ("; a %s program needs qemu-user-static with its binfmt_misc entry registered "
                "(scripts/package %s registers it) and the %s libraries (Debian multiarch)"
                % (arch, arch, arch))
    return "%s %s does not run: %s" % (binary, " ".join(args), why)


def _content(seed, size):
    """Deterministic bytes, so every hub starts from the same state and an archive made in one
    hub is valid in another."""
    return random.Random(seed).randbytes(size)


def tree(root, tops, skip=()):
    """Every entry below the folders `tops` of the tree at `root` ("" for the machine's
    own), except the paths in `skip` and what lies below them, by path: type, permission
    bits, owner and group ids, and the content's digest (small files) or size, or a link's
    target."""
    found = {}
    for top in tops:
        base = root + top
        if not os.path.isdir(base) or top in skip:
            continue
        for dirpath, dirs, files in os.walk(base):
            rel_dir = dirpath[len(root):]
            dirs[:] = [d for d in dirs if os.path.join(rel_dir, d) not in skip]
            for name in dirs + files:
                rel = os.path.join(rel_dir, name)
                if rel not in skip:
                    found[rel] = tree_entry(os.path.join(dirpath, name))
    return found


def tree_entry(p):
    """What `SimHub.tree` records of one path; None when it does not exist."""
    try:
        st = os.lstat(p)
    except FileNotFoundError:
        return None
    entry = (stat.S_IFMT(st.st_mode), oct(stat.S_IMODE(st.st_mode)), st.st_uid, st.st_gid)
    if stat.S_ISLNK(st.st_mode):
        entry += (os.readlink(p),)
    elif stat.S_ISREG(st.st_mode) and st.st_size <= 1 << 20:
        with open(p, "rb") as f:
            entry += (hashlib.sha256(f.read()).hexdigest(),)
    elif stat.S_ISREG(st.st_mode):
        entry += (st.st_size,)
    return entry


def hub_config(ports, log_level):
    """stowline's configuration file in a hub: its apps, the core service's port and the
    production folders."""
    config = {
        "apps": APPS_CONFIG,
        "websocket": "127.0.0.1", "ws_port": ports["quorith"],
        "client": "hub-simulated", "appname": "stowline",
        "tmpBackupPath": BACKUP_DIR, "snapshotFile": SNAPSHOT_DIR, "checksumFile": STORAGE,
        "archiveURL": "", "archivePort": 0,
        "logFilePath": LOG_DIR, "logLevel": log_level,
    }
    return json.dumps(config, indent=2) + "\n"


# ----------------------------------------------------------------------------------------
# The agent: runs as PID 1 of the hub's namespaces.

def _sh(*argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)


def _write(path, data, mode=0o644, owner="root", group="root"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)
    os.chown(path, pwd.getpwnam(owner).pw_uid, grp.getgrnam(group).gr_gid)
    os.chmod(path, mode)


def _mkdir(path, mode=0o755, owner="root", group="root"):
    os.makedirs(path, exist_ok=True)
    os.chown(path, pwd.getpwnam(owner).pw_uid, grp.getgrnam(group).gr_gid)
    os.chmod(path, mode)


class Agent:
    def __init__(self, opts):
        self.opts = opts
        self.peers = {}
        self.ports = {}

    def mount_root(self, base):
        _sh("mount", "-t", "tmpfs", "-o", "size=1g,mode=0755", "simhub", base)
        for d in ("upper", "work", "root"):
            os.mkdir(os.path.join(base, d))
        root = os.path.join(base, "root")
        _sh("mount", "-t", "overlay", "overlay", "-o",
            "lowerdir=/,upperdir=%s/upper,workdir=%s/work" % (base, base), root)
        _sh("mount", "-t", "proc", "proc", root + "/proc")
        _sh("mount", "-t", "tmpfs", "-o", "mode=0755,size=16m", "dev", root + "/dev")
        for node in ("null", "zero", "full", "random", "urandom", "tty"):
            open(root + "/dev/" + node, "w").close()
            _sh("mount", "--bind", "/dev/" + node, root + "/dev/" + node)
        for d in ("pts", "shm"):
            os.mkdir(root + "/dev/" + d)
        _sh("mount", "-t", "devpts", "-o", "newinstance,ptmxmode=0666,mode=0620", "devpts",
            root + "/dev/pts")
        os.symlink("pts/ptmx", root + "/dev/ptmx")
        _sh("mount", "-t", "tmpfs", "-o", "mode=1777,size=64m", "shm", root + "/dev/shm")
        for i, name in enumerate(("stdin", "stdout", "stderr")):
            os.symlink("/proc/self/fd/%d" % i, root + "/dev/" + name)
        os.symlink("/proc/self/fd", root + "/dev/fd")
        _sh("mount", "-t", "tmpfs", "-o", "mode=1777,size=256m", "tmp", root + "/tmp")
        _sh("mount", "-t", "tmpfs", "-o", "mode=0755,size=64m", "run", root + "/run")
        _sh("ip", "link", "set", "lo", "up")
        for machine_dir, hub_dir in self.opts["binds"]:
            os.makedirs(root + hub_dir, exist_ok=True)
            _sh("mount", "--bind", machine_dir, root + hub_dir)
        return root

    def populate(self, hub_files, binary):
        opts = self.opts
        # Users and groups.
        for name in ("larkbell", "tidewatch"):
            _sh("useradd", "--system", "--user-group", "--no-create-home",
                "--home-dir", "/nonexistent", "--shell", "/usr/sbin/nologin", name)
        if not opts["package"]:
            _sh("useradd", "--system", "--user-group", "--no-create-home", "--home-dir",
                "/nonexistent", "--shell", "/usr/sbin/nologin", "--groups", "dialout,larkbell",
                USER)
            _write("/etc/sudoers.d/zv-stowline",
                   "Defaults:%s !lecture\n%s ALL=(root) NOPASSWD: %s\n"
                   % (USER, USER, ROOT_SIDE), 0o440)
        with open("/etc/hosts", "a") as f:
            f.write("127.0.1.1 %s\n" % socket.gethostname())

        # The simulation's own state: call record, service states, faults.
        for d in ("", "/services", "/faults", "/zwave", "/quorith", "/cloud", "/mqtt"):
            _mkdir(SIM + d)
        _mkdir(CLOUD_STORE)
        _write(CALLS, "", 0o666)
        for name, system in SERVICES.items():
            _write(SIM + "/services/" + name, "up\n", 0o666)
            if system == "daemontools":
                _write("/etc/service/%s/run" % name, "#!/bin/sh\nexec %s\n" % name, 0o755)
                _mkdir("/etc/service/%s/supervise" % name, 0o700)
            else:
                _write("/etc/systemd/system/%s.service" % name,
                       "[Service]\nExecStart=/usr/bin/%s\n" % name)

        # Stand-ins and the binary.
        places = {
            "standin.py": ("/usr/lib/simhub/standin.py", 0o644),
            "quorith_standin.py": ("/usr/lib/simhub/quorith_standin.py", 0o755),
            "cloud_standin.py": ("/usr/lib/simhub/cloud_standin.py", 0o755),
            "systemctl": ("/usr/bin/systemctl", 0o755),
            "svc": ("/usr/bin/svc", 0o755),
            "zw_programmer": ("/usr/bin/zw_programmer", 0o755),
            "zv-zw-flash": ("/usr/bin/zv-zw-flash", 0o755),
            "zgw_backup.sh": ("/usr/local/bin/zgw_backup.sh", 0o755),
            "zgw_recover.sh": ("/usr/local/bin/zgw_recover.sh", 0o755),
        }
        if not opts["package"]:
            _write("/usr/bin/stowline", binary[0], 0o755)
            _write(ROOT_SIDE, binary[1], 0o755)
        for name, (path, mode) in places.items():
            _write(path, hub_files[name], mode)

        # The Z-Wave controller: its memory is the content of the device file.
        _mkdir("/dev/zelvano")
        _write(ZWAVE_DEVICE, _content("controller", opts["controller_size"]), 0o660,
               "root", "dialout")
        _write(SIM + "/zwave/chip_type", opts["chip_type"] + "\n")

        # The core service's database: a real SQLite file, built the same way in every hub.
        con = sqlite3.connect(DB_FILE)
        con.execute("PRAGMA journal_mode=DELETE")
        con.execute("CREATE TABLE devices (id INTEGER PRIMARY KEY, name TEXT, room TEXT)")
        con.execute("CREATE TABLE blobs (id INTEGER PRIMARY KEY, data BLOB)")
        rng = random.Random("quorith")
        con.executemany("INSERT INTO devices VALUES (?, ?, ?)",
                        [(i, "device %d" % i, rng.choice(["hall", "kitchen", "garden"]))
                         for i in range(300)])
        con.executemany("INSERT INTO blobs VALUES (?, ?)",
                        [(i, rng.randbytes(2000)) for i in range(20)])
        con.commit()
        con.close()
        os.chmod(DB_FILE, 0o644)

        # App data.
        for f in APP_FILES:
            parent = os.path.dirname(f.path)
            if not os.path.isdir(parent):
                _mkdir(parent, 0o755, f.owner if f.owner != USER else "root")
            # Without the package the user does not exist yet: the test hands its file over
            # after the install.
            owner = "root" if opts["package"] and f.owner == USER else f.owner
            group = "root" if opts["package"] and f.group == USER else f.group
            _write(f.path, _content(f.path, f.size), f.mode, owner, group)

        # dpkg's status file: the machine's own, with the hub's packages appended.
        with open("/var/lib/dpkg/status") as f:
            status = f.read().rstrip("\n") + "\n"
        for name, version in PACKAGES:
            status += ("\nPackage: %s\nStatus: install ok installed\nPriority: optional\n"
                       "Section: misc\nInstalled-Size: 100\nMaintainer: Hub Team\n"
                       "Architecture: amd64\nVersion: %s\nDescription: %s for the hub\n"
                       % (name, version, name))
        _write("/var/lib/dpkg/status", status)

        # Storage root, log folder.
        if opts["storage_tmpfs"]:
            os.makedirs(STORAGE, exist_ok=True)
            _sh("mount", "-t", "tmpfs", "-o", "size=%s" % opts["storage_tmpfs"], "storage",
                STORAGE)
        if not opts["package"]:
            for d in (STORAGE, BACKUP_DIR, SNAPSHOT_DIR):
                _mkdir(d, 0o775, USER, USER)
            _mkdir(LOG_DIR, 0o755, USER, USER)

        # The cloud's own CA, trusted by the hub's system store.
        tls = SIM + "/cloud/tls"
        _mkdir(tls, 0o700)
        _sh("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
            "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
            "/CN=simhub cloud CA", "-keyout", tls + "/ca.key", "-out", tls + "/ca.crt")
        _sh("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", tls + "/server.key",
            "-out", tls + "/server.csr")
        _write(tls + "/ext.cnf", "subjectAltName=IP:127.0.0.1\n"
               "extendedKeyUsage=serverAuth\n")
        _sh("openssl", "x509", "-req", "-in", tls + "/server.csr", "-CA", tls + "/ca.crt",
            "-CAkey", tls + "/ca.key", "-CAcreateserial", "-days", "2",
            "-extfile", tls + "/ext.cnf", "-out", tls + "/server.crt")
        with open(tls + "/ca.crt") as src, open("/etc/ssl/certs/ca-certificates.crt", "a") as dst:
            dst.write(src.read())
        _write(SIM + "/cloud/token.sha256", hashlib.sha256(TOKEN.encode()).hexdigest() + "\n")

    def write_config(self):
        if not self.opts["package"]:
            _write(CONFIG_FILE, hub_config(self.ports, self.opts["log_level"]))
        _write(HUB_FILE, json.dumps({
            "hub_id": "simhub-0001", "model": "simulated",
            "cloud_api_root_url": "https://127.0.0.1:%d" % self.ports["cloud"]}, indent=2) + "\n")

    # Peers.
    def _spawn(self, name, argv, log):
        out = open(log, "ab")
        self.peers[name] = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out,
                                            stderr=subprocess.STDOUT)
        out.close()

    @staticmethod
    def _await(what, check, seconds=20):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if check():
                return
            time.sleep(0.05)
        raise RuntimeError("peer not ready: " + what)

    def _port_file_peer(self, name, argv):
        port_file = "%s/%s/port" % (SIM, name)
        with contextlib.suppress(FileNotFoundError):
            os.unlink(port_file)
        if name in self.ports:
            argv += ["--port", str(self.ports[name])]
        self._spawn(name, argv + ["--port-file", port_file], "%s/%s/server.log" % (SIM, name))
        self._await(name, lambda: os.path.exists(port_file))
        with open(port_file) as f:
            self.ports[name] = int(f.read())

    def start_peer(self, name):
        if name == "quorith":
            self._port_file_peer("quorith", ["/usr/bin/python3", "-I",
                                             "/usr/lib/simhub/quorith_standin.py"])
        elif name == "cloud":
            tls = SIM + "/cloud/tls"
            self._port_file_peer("cloud", ["/usr/bin/python3", "-I",
                                           "/usr/lib/simhub/cloud_standin.py",
                                           "--cert", tls + "/server.crt",
                                           "--key", tls + "/server.key"])
        elif name == "broker":
            # The broker drops root for its own user before it opens its log file.
            if not os.path.exists(BROKER_LOG):
                _write(BROKER_LOG, "", 0o644, "mosquitto", "root")
            _write(SIM + "/mqtt/mosquitto.conf",
                   "listener 1883 127.0.0.1\nallow_anonymous true\npersistence false\n"
                   "log_dest file %s\nlog_type all\nconnection_messages true\n" % BROKER_LOG)
            self._spawn("broker", ["mosquitto", "-c", SIM + "/mqtt/mosquitto.conf"],
                        SIM + "/mqtt/broker.out")

            def listening():
                with socket.socket() as s:
                    return s.connect_ex(("127.0.0.1", 1883)) == 0
            self._await("broker", listening)
            self._spawn("subscriber", ["mosquitto_sub", "-h", "127.0.0.1", "-p", "1883",
                                       "-i", "simhub-subscriber", "-q", "1", "-t", "#",
                                       "-F", "%j"], MQTT_MESSAGES)
            # The subscriber is ready once it sees a probe published after its start.
            probe = "simhub/ready/%d" % time.monotonic_ns()

            def probed():
                subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-t", probe, "-m", "1"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                with open(MQTT_MESSAGES) as f:
                    return probe in f.read()
            self._await("subscriber", probed)
        else:
            raise ValueError(name)

    def stop_peer(self, name):
        for n in (("subscriber", "broker") if name == "broker" else (name,)):
            proc = self.peers.pop(n, None)
            if proc:
                proc.terminate()
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()

    def reap(self):
        # PID 1 of the hub: collect orphans. A peer collected here reads as ended to Popen.
        while True:
            with contextlib.suppress(ChildProcessError):
                os.waitpid(-1, os.WNOHANG)
            time.sleep(0.5)

    def serve(self, out):
        for line in sys.stdin:
            cmd = json.loads(line)
            try:
                if cmd["op"] == "start":
                    self.start_peer(cmd["peer"])
                elif cmd["op"] == "stop":
                    self.stop_peer(cmd["peer"])
                reply = {"ok": True, "ports": self.ports}
            except Exception as e:  # reported to the test, which fails on it
                reply = {"ok": False, "error": repr(e)}
            out.write(json.dumps(reply) + "\n")
            out.flush()


def agent_main(opts):
    out = os.fdopen(os.dup(1), "w")
    os.dup2(2, 1)  # tools' chatter goes to the agent's log, replies to the test
    host_pid = int(os.readlink("/proc/self"))  # still the machine's /proc here
    agent = Agent(opts)
    try:
        hub_files = {}
        for name in os.listdir(HUB_FILES):
            with open(os.path.join(HUB_FILES, name), "rb") as f:
                hub_files[name] = f.read()
        binary = None
        if not opts["package"]:
            # The root side is built beside the tool.
            root_side = os.path.join(os.path.dirname(opts["binary"]), "stowline-root")
            with open(opts["binary"], "rb") as f, open(root_side, "rb") as g:
                binary = (f.read(), g.read())
        root = agent.mount_root(opts["base"])
        os.chroot(root)
        os.chdir("/")
        os.umask(0o022)
        agent.populate(hub_files, binary)
        for peer in ("broker", "quorith", "cloud"):
            agent.start_peer(peer)
        agent.write_config()
    except Exception as e:
        out.write(json.dumps({"ok": False, "error": repr(e)}) + "\n")
        out.flush()
        raise
    threading.Thread(target=agent.reap, daemon=True).start()
    out.write(json.dumps({"ok": True, "pid": host_pid, "ports": agent.ports}) + "\n")
    out.flush()
    agent.serve(out)
    # End of input: the test is done (or gone). Ending PID 1 ends the whole hub.
    os._exit(0)


# ----------------------------------------------------------------------------------------
# The test side.

class Unavailable(Exception):
    """The machine cannot host a simulated hub (not root, no namespaces, no overlayfs)."""


def check_host():
    if os.geteuid() != 0:
        raise Unavailable("the simulated hub needs root (namespaces, overlayfs, chroot)")
    for tool in ("unshare", "nsenter", "mount", "ip", "mosquitto", "mosquitto_sub", "openssl",
                 "sudo", "setpriv", "useradd", "time"):
        if not shutil.which(tool):
            raise Unavailable("missing tool: " + tool)
    probe = subprocess.run(
        ["unshare", "--mount", "--net", "--pid", "--fork", "--propagation", "private", "sh",
         "-c", "d=$(mktemp -d) && mount -t tmpfs t $d && mkdir $d/u $d/w $d/r && "
         "mount -t overlay o -o lowerdir=/,upperdir=$d/u,workdir=$d/w $d/r && "
         "umount $d/r $d; rmdir $d"], capture_output=True, text=True)
    if probe.returncode != 0:
        raise Unavailable("unshare or overlayfs on / unavailable: " + probe.stderr.strip())


@dataclasses.dataclass
class RunResult:
    argv: list
    status: int
    stdout: str
    stderr: str
    seconds: float
    peak_rss_kib: int | None = None


# How long a child that qemu-user forked for a command may stay the emulated program before it
# counts as the emulator's fork hang. Its own steps before the exec (signal mask, process
# group, two descriptors) take milliseconds even on a busy machine; the default command limit
# (300 s) is well beyond, so the hang is seen before the program's own deadline ends the child.
EMULATOR_HANG_SECONDS = 60


def _read(path, mode="r"):
    with contextlib.suppress(OSError), open(path, mode) as f:
        return f.read()
    return b"" if "b" in mode else ""


def _started(stat_path):
    """When the process or thread of a /proc stat file started, in seconds after boot."""
    line = _read(stat_path)
    if not line:
        return None
    return int(line[line.rindex(")") + 2:].split()[19]) / os.sysconf("SC_CLK_TCK")  # field 22


def _age(pid):
    """Seconds since `pid` started, or None once it is gone."""
    start = _started("/proc/%d/stat" % pid)
    uptime = _read("/proc/uptime").split()
    if start is None or not uptime:
        return None
    return float(uptime[0]) - start


def emulator_stuck_children(pid, older_than=0.0):
    """Processes below `pid` that qemu-user forked to start a command and that are still the
    emulated program, `older_than` seconds after they started: qemu 7.2 carries out
    posix_spawn as a plain fork, and such a child sometimes blocks inside qemu before its exec,
    holding the program's pipe open for ever. On the real machine posix_spawn's child shares
    its parent's memory until the exec, and this cannot happen. Pairs (child, its parent)."""
    stuck, todo = [], [pid]
    while todo:
        parent = todo.pop()
        kids = []
        with contextlib.suppress(OSError):
            for task in os.listdir("/proc/%d/task" % parent):
                kids += [int(k) for k in _read("/proc/%d/task/%s/children"
                                               % (parent, task)).split()]
        for kid in kids:
            line = _read("/proc/%d/cmdline" % kid, "rb")
            if line.startswith(QEMU_BINFMT.encode()) and line == _read(
                    "/proc/%d/cmdline" % parent, "rb"):
                age = _age(kid)
                if age is not None and age >= older_than:
                    stuck.append((kid, parent))
        todo += kids
    return stuck


# The x86-64 numbers of the calls a blocked thread is usually found in.
SYSCALL_NAMES = {"0": "read", "7": "poll", "23": "select", "61": "wait4", "202": "futex",
                 "230": "clock_nanosleep", "232": "epoll_wait", "247": "waitid", "270": "pselect6",
                 "271": "ppoll", "281": "epoll_pwait"}


def _tasks(pid, fork=None):
    """Each thread of `pid`: what it is blocked in, as the machine sees it, and when it started
    against `fork` (seconds after boot): a thread that started after the fork was not there
    when it happened. Under qemu-user all threads share one name; the futex a thread waits on
    is placed by the mapping that holds it: the guest's memory or qemu's own."""
    maps, named = [], "nothing"
    for m in _read("/proc/%d/maps" % pid).splitlines():
        f = m.split(None, 5)
        lo, hi = (int(x, 16) for x in f[0].split("-"))
        if len(f) > 5:
            named = f[5]
            maps.append((lo, hi, named))
        else:  # an anonymous mapping: the data of the file mapped just before, or a heap
            maps.append((lo, hi, "anonymous memory after " + named))
    out = []
    with contextlib.suppress(OSError):
        for tid in sorted(os.listdir("/proc/%d/task" % pid), key=int):
            base = "/proc/%d/task/%s/" % (pid, tid)
            stat_line = _read(base + "stat")
            state = stat_line[stat_line.rindex(")") + 2:].split()[0] if stat_line else "?"
            call = _read(base + "syscall").split()
            where = ""
            if call and call[0] == "202" and len(call) > 1:  # futex on x86-64: its word
                addr = int(call[1], 16)
                where = " futex word in " + next((name for lo, hi, name in maps
                                                  if lo <= addr < hi), "no mapping")
            stack = " <- ".join(line.split("] ", 1)[-1] for line in
                                _read(base + "stack").splitlines()[:4])
            name = SYSCALL_NAMES.get(call[0], "") if call else ""
            began = _started(base + "stat")
            when = ""
            if fork is not None and began is not None:
                when = (" started %.2f s before the fork," % (fork - began) if began <= fork
                        else " started %.2f s after the fork," % (began - fork))
            out.append("    thread %s (%s)%s state %s, wchan %s, syscall %s%s%s; kernel: %s" % (
                tid, _read(base + "comm").strip(), when, state, _read(base + "wchan") or "-",
                " ".join(call[:3]) or "-", " (%s)" % name if name else "", where,
                stack or "-"))
    return out


def emulator_hang_evidence(kid, parent, log_tail=""):
    """What the harness records about a stuck child before it ends it."""
    age = _age(kid) or 0.0
    argv = b" ".join(guest_argv(_read("/proc/%d/cmdline" % parent, "rb"))).decode(
        errors="replace")
    lines = ["emulator hang: pid %d, forked by pid %d (%s), is still qemu running its parent's "
             "program %.0f s after the fork: it never reached its exec" % (kid, parent, argv, age),
             "  the parent, %d threads:" % len(_tasks(parent))]
    fork = _started("/proc/%d/stat" % kid)
    lines += _tasks(parent, fork)
    lines += ["  the stuck child:"] + _tasks(kid, fork)
    if log_tail:
        lines += ["  the program's log ends:"] + ["    " + l for l in log_tail.splitlines()]
    return "\n".join(lines)


class Running:
    """A stowline process started in a hub; `wait` has a deadline. A watcher looks for the
    emulator's fork hang while it runs: a child found stuck is recorded in `hangs` with the
    evidence, then killed by its pid, so that the program goes on (its command fails) and the
    case can tell this fault from any other."""

    def __init__(self, proc, argv, hangs=None, log=None):
        self.proc, self.argv, self.started = proc, argv, time.monotonic()
        self.hangs = hangs if hangs is not None else []
        self.ended = threading.Event()
        self.watcher = threading.Thread(target=self._watch, args=(log,), daemon=True)
        self.watcher.start()

    def _watch(self, log):
        seen = set()
        while not self.ended.wait(1.0) and self.proc.poll() is None:
            for kid, parent in emulator_stuck_children(self.proc.pid, EMULATOR_HANG_SECONDS):
                if kid in seen:
                    continue
                seen.add(kid)
                tail = ""
                with contextlib.suppress(Exception):
                    tail = "\n".join(log().splitlines()[-3:]) if log else ""
                evidence = emulator_hang_evidence(kid, parent, tail)
                # Not yet reaped by its parent, so the pid is still this child's.
                with contextlib.suppress(ProcessLookupError):
                    os.kill(kid, signal.SIGKILL)
                self.hangs.append(evidence + "\n  ended by SIGKILL to pid %d" % kid)

    def alive(self):
        return self.proc.poll() is None

    def wait(self, timeout):
        try:
            out, err = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            stuck = [kid for kid, _ in emulator_stuck_children(self.proc.pid)]
            self.proc.kill()  # the nsenter parent; the hub's teardown ends the rest
            # The program itself may outlive nsenter and keep the output open until then.
            with contextlib.suppress(subprocess.TimeoutExpired):
                self.proc.communicate(timeout=10)
            self.ended.set()
            raise AssertionError("stowline %s did not end within %d s%s" % (
                " ".join(self.argv), timeout, "; qemu-user forked a child for a command that "
                "never reached its exec (pids %s): the emulator hung, see the README" % stuck
                if stuck else ""))
        finally:
            if self.proc.poll() is not None:
                self.ended.set()
        self.watcher.join()
        return RunResult(self.argv, self.proc.returncode, out, err,
                         time.monotonic() - self.started)


class SimHub:
    def __init__(self, binary, options=None, name="hub", results_dir=None):
        self.binary = os.path.abspath(binary) if binary else None
        self.options = options or HubOptions()
        self.name = name
        self.results_dir = results_dir
        self.lock = threading.Lock()
        self.proc = None
        # The emulator's fork hangs seen in this hub's runs, each with its evidence.
        self.emulator_hangs = []

    # Life cycle.
    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        self.base = tempfile.mkdtemp(prefix="simhub.")
        opts = dataclasses.asdict(self.options)
        opts.update(binary=self.binary, base=self.base)
        self.agent_log = tempfile.NamedTemporaryFile(prefix="simhub-agent.", suffix=".log")
        self.proc = subprocess.Popen(
            ["unshare", "--mount", "--net", "--pid", "--fork", "--kill-child",
             "--propagation", "private", "--", "/usr/bin/python3", "-I",
             os.path.abspath(__file__), "agent", json.dumps(opts)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.agent_log, text=True)
        reply = self._reply(120)
        if not reply.get("ok"):
            self.stop()
            raise RuntimeError("hub did not start: %s" % reply)
        self.pid = reply["pid"]
        self.ports = reply["ports"]
        self.root = "/proc/%d/root" % self.pid

    def stop(self):
        if not self.proc:
            return
        if self.results_dir:
            with contextlib.suppress(Exception):
                self.save_results(self.results_dir)
        with contextlib.suppress(Exception):
            self.proc.stdin.close()
        try:
            self.proc.wait(15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.proc = None
        with contextlib.suppress(OSError):
            os.rmdir(self.base)
        self.agent_log.close()

    def _reply(self, timeout):
        sel = selectors.DefaultSelector()
        sel.register(self.proc.stdout, selectors.EVENT_READ)
        if not sel.select(timeout):
            raise RuntimeError("hub agent did not answer within %d s" % timeout)
        line = self.proc.stdout.readline()
        if not line:
            self.agent_log.seek(0)
            raise RuntimeError("hub agent ended: " + self.agent_log.read().decode()[-3000:])
        return json.loads(line)

    def peer(self, action, name):
        with self.lock:
            self.proc.stdin.write(json.dumps({"op": action, "peer": name}) + "\n")
            self.proc.stdin.flush()
            reply = self._reply(60)
        if not reply.get("ok"):
            raise RuntimeError("%s %s: %s" % (action, name, reply))

    # Commands inside the hub.
    def command(self, argv, user=USER, **popen):
        prefix = ["nsenter", "--target", str(self.pid), "--mount", "--net", "--pid", "--root",
                  "--wd", "--", "/usr/bin/env", "-i", PATH_ENV, "LANG=C.UTF-8",
                  "HOME=/nonexistent"]
        if user != "root":
            prefix += ["setpriv", "--reuid=" + user, "--regid=" + user, "--init-groups", "--"]
        return subprocess.Popen(prefix + list(argv), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                umask=0o022, **popen)

    def start_stowline(self, *args, user=USER):
        return Running(self.command(["/usr/bin/stowline", *args], user), list(args),
                       self.emulator_hangs, self.log)

    def stowline(self, *args, user=USER, timeout=400, measure=False):
        """Runs stowline and waits for it. `measure`: under GNU time, which adds the run's
        peak resident set (KiB) to the result: the largest of the program's process and the
        commands it started and waited for (the program through qemu for another
        architecture, with qemu's own memory)."""
        if not measure:
            return self.start_stowline(*args, user=user).wait(timeout)
        out = "/tmp/simhub-measure.%d" % time.monotonic_ns()
        r = Running(self.command(["/usr/bin/time", "-f", "%M", "-o", out,
                                  "/usr/bin/stowline", *args], user), list(args),
                    self.emulator_hangs, self.log).wait(timeout)
        # GNU time's last line is the figure; a line before it notes a non-zero status.
        lines = self.read(out, "r").splitlines() if self.exists(out) else []
        if lines and lines[-1].strip().isdigit():
            r.peak_rss_kib = int(lines[-1])
        return r

    def run(self, argv, user="root", timeout=300):
        """Runs a program in the hub and waits for it; the result holds status and output."""
        return Running(self.command(argv, user), list(argv), self.emulator_hangs,
                       self.log).wait(timeout)

    def tree(self, tops, skip=()):
        """Every entry below the hub folders `tops`, except the paths in `skip` and what lies
        below them (see `tree`)."""
        return tree(self.root, tops, skip)

    def sh(self, line, user="root", timeout=60):
        proc = self.command(["/bin/sh", "-c", line], user)
        out, err = proc.communicate(timeout=timeout)
        if proc.returncode:
            raise RuntimeError("%s: %s" % (line, err))
        return out

    # Files inside the hub.
    def path(self, hub_path):
        return self.root + hub_path

    def read(self, hub_path, mode="rb"):
        with open(self.path(hub_path), mode) as f:
            return f.read()

    def exists(self, hub_path):
        return os.path.lexists(self.path(hub_path))

    def listdir(self, hub_path):
        return sorted(os.listdir(self.path(hub_path)))

    def write(self, hub_path, data, owner=None, group=None, mode=None):
        p = self.path(hub_path)
        with open(p, "wb" if isinstance(data, bytes) else "w") as f:
            f.write(data)
        self.chown(hub_path, owner, group)
        if mode is not None:
            os.chmod(p, mode)

    def _ids(self, kind):
        table = {}
        for line in self.read("/etc/" + kind, "r").splitlines():
            fields = line.split(":")
            if len(fields) > 2:
                table[fields[0]] = int(fields[2])
        return table

    def chown(self, hub_path, owner=None, group=None):
        if owner or group:
            os.chown(self.path(hub_path), self._ids("passwd")[owner] if owner else -1,
                     self._ids("group")[group] if group else -1)

    def fault(self, name, **options):
        """Injects a stand-in fault (see tests/e2e/hub/standin.py)."""
        self.write("%s/faults/%s" % (SIM, name), json.dumps(options))

    def set_mode(self, peer, mode):
        """Behaviour switches of the core-service or cloud stand-in."""
        self.write("%s/%s/mode.json" % (SIM, peer), json.dumps(mode))

    # What the hub looks like.
    def log(self):
        return self.read(LOG_FILE, "r") if self.exists(LOG_FILE) else ""

    def _jsonl(self, hub_path):
        if not self.exists(hub_path):
            return []
        return [json.loads(l) for l in self.read(hub_path, "r").splitlines() if l.strip()]

    def calls(self):
        return self._jsonl(CALLS)

    def mqtt_messages(self):
        return [m for m in self._jsonl(MQTT_MESSAGES) if not m["topic"].startswith("simhub/")]

    def quorith_requests(self):
        return self._jsonl(QUORITH_REQUESTS)

    def cloud_requests(self):
        return self._jsonl(CLOUD_REQUESTS)

    def services(self):
        return {s: self.read("%s/services/%s" % (SIM, s), "r").strip() for s in SERVICES}

    def archives(self):
        return [n for n in self.listdir(STORAGE) if n.endswith(".zip")]

    def working_folders(self):
        return {d: self.listdir(d) for d in (BACKUP_DIR, SNAPSHOT_DIR) if self.exists(d)}

    def state(self):
        """The hub's state that a backup covers: every app file's digest, owner, group and mode,
        the core database and the controller memory."""
        users = {v: k for k, v in self._ids("passwd").items()}
        groups = {v: k for k, v in self._ids("group").items()}
        state = {}
        for f in APP_FILES:
            p = self.path(f.path)
            if not os.path.lexists(p):
                state[f.path] = "missing"
                continue
            st = os.lstat(p)
            state[f.path] = {"sha256": hashlib.sha256(self.read(f.path)).hexdigest(),
                             "owner": users.get(st.st_uid, st.st_uid),
                             "group": groups.get(st.st_gid, st.st_gid),
                             "mode": oct(st.st_mode)}
        state["core database"] = hashlib.sha256(self.read(DB_FILE)).hexdigest()
        state["controller memory"] = hashlib.sha256(self.read(ZWAVE_DEVICE)).hexdigest()
        return state

    def change(self, salt="changed"):
        """Changes every component: database rows, controller memory, app files' content, owners
        and modes, and one file removed."""
        # SQLite resolves /proc/<pid>/root to the machine's root, so it edits a copy.
        with tempfile.TemporaryDirectory() as tmp:
            db = os.path.join(tmp, "db.sqlite")
            shutil.copyfile(self.path(DB_FILE), db)
            con = sqlite3.connect(db)
            con.execute("UPDATE devices SET room = ? WHERE id % 7 = 0", (salt,))
            con.execute("DELETE FROM blobs WHERE id > 15")
            con.commit()
            con.close()
            with open(db, "rb") as f:
                self.write(DB_FILE, f.read())
        with open(self.path(ZWAVE_DEVICE), "r+b") as f:
            f.write(_content(salt, 4096))
        changes = {
            "/var/lib/larkbell/settings.json": dict(owner="root", group="root", mode=0o600),
            "/var/lib/larkbell/my scenes.db": dict(mode=0o640),
            "/etc/tidewatch/tidewatch.conf": dict(group="root", mode=0o666),
            "/var/lib/quietnote/notes.txt": dict(owner="larkbell", mode=0o644),
            "/usr/local/lib/quietnote/hook.sh": dict(mode=0o700),
        }
        for path, attrs in changes.items():
            self.write(path, _content(salt + path, 777), **attrs)
        os.unlink(self.path("/opt/tidewatch/data/state.bin"))

    def save_results(self, dest):
        """Copies what a reader wants after a run: the log, the call record, the messages seen,
        the peers' records and the agent's own log."""
        os.makedirs(dest, exist_ok=True)
        for src, name in ((LOG_DIR, "stowline-log"), (CALLS, "calls.log"),
                          (MQTT_MESSAGES, "mqtt-messages.log"), (BROKER_LOG, "broker.log"),
                          (QUORITH_REQUESTS, "quorith-requests.log"),
                          (CLOUD_REQUESTS, "cloud-requests.log"),
                          (CONFIG_FILE, "config.json"), (HUB_FILE, "hub.json")):
            p = self.path(src)
            if os.path.isdir(p):
                shutil.copytree(p, os.path.join(dest, name), dirs_exist_ok=True)
            elif os.path.exists(p):
                shutil.copyfile(p, os.path.join(dest, name))
        self.agent_log.seek(0)
        with open(os.path.join(dest, "agent.log"), "wb") as f:
            f.write(self.agent_log.read())
        if self.emulator_hangs:
            with open(os.path.join(dest, "emulator-hang.txt"), "w") as f:
                f.write("\n\n".join(self.emulator_hangs) + "\n")


# ----------------------------------------------------------------------------------------
# Archive helpers (shared by the tests and the demo).

def archive_entries(data):
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        return {i.filename: z.read(i.filename) for i in z.infolist()}


def rebuild_archive(data, drop=(), replace=None, prepend=None):
    """A copy of an archive with entries left out, replaced, or put in front."""
    out = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(data)) as src, \
            zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as dst:
        for name, content in (prepend or {}).items():
            dst.writestr(name, content)
        for info in src.infolist():
            if info.filename in drop:
                continue
            content = (replace or {}).get(info.filename, src.read(info.filename))
            dst.writestr(info, content)
    return out.getvalue()


# ----------------------------------------------------------------------------------------
# The demo: one backup and one restore, told as a hub operator would want to read it.

def _log_lines(log, *needles):
    return [l for l in log.splitlines() if any(n in l for n in needles)]


def demo(binary, out_dir):
    print("Starting the simulated hub (private namespaces, overlay root, peers on loopback)...")
    with SimHub(binary, name="demo", results_dir=out_dir) as hub:
        before = hub.state()
        print("  hub is up: broker 127.0.0.1:1883, core service ws://127.0.0.1:%d/ws, cloud "
              "https://127.0.0.1:%d" % (hub.ports["quorith"], hub.ports["cloud"]))
        print("\n== Backup: stowline -b  (takes about 30 s: the Z-Wave pauses are real)")
        r = hub.stowline("-b")
        print("  exit status %d after %.0f s" % (r.status, r.seconds))
        archives = hub.archives()
        if r.status != 0 or not archives:
            print("  backup failed; last log lines:")
            print("    " + "\n    ".join(hub.log().splitlines()[-15:]))
            return 1
        name = archives[-1]
        data = hub.read(STORAGE + "/" + name)
        print("  archive: %s/%s, %d bytes" % (STORAGE, name, len(data)))
        with zipfile.ZipFile(io.BytesIO(data)) as z:
            for info in z.infolist():
                print("    %-32s %8d bytes  %s" % (info.filename, info.file_size,
                                                   oct(info.external_attr >> 16 & 0o777)))
        entries = archive_entries(data)
        calls = hub.calls()
        print("  what each component did:")
        zw = [c for c in calls if c["prog"] in ("zgw_backup.sh", "zw_programmer", "zv-zw-flash")]
        svc = [" ".join(c["args"]) for c in calls if c["prog"] in ("svc", "systemctl")]
        print("    Z-Wave controller: %s; services: %s" % (
            ", ".join("%s %s" % (c["prog"], " ".join(c["args"])) for c in zw), "; ".join(svc)))
        db = entries.get("quorith_storage.sqlite", b"")
        print("    core database: %d bytes fetched over the WebSocket (%s)" % (
            len(db), "equal to the service's file" if db == hub.read(DB_FILE) else "DIFFERS"))
        info = json.loads(entries.get("app_file.info", b"{}") or b"{}")
        for app, files in sorted(info.items()):
            for path, attrs in sorted(files.items()):
                print("    app %-9s %-36s %s" % (app, path, " ".join(attrs)))
        manifest = entries.get("checksum.md5", b"").decode()
        print("    manifest: %d lines" % len(manifest.splitlines()))

        print("\n== Changing the hub: database rows, controller memory, app files, owners, modes")
        hub.change()
        changed = hub.state()
        print("  %d of %d items differ from the backup" % (
            sum(changed[k] != before[k] for k in before), len(before)))

        print("\n== Restore: stowline -r %s/%s  (about 50 s)" % (STORAGE, name))
        calls_before = len(hub.calls())
        r = hub.stowline("-r", STORAGE + "/" + name)
        print("  exit status %d after %.0f s" % (r.status, r.seconds))
        calls = hub.calls()[calls_before:]
        steps = []
        for c in calls:
            if c["prog"] in ("svc", "systemctl"):
                steps.append("%s %s" % (c["prog"], " ".join(c["args"])))
            elif c["prog"] in ("zgw_backup.sh", "zgw_recover.sh", "zv-zw-flash"):
                steps.append("%s %s" % (c["prog"], " ".join(c["args"])))
        edits = [q for q in hub.quorith_requests() if q.get("cmd") == "edit"]
        print("  what it did, in order (snapshot first, then the component restore):")
        for step in steps:
            print("    " + step)
        for q in edits:
            print("    core database handed back over the WebSocket: %s" % q.get("answer"))
        after = hub.state()
        print("  the hub compared with the backed-up state (content, owner, group, mode):")
        for key in before:
            if changed[key] == before[key]:
                verdict = "unchanged"
            elif after[key] == before[key]:
                verdict = "restored"
            elif isinstance(after[key], dict) and isinstance(before[key], dict):
                verdict = "NOT restored: " + ", ".join(
                    "%s %s instead of %s" % (k, after[key][k], before[key][k])
                    for k in before[key] if after[key][k] != before[key][k])
            else:
                verdict = "NOT restored"
            print("    %-36s %s" % (key, verdict))
        print("  services: " + ", ".join("%s %s" % kv for kv in hub.services().items()))
        print("  working folders: " + ", ".join(
            "%s %s" % (k, "empty" if not v else v) for k, v in hub.working_folders().items()))
        msgs = hub.mqtt_messages()
        for m in msgs:
            print("  site-sync seen by the subscriber: topic %s qos %s retain %s\n    %s" % (
                m["topic"], m["qos"], m["retain"], m["payload"]))
        if not msgs:
            print("  no site-sync message seen")
        for line in _log_lines(hub.log(), "Backup file is stored at", "Backup FAILED",
                               "Removed all temporary", "Sending sync request success",
                               "aborting restore", "could not"):
            print("    log: " + line)
        hub.save_results(out_dir)
        print("\nLogs and records of the run: %s (stowline-log/log.log, calls.log, "
              "mqtt-messages.log, ...)" % out_dir)
        ok = r.status == 0 and after == before and len(msgs) == 1
        print("RESULT: %s" % ("backup and restore round trip OK" if ok else "FAILED"))
        return 0 if ok else 1


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "agent":
        agent_main(json.loads(sys.argv[2]))
        return 0
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = parser.add_subparsers(dest="cmd", required=True)
    d = sub.add_parser("demo")
    d.add_argument("--binary", required=True)
    d.add_argument("--out", default=os.path.abspath("build/demo"))
    sub.add_parser("check", help="exit 0 when this machine can host a simulated hub")
    x = sub.add_parser("exec", help="run one command as zv-stowline in a fresh hub whose "
                       "/usr/bin/stowline is BINARY; prints its output, ends with its status")
    x.add_argument("--binary", required=True)
    x.add_argument("argv", nargs="+")
    args = parser.parse_args()
    try:
        check_host()
    except Unavailable as e:
        print("cannot start the simulated hub: %s" % e, file=sys.stderr)
        return 2
    if args.cmd == "check":
        return 0
    if args.cmd == "exec":
        with SimHub(args.binary, name="exec") as hub:
            r = hub.run(args.argv, user=USER)
            sys.stdout.write(r.stdout)
            sys.stderr.write(r.stderr)
            return r.status
    return demo(args.binary, args.out)


if __name__ == "__main__":
    sys.exit(main())
