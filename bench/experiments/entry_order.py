#!/usr/bin/env python3
"""entry_order.py APP_DIR LEVEL: compressed size of an application folder's entry stream in the
packer's order (the DLL first, then by path) and grouped by file extension (the DLL first, then
by extension, then by path), each through `zstd -LEVEL --long=27 -T0`. Prints both sizes."""
import os
import subprocess
import sys


def entries(root):
    names = []
    for base, _, files in os.walk(root):
        for f in files:
            names.append(os.path.relpath(os.path.join(base, f), root))
    return names


def stream(root, names):
    out = bytearray()
    for name in names:
        out += name.replace("/", "\\").encode("utf-16-le") + b"\0\0"
        data = open(os.path.join(root, name), "rb").read()
        out += len(data).to_bytes(8, "little") + data
    return bytes(out + b"\0\0")


def compressed(data, level):
    args = ["zstd", f"-{level}", "--long=27", "-T0", "-q", "-c"]
    if level > 19:
        args.insert(1, "--ultra")
    return len(subprocess.run(args, input=data, capture_output=True, check=True).stdout)


root, level = sys.argv[1], int(sys.argv[2])
names = entries(root)
dll = [n for n in names if "/" not in n and n.lower().endswith(".dll")]
rest = sorted(n for n in names if n not in dll)
by_name = dll + rest
by_kind = dll + sorted(rest, key=lambda n: (os.path.splitext(n)[1].lower(), n))
a = compressed(stream(root, by_name), level)
b = compressed(stream(root, by_kind), level)
print(f"level {level}: by name {a} bytes, by extension {b} bytes, ratio {b / a:.4f}")
