#!/usr/bin/env python3
"""splash_pixels.py X Y W H SHOT.png...: for each screenshot, one line of counts of exact colours:
the splash image's body (#C83232) and the bar's colour (#00FF00) inside the rectangle X,Y,W,H
where the splash must be; the test application's white window (#FFFFFF) in its 160 x 120
pixels at the screen's top left; and the face of wine's message box (#F5F5F5) in the 600 x 400
pixels around the rectangle's centre. Xvfb has no compositor, so only opaque pixels show
their colour exactly."""
import subprocess
import sys

BODY, BAR, WHITE = bytes((0xC8, 0x32, 0x32)), bytes((0x00, 0xFF, 0x00)), bytes((0xFF,) * 3)
BOX = bytes((0xF5,) * 3)


def pixels(shot):
    raw = subprocess.run(["convert", shot, "-depth", "8", "rgb:-"], check=True,
                         capture_output=True).stdout
    # The screenshot's width from its header: PNG's IHDR holds it at byte 16.
    with open(shot, "rb") as f:
        width = int.from_bytes(f.read(24)[16:20], "big")
    return width, raw


def count(raw, width, colour, left, top, w, h):
    found = 0
    for y in range(top, top + h):
        row = raw[3 * (y * width + left):3 * (y * width + left + w)]
        found += sum(1 for i in range(0, len(row), 3) if row[i:i + 3] == colour)
    return found


def main():
    x, y, w, h = (int(v) for v in sys.argv[1:5])
    for shot in sys.argv[5:]:
        width, raw = pixels(shot)
        print(count(raw, width, BODY, x, y, w, h), count(raw, width, BAR, x, y, w, h),
              count(raw, width, WHITE, 0, 0, 160, 120),
              count(raw, width, BOX, x + w // 2 - 300, y + h // 2 - 200, 600, 400))


main()
