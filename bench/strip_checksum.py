#!/usr/bin/env python3
"""strip_checksum.py BLOCK OUT: writes BLOCK's payload block with its frame's content checksum taken
out (the flag cleared, the last four frame bytes dropped, the trailer recomputed). Every compressed
block stays as it was, so the two frames differ only in the checksum the decoder computes.
"""
import struct
import sys


def main():
    source, target = sys.argv[1], sys.argv[2]
    with open(source, "rb") as f:
        block = bytearray(f.read())
    if block[:3] != b"QZX" or block[3:7] != b"\x28\xb5\x2f\xfd":
        raise SystemExit(f"strip_checksum: {source} is not a payload block")
    descriptor = 3 + 4
    if not block[descriptor] & 0x04:
        raise SystemExit(f"strip_checksum: {source} carries no content checksum")
    block[descriptor] &= ~0x04 & 0xFF
    frame_end = len(block) - 9
    stripped = block[:frame_end - 4] + b"\x00"
    stripped += struct.pack("<Q", len(stripped))
    with open(target, "wb") as f:
        f.write(stripped)


if __name__ == "__main__":
    main()
