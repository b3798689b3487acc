#!/usr/bin/env python3
"""Writes the icon and cursor fuzz seeds into corpus/ico/ (standard library only)."""
import os
import struct
import zlib


def dib(w, h, bits, color, and_rows, palette=()):
    hdr = struct.pack("<IiiHHIIiiII", 40, w, 2 * h, 1, bits, 0, len(color) + len(and_rows), 2835, 2835, 0, 0)
    pal = b"".join(bytes((b, g, r, 0)) for (r, g, b) in palette)
    return hdr + pal + color + and_rows


def rows(w, h, bits, fill):
    stride = ((w * bits + 31) // 32) * 4
    return bytes((fill + i) & 0xFF for i in range(stride * h))


def png(w, h):
    def chunk(t, body):
        return struct.pack(">I", len(body)) + t + body + struct.pack(">I", zlib.crc32(t + body) & 0xFFFFFFFF)
    raw = b"".join(b"\0" + bytes((x * 40) & 0xFF for x in range(w * 4)) for _ in range(h))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def container(kind, entries):
    out = struct.pack("<HHH", 0, kind, len(entries))
    offset = 6 + 16 * len(entries)
    body = b""
    for (w, h, colors, a, b, data) in entries:
        out += struct.pack("<BBBBHHII", w & 0xFF, h & 0xFF, colors, 0, a, b, len(data), offset)
        offset += len(data)
        body += data
    return out + body


gray16 = [(i * 17, i * 17, i * 17) for i in range(16)]
gray256 = [(i, i, i) for i in range(256)]
seeds = {
    "icon-1-4-8.ico": container(1, [
        (8, 8, 2, 1, 1, dib(8, 8, 1, rows(8, 8, 1, 0x55), rows(8, 8, 1, 0x0F), [(0, 0, 0), (255, 255, 255)])),
        (5, 3, 16, 1, 4, dib(5, 3, 4, rows(5, 3, 4, 0x12), rows(5, 3, 1, 0xA0), gray16)),
        (4, 4, 0, 1, 8, dib(4, 4, 8, rows(4, 4, 8, 3), rows(4, 4, 1, 0x30), gray256)),
    ]),
    "icon-24-32.ico": container(1, [
        (3, 3, 0, 1, 24, dib(3, 3, 24, rows(3, 3, 24, 9), rows(3, 3, 1, 0xE0))),
        (4, 2, 0, 1, 32, dib(4, 2, 32, rows(4, 2, 32, 0), rows(4, 2, 1, 0x90))),
    ]),
    "icon-png.ico": container(1, [(4, 4, 0, 1, 32, png(4, 4))]),
    "cursor.cur": container(2, [
        (6, 6, 2, 2, 3, dib(6, 6, 1, rows(6, 6, 1, 0x3C), rows(6, 6, 1, 0x81), [(0, 0, 0), (255, 255, 255)])),
        (2, 2, 0, 0, 0, dib(2, 2, 32, rows(2, 2, 32, 7), rows(2, 2, 1, 0x40))),
    ]),
}
os.makedirs("corpus/ico", exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join("corpus/ico", name), "wb") as f:
        f.write(data)
