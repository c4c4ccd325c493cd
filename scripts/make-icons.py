#!/usr/bin/env python3
"""Draw the Korvo icon (white "K" on an indigo rounded square) and write it as
RGBA PNGs: icons/{32x32,128x128,128x128@2x,256x256}.png and splash/icon.png.

Standard library only. Shapes are rasterised scanline by scanline: each
sub-row is intersected exactly with the shapes and the covered length is
spread over the pixels, so edges are anti-aliased in both directions.
"""

import math
import os
import struct
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Geometry in a unit square (0..1, y pointing down).
INSET = 0.0625            # transparent margin around the tile
RADIUS = 0.2              # tile corner radius
TILE = (0x5b, 0x4b, 0xdb)  # indigo
INK = (0xff, 0xff, 0xff)

# The "K", as convex polygons (their union is the letter).
GLYPH = [
    [(0.315, 0.265), (0.445, 0.265), (0.445, 0.735), (0.315, 0.735)],  # stem
    [(0.445, 0.490), (0.615, 0.265), (0.775, 0.265), (0.445, 0.665)],  # arm
    [(0.520, 0.545), (0.610, 0.440), (0.790, 0.735), (0.635, 0.735)],  # leg
]

SUBROWS = 8  # vertical supersampling per pixel


def tile_span(y):
    """Horizontal extent of the rounded tile on the line y, or None."""
    lo, hi = INSET, 1.0 - INSET
    if y < lo or y > hi:
        return None
    dy = max(lo + RADIUS - y, y - (hi - RADIUS), 0.0)
    dx = RADIUS - math.sqrt(max(RADIUS * RADIUS - dy * dy, 0.0))
    return lo + dx, hi - dx


def polygon_span(poly, y):
    """Horizontal extent of a convex polygon on the line y, or None."""
    xs = []
    for (x0, y0), (x1, y1) in zip(poly, poly[1:] + poly[:1]):
        if (y0 <= y <= y1 or y1 <= y <= y0) and y0 != y1:
            xs.append(x0 + (y - y0) * (x1 - x0) / (y1 - y0))
    return (min(xs), max(xs)) if xs else None


def union(spans):
    merged = []
    for a, b in sorted(spans):
        if merged and a <= merged[-1][1]:
            merged[-1][1] = max(merged[-1][1], b)
        else:
            merged.append([a, b])
    return merged


def accumulate(row, spans, size, weight):
    """Add the pixel coverage of the spans (unit coordinates) to row."""
    for a, b in spans:
        a, b = a * size, b * size
        for px in range(int(a), min(int(math.ceil(b)), size)):
            row[px] += (min(b, px + 1) - max(a, px)) * weight


def render(size):
    rows = []
    weight = 1.0 / SUBROWS
    for py in range(size):
        tile = [0.0] * size
        ink = [0.0] * size
        for sub in range(SUBROWS):
            y = (py + (sub + 0.5) / SUBROWS) / size
            span = tile_span(y)
            if span:
                accumulate(tile, [span], size, weight)
            glyph = [s for s in (polygon_span(p, y) for p in GLYPH) if s]
            accumulate(ink, union(glyph), size, weight)
        line = bytearray()
        for cover, k in zip(tile, ink):
            alpha = min(cover, 1.0)
            if alpha <= 0.0:
                line += b"\0\0\0\0"
                continue
            mix = min(k / alpha, 1.0)
            line += bytes(round(b + (i - b) * mix) for b, i in zip(TILE, INK))
            line.append(round(alpha * 255))
        rows.append(bytes(line))
    return rows


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def filter_rows(rows, choose, bpp=4):
    """Apply PNG filters; choose(candidates) picks the filter type per row."""
    out = bytearray()
    prev = bytes(len(rows[0]))
    for row in rows:
        left = bytes(bpp) + row[:-bpp]
        upleft = bytes(bpp) + prev[:-bpp]
        candidates = [
            row,
            bytes((x - a) & 255 for x, a in zip(row, left)),
            bytes((x - b) & 255 for x, b in zip(row, prev)),
            bytes((x - (a + b) // 2) & 255 for x, a, b in zip(row, left, prev)),
            bytes((x - paeth(a, b, c)) & 255
                  for x, a, b, c in zip(row, left, prev, upleft)),
        ]
        kind = choose(candidates)
        out.append(kind)
        out += candidates[kind]
        prev = row
    return bytes(out)


def smallest_sum(candidates):
    cost = [sum(v if v < 128 else 256 - v for v in c) for c in candidates]
    return cost.index(min(cost))


def compress(rows):
    """Smallest zlib stream over one filter type for all rows or per-row choice."""
    choices = [lambda _, k=k: k for k in range(5)] + [smallest_sum]
    return min((zlib.compress(filter_rows(rows, c), 9) for c in choices), key=len)


def png(rows):
    def chunk(tag, data):
        return (struct.pack(">I", len(data)) + tag + data
                + struct.pack(">I", zlib.crc32(tag + data)))

    size = len(rows)
    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr)
            + chunk(b"IDAT", compress(rows))
            + chunk(b"IEND", b""))


def main():
    targets = {
        32: ["icons/32x32.png"],
        128: ["icons/128x128.png", "splash/icon.png"],
        256: ["icons/128x128@2x.png", "icons/256x256.png"],
    }
    for size, paths in targets.items():
        data = png(render(size))
        for path in paths:
            full = os.path.join(ROOT, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "wb") as f:
                f.write(data)
            print(f"{path}: {size}x{size}, {len(data)} bytes")


if __name__ == "__main__":
    main()
