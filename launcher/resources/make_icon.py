#!/usr/bin/env python3
"""Writes the launcher's default icon: a dark tile with a light "T", in 16, 32 and 48 pixels."""
import struct
import sys


def image(size):
    rows = []
    for y in range(size):  # bottom-up, as BMP rows are stored
        row = bytearray()
        for x in range(size):
            top = size - 1 - y
            margin = size // 8
            inside = margin <= x < size - margin and margin <= top < size - margin
            bar = inside and top < margin + max(2, size // 6)
            stem = inside and abs(x - size // 2) <= max(1, size // 10)
            if bar or stem:
                row += bytes((0xF0, 0xE8, 0xE0, 0xFF))  # BGRA
            elif inside:
                row += bytes((0x60, 0x40, 0x20, 0xFF))
            else:
                row += bytes((0, 0, 0, 0))
        rows.append(bytes(row))
    pixels = b"".join(rows)
    mask_row = ((size + 31) // 32) * 4
    mask = bytes(mask_row * size)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(pixels) + len(mask), 0, 0, 0, 0)
    return header + pixels + mask


def main(path):
    sizes = (16, 32, 48)
    images = [image(s) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(path, "wb") as f:
        f.write(out + b"".join(images))


if __name__ == "__main__":
    main(sys.argv[1])
