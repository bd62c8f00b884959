#!/usr/bin/env python3
"""Draws the two page images with nothing but the standard library.

    python3 native/cmd/kelvam/assets/make-images.py [output folder]

The images go beside this script unless another folder is given.

product-logo.png  512x512 RGBA: the FenlorKelvam mark, a tunnel portal with
                  the light at its end, on a rounded blue tile; the corners
                  outside the tile are transparent.
app.png           512x512 RGB: the Fenlor emblem, a geometric "F" monogram on
                  a navy tile (no alpha; the page rounds its corners).

Shapes are described by signed distance functions and every pixel takes the
fraction of each shape that covers it, so the edges come out smooth without
super-sampling. The output is deterministic: running the script again gives
the same bytes.
"""

import math
import os
import struct
import sys
import zlib

SIZE = 512
HERE = os.path.dirname(os.path.abspath(__file__))
OUT = HERE


# ---------- signed distances (negative inside) ----------

def sd_circle(x, y, cx, cy, r):
    return math.hypot(x - cx, y - cy) - r


def sd_round_box(x, y, cx, cy, hw, hh, r):
    qx = abs(x - cx) - hw + r
    qy = abs(y - cy) - hh + r
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    inside = min(max(qx, qy), 0.0)
    return outside + inside - r


def sd_arch(x, y, cx, cy, radius, thickness, leg_bottom):
    """A portal: the upper half of a ring plus two straight legs down to
    leg_bottom, with round feet."""
    half = thickness / 2.0
    if y <= cy:
        d = abs(math.hypot(x - cx, y - cy) - radius) - half
    else:
        # Distance to the two vertical leg centre lines, clipped at the feet.
        yy = min(y, leg_bottom)
        d_left = math.hypot(x - (cx - radius), y - yy) - half
        d_right = math.hypot(x - (cx + radius), y - yy) - half
        d = min(d_left, d_right)
    return d


def sd_sparkle(x, y, cx, cy, r):
    """A four-pointed star with concave sides, (sqrt|dx| + sqrt|dy|)^2 = r,
    turned into an approximate distance by dividing by its gradient."""
    def f(u, v):
        return (math.sqrt(abs(u - cx)) + math.sqrt(abs(v - cy))) ** 2 - r
    value = f(x, y)
    if value > 2.0 * r:
        return value
    h = 0.25
    gx = (f(x + h, y) - f(x - h, y)) / (2 * h)
    gy = (f(x, y + h) - f(x, y - h)) / (2 * h)
    g = math.hypot(gx, gy)
    return value / g if g > 1e-6 else value


def coverage(d):
    """Fraction of a pixel covered by a shape whose edge is d pixels away."""
    if d <= -0.5:
        return 1.0
    if d >= 0.5:
        return 0.0
    return 0.5 - d


def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def hex_rgb(text):
    text = text.lstrip('#')
    return tuple(int(text[i:i + 2], 16) / 255.0 for i in (0, 2, 4))


def over(dst_rgb, dst_a, src_rgb, src_a):
    """Source-over compositing with straight (not premultiplied) colour."""
    out_a = src_a + dst_a * (1.0 - src_a)
    if out_a <= 0.0:
        return (0.0, 0.0, 0.0), 0.0
    rgb = tuple((src_rgb[i] * src_a + dst_rgb[i] * dst_a * (1.0 - src_a)) / out_a for i in range(3))
    return rgb, out_a


# ---------- PNG writing ----------

def png_chunk(kind, data):
    body = kind + data
    return struct.pack('>I', len(data)) + body + struct.pack('>I', zlib.crc32(body) & 0xFFFFFFFF)


def write_png(path, rows, channels):
    colour_type = 6 if channels == 4 else 2
    raw = bytearray()
    for row in rows:
        raw.append(0)  # filter: none
        raw.extend(row)
    data = b'\x89PNG\r\n\x1a\n'
    data += png_chunk(b'IHDR', struct.pack('>IIBBBBB', SIZE, SIZE, 8, colour_type, 0, 0, 0))
    data += png_chunk(b'IDAT', zlib.compress(bytes(raw), 9))
    data += png_chunk(b'IEND', b'')
    with open(path, 'wb') as f:
        f.write(data)


def to_byte(v):
    return max(0, min(255, int(round(v * 255.0))))


# ---------- the product logo ----------

