#!/usr/bin/python3 -I
"""Stand-in for the Z-Wave gateway's recover script: "-b FILE" writes the controller memory
saved in the zip FILE back. It writes the chip directly, so it refuses while its services run."""
import os
import sys
import zipfile
sys.path.insert(0, "/usr/lib/simhub")
import standin

args = sys.argv[1:]
standin.record("zgw_recover.sh", args, zwave_running=standin.zwave_services_running())
if len(args) != 2 or args[0] != "-b":
    standin.fail("zgw_recover.sh: usage: zgw_recover.sh -b <file.zip>", 2)
if os.geteuid() != 0:
    standin.fail("zgw_recover.sh: must be run as root")
busy = standin.zwave_services_running()
if busy:
    standin.fail("zgw_recover.sh: controller busy (%s running), refusing to write" % ",".join(busy))
standin.hang_if("zgw_recover_hang", args)
if standin.fault("zgw_recover", args):
    standin.fail("zgw_recover.sh: controller rejected the NVM image")
try:
    with zipfile.ZipFile(args[1]) as z:
        memory = z.read("nvm.dat")
    with open(standin.ZWAVE_DEVICE, "r+b") as f:
        f.truncate(0)
        f.write(memory)
except (OSError, KeyError, zipfile.BadZipFile) as e:
    standin.fail("zgw_recover.sh: %s" % e)
print("NVM restored from %s" % args[1])
