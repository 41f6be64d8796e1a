#!/usr/bin/python3 -I
"""The hub's restore script: "FOLDER DIR NAME" puts the saved copy FOLDER/NAME back as DIR plus
NAME without its "app_" prefix. An existing file keeps its owner and mode (only its content is
replaced); a missing one is created. It raises itself to root through sudo."""
import os
import shutil
import sys
sys.path.insert(0, "/usr/lib/simhub")
import standin

SELF = "/usr/share/zelvano/stowline/restore.sh"
args = sys.argv[1:]
if os.geteuid() != 0:
    os.execv("/usr/bin/sudo", ["sudo", "-n", SELF] + args)
standin.record("restore.sh", args)
if len(args) != 3 or not args[1].endswith("/") or "_" not in args[2]:
    standin.fail("restore.sh: usage: restore.sh <folder> <dir/> <app>_<file>", 2)
folder, directory, name = args
source = os.path.join(folder, name)
target = directory + name.split("_", 1)[1]
if standin.fault("restore.sh_" + name, [folder]):
    standin.fail("restore.sh: cannot write %s: Input/output error" % target)
if not os.path.isfile(source):
    standin.fail("restore.sh: %s: no such file" % source)
try:
    os.makedirs(directory, exist_ok=True)
    if os.path.exists(target):
        with open(source, "rb") as src, open(target, "r+b") as dst:
            dst.truncate(0)
            shutil.copyfileobj(src, dst)
    else:
        shutil.copyfile(source, target)
except OSError as e:
    standin.fail("restore.sh: %s" % e)
