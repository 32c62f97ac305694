#!/usr/bin/python3
"""Draws the application icon, icon.png: a dark rounded square holding an
8 x 8 grid of coloured pads, some of them unlit.

Uses only the standard library so that anyone can redraw it:
    /usr/bin/python3 assets/make_icon.py assets/icon.png
The output is deterministic, so redrawing an unchanged script leaves the
checked-in file byte for byte the same.

The build draws the icon theme's other sizes from the same shapes, each
anti-aliased at its own resolution rather than scaled down from the big one:
    /usr/bin/python3 assets/make_icon.py --size 48 icon-48.png
"""

import colorsys
import struct
import sys
import zlib

SIZE = 256  # the drawing's own units, and the size of assets/icon.png
SAMPLES = 4  # per axis; 16 samples per pixel smooth the rounded edges

BODY_MARGIN = 12.0
BODY_RADIUS = 44.0
BODY_COLOR = (24, 24, 28)
BODY_EDGE_COLOR = (58, 58, 66)
BODY_EDGE_WIDTH = 3.0

GRID_INSET = 30.0  # from the body's edge to the outer pads
PAD_GAP = 5.0
PAD_RADIUS = 3.5


def rounded_rect_contains(x, y, left, top, right, bottom, radius):
    cx = min(max(x, left + radius), right - radius)
    cy = min(max(y, top + radius), bottom - radius)
    dx, dy = x - cx, y - cy
    return left <= x <= right and top <= y <= bottom and dx * dx + dy * dy <= radius * radius


def pad_color(row, col):
    # A rainbow running down the diagonal, like a layout painted by hand; the
    # pads picked by the second rule are left unlit and show a fifth of it.
    hue = ((row + col) / 14.0 * 0.85 + 0.55) % 1.0
    r, g, b = colorsys.hsv_to_rgb(hue, 0.78, 1.0)
    color = (round(r * 255), round(g * 255), round(b * 255))
    if (row * 3 + col * 5) % 7 in (0, 4):
        return tuple((c + 2) // 5 for c in color)
    return color


def build_layout():
    body = (BODY_MARGIN, BODY_MARGIN, SIZE - BODY_MARGIN, SIZE - BODY_MARGIN)
    grid_left = body[0] + GRID_INSET
    grid_size = (body[2] - body[0]) - 2 * GRID_INSET
    pad = (grid_size - 7 * PAD_GAP) / 8
    pads = []
    for row in range(8):
        for col in range(8):
            left = grid_left + col * (pad + PAD_GAP)
            top = grid_left + row * (pad + PAD_GAP)
            pads.append(((left, top, left + pad, top + pad), pad_color(row, col)))
    return body, pads


def sample(x, y, body, pads):
    """Colour and coverage (0 or 1) of one sample point."""
    left, top, right, bottom = body
    if not rounded_rect_contains(x, y, left, top, right, bottom, BODY_RADIUS):
        return None
    for (pl, pt, pr, pb), color in pads:
        if pl <= x <= pr and pt <= y <= pb and rounded_rect_contains(x, y, pl, pt, pr, pb, PAD_RADIUS):
            return color
    w = BODY_EDGE_WIDTH
    inner = rounded_rect_contains(x, y, left + w, top + w, right - w, bottom - w, BODY_RADIUS - w)
    return BODY_COLOR if inner else BODY_EDGE_COLOR


def render(size):
    body, pads = build_layout()
    step = 1.0 / SAMPLES
    scale = SIZE / size  # exactly 1 at the drawing's own size
    rows = []
    for py in range(size):
        row = bytearray([0])  # PNG filter type "None"
        for px in range(size):
            acc = [0, 0, 0]
            hits = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = (px + (sx + 0.5) * step) * scale
                    y = (py + (sy + 0.5) * step) * scale
                    color = sample(x, y, body, pads)
                    if color is not None:
                        hits += 1
                        acc[0] += color[0]
                        acc[1] += color[1]
                        acc[2] += color[2]
            if hits:
                # Straight (not premultiplied) alpha, as PNG stores it.
                row += bytes((round(acc[0] / hits), round(acc[1] / hits), round(acc[2] / hits),
                              round(255 * hits / (SAMPLES * SAMPLES))))
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return b"".join(rows)


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png(size, raw):
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA, no interlace
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def main():
    args = sys.argv[1:]
    size = SIZE
    if args[:1] == ["--size"]:
        if len(args) < 2 or not args[1].isdigit() or not 8 <= int(args[1]) <= 1024:
            sys.exit("make_icon.py: --size takes a number of pixels from 8 to 1024")
        size = int(args[1])
        args = args[2:]
    out = args[0] if args else "icon.png"
    with open(out, "wb") as f:
        f.write(png(size, render(size)))


if __name__ == "__main__":
    main()
