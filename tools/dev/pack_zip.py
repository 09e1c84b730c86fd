#!/usr/bin/env python3
"""Packs dist/ZURaziRorodi-win32.zip: the 32-bit Windows program, qvdialctl, the sample
configuration and the deployment note, under one ZURaziRorodi/ folder. Refuses programs
that are not 32-bit Windows ones.

    python3 tools/dev/pack_zip.py ROOT WIN32_BUILD_DIR OUT_ZIP
"""
import os
import sys
import zipfile

root, build, out = sys.argv[1], sys.argv[2], sys.argv[3]
files = [
    (os.path.join(build, "src/app/ZURaziRorodi.exe"), "ZURaziRorodi.exe"),
    (os.path.join(build, "tools/qvdialctl/qvdialctl.exe"), "qvdialctl.exe"),
    (os.path.join(root, "res/ZURaziRorodi.xml"), "ZURaziRorodi.xml"),
    (os.path.join(root, "res/ZURaziRorodiLogger.config"), "ZURaziRorodiLogger.config"),
    (os.path.join(root, "src/app/deploy/voice.conf"), "hwconfig/voice.conf"),
    (os.path.join(root, "src/app/deploy/DEPLOY.txt"), "DEPLOY.txt"),
]


def pe_machine(path):
    with open(path, "rb") as f:
        data = f.read(4096)
    off = int.from_bytes(data[0x3C:0x40], "little")
    return int.from_bytes(data[off + 4:off + 6], "little")


for src, name in files[:2]:
    if pe_machine(src) != 0x14C:
        sys.exit("dist: %s is not a 32-bit Windows program" % src)
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    for src, name in files:
        z.write(src, "ZURaziRorodi/" + name)
with zipfile.ZipFile(out) as z:
    for info in z.infolist():
        print("  %9d  %s" % (info.file_size, info.filename))
