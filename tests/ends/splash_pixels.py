#!/usr/bin/env python3
"""splash_pixels.py X Y W H SHOT.png...: for each screenshot, one line of counts of exact colours:
the splash image's body (#C83232) inside the rectangle X,Y,W,H where the splash must be; the
bar's colour (#00FF00) anywhere; and the test application's white window (#FFFFFF) in its
160 x 120 pixels at the screen's top left. Xvfb has no compositor, so only opaque pixels show
their colour exactly."""
import subprocess
import sys

BODY, BAR, WHITE = bytes((0xC8, 0x32, 0x32)), bytes((0x00, 0xFF, 0x00)), bytes((0xFF,) * 3)


def pixels(shot):
    size = subprocess.run(["identify", "-format", "%w %h", shot], check=True,
                          capture_output=True, text=True).stdout.split()
    raw = subprocess.run(["convert", shot, "-depth", "8", "rgb:-"], check=True,
                         capture_output=True).stdout
    return int(size[0]), int(size[1]), raw


def count(raw, width, colour, left, top, w, h):
    found = 0
    for y in range(top, top + h):
        row = raw[3 * (y * width + left):3 * (y * width + left + w)]
        found += sum(1 for i in range(0, len(row), 3) if row[i:i + 3] == colour)
    return found


def main():
    x, y, w, h = (int(v) for v in sys.argv[1:5])
    for shot in sys.argv[5:]:
        width, height, raw = pixels(shot)
        print(count(raw, width, BODY, x, y, w, h), count(raw, width, BAR, 0, 0, width, height),
              count(raw, width, WHITE, 0, 0, 160, 120))


main()
