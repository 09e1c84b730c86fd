#!/usr/bin/env python3
"""Writes the two icons of the command window (32x32 and 16x16, 32-bit) into a folder."""
import struct
import sys


def icon(size, rgb):
    pixels = bytearray()
    for y in range(size):
        for x in range(size):
            edge = x in (0, size - 1) or y in (0, size - 1)
            r, g, b = (255, 255, 255) if edge else rgb
            pixels += bytes((b, g, r, 255))
    mask = bytes(((size + 31) // 32) * 4 * size)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(pixels) + len(mask), 0, 0, 0, 0)
    image = header + bytes(pixels) + mask
    return struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(image), 22) + image


if __name__ == "__main__":
    out = sys.argv[1]
    with open(out + "/app.ico", "wb") as f:
        f.write(icon(32, (32, 96, 160)))
    with open(out + "/small.ico", "wb") as f:
        f.write(icon(16, (32, 96, 160)))
