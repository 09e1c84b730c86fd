#!/usr/bin/env python3
"""Writes a 92-byte i386 Linux program that only exits with 0: ./dev runs it to learn
whether this kernel runs 32-bit x86 code (some virtual machines' kernels do not:
"Exec format error").

    python3 tools/dev/i386_probe.py PATH
"""
import os
import struct
import sys

code = bytes.fromhex("b801000000" "31db" "cd80")  # exit(0) via int 0x80
base, hdr = 0x08048000, 52 + 32
elf = b"\x7fELF\x01\x01\x01" + bytes(9)
elf += struct.pack("<HHIIIIIHHHHHH", 2, 3, 1, base + hdr, 52, 0, 0, 52, 32, 1, 0, 0, 0)
elf += struct.pack("<IIIIIIII", 1, 0, base, base, hdr + len(code), hdr + len(code), 5, 0x1000)
with open(sys.argv[1], "wb") as f:
    f.write(elf + code)
os.chmod(sys.argv[1], 0o755)