def product_logo():
    top = hex_rgb('#2f80ff')
    bottom = hex_rgb('#0d3fb0')
    white = (1.0, 1.0, 1.0)
    depth = hex_rgb('#8fbaff')
    glow = hex_rgb('#7fe6ff')
    core = hex_rgb('#e9fdff')
    rows = []
    for py in range(SIZE):
        y = py + 0.5
        row = bytearray()
        for px in range(SIZE):
            x = px + 0.5
            tile = coverage(sd_round_box(x, y, 256, 256, 248, 248, 112))
            if tile <= 0.0:
                row.extend((0, 0, 0, 0))
                continue
            # Tile: a diagonal blue with a soft light from the upper left.
            t = min(1.0, max(0.0, (x * 0.45 + y * 0.9) / 700.0))
            rgb = mix(top, bottom, t)
            shine = max(0.0, 1.0 - math.hypot(x - 130, y - 90) / 330.0)
            rgb = mix(rgb, white, 0.16 * shine * shine)
            alpha = tile

            # Ground line under the portal.
            ground = coverage(sd_round_box(x, y, 256, 402, 150, 9, 9))
            rgb, alpha = over(rgb, alpha, white, 0.28 * ground * tile)

            # Inner portal ring for depth.
            inner = coverage(sd_arch(x, y, 256, 292, 62, 16, 384))
            rgb, alpha = over(rgb, alpha, depth, 0.55 * inner * tile)

            # Light at the end of the tunnel: a halo and a bright core.
            halo_d = math.hypot(x - 256, y - 318)
            halo = max(0.0, 1.0 - halo_d / 70.0)
            rgb, alpha = over(rgb, alpha, glow, 0.55 * halo * halo * tile)
            light = coverage(sd_circle(x, y, 256, 318, 21))
            rgb, alpha = over(rgb, alpha, core, light * tile)

            # The portal itself.
            portal = coverage(sd_arch(x, y, 256, 262, 122, 46, 380))
            rgb, alpha = over(rgb, alpha, white, portal * tile)

            # A small four-pointed sparkle at the upper right: the link
            # going out into the world.
            spark = coverage(sd_sparkle(x, y, 394, 118, 40))
            rgb, alpha = over(rgb, alpha, glow, spark * tile)

            row.extend((to_byte(rgb[0]), to_byte(rgb[1]), to_byte(rgb[2]), to_byte(alpha)))
        rows.append(row)
    write_png(os.path.join(OUT, 'product-logo.png'), rows, 4)


# ---------- the maker's emblem ----------

def maker_emblem():
    navy_top = hex_rgb('#1c2a45')
    navy_bottom = hex_rgb('#111a2e')
    white = (1.0, 1.0, 1.0)
    blue = hex_rgb('#3d8bff')
    cyan = hex_rgb('#5fd4f4')
    rows = []
    for py in range(SIZE):
        y = py + 0.5
        row = bytearray()
        for px in range(SIZE):
            x = px + 0.5
            t = min(1.0, max(0.0, y / SIZE))
            rgb = mix(navy_top, navy_bottom, t)
            shine = max(0.0, 1.0 - math.hypot(x - 420, y - 60) / 420.0)
            rgb = mix(rgb, blue, 0.22 * shine * shine)

            # The "F": a stem, a full top bar, a shorter middle bar, and a
            # square full stop that marks the brand.
            stem = coverage(sd_round_box(x, y, 196, 256, 32, 130, 18))
            top_bar = coverage(sd_round_box(x, y, 268, 158, 104, 32, 18))
            mid_bar = coverage(sd_round_box(x, y, 244, 262, 80, 30, 18))
            dot = coverage(sd_round_box(x, y, 356, 356, 30, 30, 12))
            rgb, _ = over(rgb, 1.0, white, max(stem, top_bar))
            rgb, _ = over(rgb, 1.0, mix(blue, cyan, min(1.0, max(0.0, (x - 170) / 160.0))), mid_bar)
            rgb, _ = over(rgb, 1.0, cyan, dot)

            # A fine frame line a little inside the edge.
            frame = abs(sd_round_box(x, y, 256, 256, 226, 226, 70)) - 1.5
            rgb, _ = over(rgb, 1.0, white, 0.08 * coverage(frame))

            row.extend((to_byte(rgb[0]), to_byte(rgb[1]), to_byte(rgb[2])))
        rows.append(row)
    write_png(os.path.join(OUT, 'app.png'), rows, 3)


if __name__ == '__main__':
    if len(sys.argv) > 1:
        OUT = sys.argv[1]
    product_logo()
    maker_emblem()
