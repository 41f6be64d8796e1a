#!/usr/bin/python3 -I
"""Stand-in for the Z-Wave gateway's backup script: "-b FILE" saves the controller memory into
the zip FILE. It reads the memory through the running gateway, so it needs zipgateway up."""
import os
import sys
import zipfile
sys.path.insert(0, "/usr/lib/simhub")
import standin

args = sys.argv[1:]
standin.record("zgw_backup.sh", args, zwave_running=standin.zwave_services_running())
if len(args) != 2 or args[0] != "-b":
    standin.fail("zgw_backup.sh: usage: zgw_backup.sh -b <file.zip>", 2)
if os.geteuid() != 0:
    standin.fail("zgw_backup.sh: must be run as root")
if standin.service_state("zipgateway") != "up":
    standin.fail("zgw_backup.sh: zipgateway is not running, cannot read the controller")
standin.hang_if("zgw_backup_hang", args)
if standin.fault("zgw_backup", args):
    standin.fail("zgw_backup.sh: controller did not answer the NVM read request")
try:
    with open(standin.ZWAVE_DEVICE, "rb") as f:
        memory = f.read()
    with zipfile.ZipFile(args[1], "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("nvm.dat", memory)
        z.writestr("gateway.txt", "zipgateway nvm backup\n")
except OSError as e:
    standin.fail("zgw_backup.sh: %s" % e)
print("NVM backup written to %s" % args[1])
