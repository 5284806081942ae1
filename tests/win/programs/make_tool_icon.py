#!/usr/bin/env python3
"""Writes the test program's own icon: one 24-pixel image of a single colour, told apart from the
launcher's default icon by its size and its colour."""
import struct
import sys

size = 24
pixels = bytes((0x20, 0x30, 0xD0, 0xFF)) * (size * size)  # BGRA, opaque red
mask = bytes(((size + 31) // 32) * 4 * size)
bitmap = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(pixels) + len(mask), 0, 0, 0, 0)
bitmap += pixels + mask
header = struct.pack("<HHH", 0, 1, 1)
entry = struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(bitmap), 6 + 16)
with open(sys.argv[1], "wb") as out:
    out.write(header + entry + bitmap)
