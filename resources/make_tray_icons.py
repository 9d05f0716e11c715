#!/usr/bin/env python3
"""Turns resources/logo.png into the tray item's pixmaps (build step).

Writes two files of records, each record a 32-bit big-endian width, a
32-bit big-endian height and width * height pixels of 4 bytes A, R, G, B
(ARGB32 in network byte order, as the tray protocol carries them):
  NORMAL     the logo at every size in SIZES
  ATTENTION  the same with a red warning badge in the lower right corner

Standard library only: the PNG is decoded with zlib.

Usage: make_tray_icons.py LOGO.png NORMAL.bin ATTENTION.bin
"""
import struct
import sys
import zlib

SIZES = (22, 24, 32, 48, 64)
BADGE = (214, 40, 40)
SS = 4  # badge samples per axis per pixel


def read_png_rgba(path):
    """(width, height, rows of RGBA bytes) of an 8-bit RGBA, non-interlaced PNG."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError(f"{path}: not a PNG file")
    pos, idat, header = 8, bytearray(), None
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    if header is None:
        raise ValueError(f"{path}: no IHDR chunk")
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour != 6 or interlace != 0:
        raise ValueError(f"{path}: only 8-bit RGBA without interlacing is supported")
    raw = zlib.decompress(bytes(idat))
    stride = width * 4
    rows, previous = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind = raw[start]
        line = bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            left = line[i - 4] if i >= 4 else 0
            up = previous[i]
            up_left = previous[i - 4] if i >= 4 else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - up_left
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - up_left)
                pred = left if pa <= pb and pa <= pc else (up if pb <= pc else up_left)
                line[i] = (line[i] + pred) & 0xFF
            elif kind != 0:
                raise ValueError(f"{path}: unknown filter {kind}")
        rows.append(line)
        previous = line
    return width, height, rows


def weights(source, target):
    """For each target index, the (source index, share) pairs of a box filter."""
    scale = source / target
    out = []
    for t in range(target):
        lo, hi = t * scale, (t + 1) * scale
        pairs, s = [], int(lo)
        while s < hi and s < source:
            share = min(hi, s + 1) - max(lo, s)
            if share > 0:
                pairs.append((s, share / scale))
            s += 1
        out.append(pairs)
    return out


def scaled(width, height, rows, size):
    """The image scaled to size x size, averaged with premultiplied alpha; RGBA floats."""
    wx, wy = weights(width, size), weights(height, size)
    pixels = []
    for ty in range(size):
        for tx in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy, fy in wy[ty]:
                row = rows[sy]
                for sx, fx in wx[tx]:
                    f = fy * fx
                    r, g, b, a = row[sx * 4:sx * 4 + 4]
                    acc[0] += r * a * f
                    acc[1] += g * a * f
                    acc[2] += b * a * f
                    acc[3] += a * f
            if acc[3] > 0:
                pixels.append([acc[0] / acc[3], acc[1] / acc[3], acc[2] / acc[3], acc[3] / 255])
            else:
                pixels.append([0.0, 0.0, 0.0, 0.0])
    return pixels


def badge_sample(x, y, size):
    """Colour and coverage of the warning badge at one point, or None outside it."""
    cx = cy = size * 0.72
    radius = size * 0.28
    dx, dy = x - cx, y - cy
    d2 = dx * dx + dy * dy
    if d2 > radius * radius:
        return None
    if d2 > (radius * 0.84) ** 2:
        return (255, 255, 255)  # white rim, to stand out on any panel
    bar_half = max(0.6, size * 0.035)
    if abs(dx) <= bar_half and cy - radius * 0.58 <= y <= cy + radius * 0.12:
        return (255, 255, 255)
    if dx * dx + (y - (cy + radius * 0.40)) ** 2 <= (bar_half * 1.25) ** 2:
        return (255, 255, 255)
    return BADGE


def with_badge(pixels, size):
    out = []
    for py in range(size):
        for px in range(size):
            base = pixels[py * size + px]
            acc, hits = [0.0, 0.0, 0.0], 0
            for sy in range(SS):
                for sx in range(SS):
                    c = badge_sample(px + (sx + 0.5) / SS, py + (sy + 0.5) / SS, size)
                    if c is not None:
                        hits += 1
                        for i in range(3):
                            acc[i] += c[i]
            cover = hits / (SS * SS)
            if cover == 0:
                out.append(base)
                continue
            colour = [acc[i] / hits for i in range(3)]
            alpha = cover + base[3] * (1 - cover)
            mixed = [(colour[i] * cover + base[i] * base[3] * (1 - cover)) / alpha for i in range(3)]
            out.append([*mixed, alpha])
    return out


def record(size, pixels):
    data = bytearray(struct.pack(">II", size, size))
    for r, g, b, a in pixels:
        data += bytes((round(a * 255), round(r), round(g), round(b)))
    return bytes(data)


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    width, height, rows = read_png_rgba(sys.argv[1])
    normal, attention = bytearray(), bytearray()
    for size in SIZES:
        pixels = scaled(width, height, rows, size)
        normal += record(size, pixels)
        attention += record(size, with_badge(pixels, size))
    for path, data in ((sys.argv[2], normal), (sys.argv[3], attention)):
        with open(path, "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
