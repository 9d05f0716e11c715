#!/usr/bin/env python3
"""Draws the Corvane logo, resources/logo.png: 120 x 120, 8-bit RGBA.

A rounded dark tile with an amber ring and a pulse line across it, drawn
with 4x4 supersampling for smooth edges. Standard library only.

Usage: resources/make_logo.py [output path]
"""
import math
import struct
import sys
import zlib

SIZE = 120
SS = 4  # samples per axis per pixel
ACCENT = (232, 185, 42)
ACCENT_DEEP = (229, 168, 0)
TILE_TOP = (38, 38, 38)
TILE_BOTTOM = (20, 20, 20)


def rounded_rect_inside(x, y, x0, y0, x1, y1, r):
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def segment_distance(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    qx, qy = ax + t * dx, ay + t * dy
    return math.hypot(px - qx, py - qy)


# The pulse: flat, a sharp peak, a dip, flat again (in pixel coordinates).
PULSE = [(22, 64), (44, 64), (52, 46), (60, 82), (68, 38), (76, 64), (98, 64)]


def sample(x, y):
    """Colour and alpha of one sub-sample point."""
    if not rounded_rect_inside(x, y, 2, 2, 118, 118, 26):
        return (0, 0, 0, 0.0)
    t = y / SIZE
    base = tuple(TILE_TOP[i] * (1 - t) + TILE_BOTTOM[i] * t for i in range(3))
    # Thin hairline just inside the tile edge.
    if not rounded_rect_inside(x, y, 3.2, 3.2, 116.8, 116.8, 24.8):
        base = tuple(min(255, c + 28) for c in base)
    r = math.hypot(x - 60, y - 60)
    colour = base
    # Amber ring with a soft glow under it.
    if abs(r - 40) <= 4.5:
        mix = min(1.0, max(0.0, (y - 20) / 80))
        colour = tuple(ACCENT[i] * (1 - mix) + ACCENT_DEEP[i] * mix for i in range(3))
    elif abs(r - 40) <= 9:
        glow = 0.18 * (1 - (abs(r - 40) - 4.5) / 4.5)
        colour = tuple(colour[i] * (1 - glow) + ACCENT[i] * glow for i in range(3))
    d = min(segment_distance(x, y, *PULSE[i], *PULSE[i + 1]) for i in range(len(PULSE) - 1))
    if d <= 3.2:
        colour = (245, 245, 245)
    return (*colour, 1.0)


def render():
    rows = []
    for py in range(SIZE):
        row = bytearray([0])  # filter type: none
        for px in range(SIZE):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SS):
                for sx in range(SS):
                    r, g, b, a = sample(px + (sx + 0.5) / SS, py + (sy + 0.5) / SS)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            n = SS * SS
            alpha = acc[3] / n
            if alpha > 0:
                rgb = [round(acc[i] / acc[3]) for i in range(3)]
            else:
                rgb = [0, 0, 0]
            row.extend([*rgb, round(alpha * 255)])
        rows.append(bytes(row))
    return b"".join(rows)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "resources/logo.png"
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + \
        chunk(b"IDAT", zlib.compress(render(), 9)) + chunk(b"IEND", b"")
    with open(out, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main()
