#!/usr/bin/env python3
"""Writes small PNG seeds for the PNG fuzz targets (standard library only)."""
import os, struct, zlib

HERE = os.path.dirname(os.path.abspath(__file__))

def chunk(t, d):
    return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xFFFFFFFF)

def png(w, h, ct, depth, rows, extra_before=b"", extra_after=b""):
    raw = b"".join(b"\0" + r for r in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, depth, ct, 0, 0, 0)) +
            extra_before + chunk(b"IDAT", zlib.compress(raw)) + extra_after + chunk(b"IEND", b""))

seeds = {
    "rgb8": png(3, 2, 2, 8, [bytes(range(9)), bytes(range(9, 18))]),
    "rgba8": png(2, 2, 6, 8, [bytes(range(8)), bytes(range(8, 16))]),
    "pal4_trns": png(4, 2, 3, 4, [b"\x01\x23", b"\x32\x10"],
                     chunk(b"PLTE", bytes(range(12))) + chunk(b"tRNS", b"\x00\x80")),
    "gray16": png(2, 2, 0, 16, [b"\x12\x34\xab\xcd", b"\x00\x01\xff\xff"],
                  chunk(b"pHYs", struct.pack(">IIB", 2835, 2835, 1))),
    "gray1_text": png(9, 1, 0, 1, [b"\xaa\x80"],
                      chunk(b"tEXt", b"Title\0Hello") +
                      chunk(b"zTXt", b"Raw profile type exif\0\0" +
                            zlib.compress(b"\nexif\n 8\n4578696600004d4d\n")),
                      chunk(b"iTXt", b"XML:com.adobe.xmp\0\0\0\0\0<x/>")),
}
for target in ("png", "png_metadata"):
    for name, data in seeds.items():
        with open(os.path.join(HERE, "corpus", target, name + ".png"), "wb") as f:
            f.write(data)
