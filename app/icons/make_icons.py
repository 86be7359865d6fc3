#!/usr/bin/python3
"""Draws the application icon (a white Z on a blue rounded square) at every size the
executable and the packaging need, as 8-bit RGBA PNGs, and the Windows icon file that
holds the seven images of the icon group. Run it from this folder; its output is kept
in the tree."""
import struct
import zlib


def pixel(x, y, n):
    r = n * 0.2  # corner radius
    cx = min(max(x + 0.5, r), n - r)
    cy = min(max(y + 0.5, r), n - r)
    if (x + 0.5 - cx) ** 2 + (y + 0.5 - cy) ** 2 > r * r:
        return (0, 0, 0, 0)
    u, v = (x + 0.5) / n, (y + 0.5) / n
    bar = 0.14
    in_z = 0.22 <= u <= 0.78 and (
        0.22 <= v <= 0.22 + bar or 0.78 - bar <= v <= 0.78 or
        (0.22 <= v <= 0.78 and abs((1 - u) - (v - 0.0) + 0.0) < bar * 0.8))
    if in_z:
        return (255, 255, 255, 255)
    return (int(30 + 40 * v), int(90 + 60 * v), 220, 255)


def png(n):
    rows = b"".join(b"\x00" + bytes(c for x in range(n) for c in pixel(x, y, n)) for y in range(n))
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    head = struct.pack(">IIBBBBB", n, n, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head) + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")


sizes = [16, 24, 32, 48, 64, 128, 256]
images = [png(n) for n in sizes]
offset = 6 + 16 * len(images)
ico = struct.pack("<HHH", 0, 1, len(images))
for n, data in zip(sizes, images):
    ico += struct.pack("<BBBBHHII", n % 256, n % 256, 0, 0, 1, 32, len(data), offset)
    offset += len(data)
ico += b"".join(images)
open("icon.ico", "wb").write(ico)
for name, n in [("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256), ("icon.png", 512)]:
    open(name, "wb").write(png(n))
