#!/usr/bin/env python3
"""Writes the fuzz seeds of the TGA target into ../fuzz/corpus/tga/."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "fuzz", "corpus", "tga")


def tga(itype, bits, w, h, desc, pixels, cmap=b"", map_bits=0, map_count=0, ident=b""):
    head = struct.pack("<BBBHHBHHHHBB", len(ident), 1 if map_count else 0, itype, 0, map_count, map_bits,
                       0, 0, w, h, bits, desc)
    return head + ident + cmap + pixels


def rle(pixels, size):
    out = bytearray()
    px = [pixels[i:i + size] for i in range(0, len(pixels), size)]
    i = 0
    while i < len(px):
        j = i
        while j < len(px) and j - i < 128 and px[j] == px[i]:
            j += 1
        if j - i > 1:
            out += bytes([0x80 | (j - i - 1)]) + px[i]
            i = j
        else:
            k = i
            while k < len(px) and k - i < 128 and (k + 1 >= len(px) or px[k + 1] != px[k]):
                k += 1
            k = max(k, i + 1)
            out += bytes([k - i - 1]) + b"".join(px[i:k])
            i = k
    return bytes(out)


def extension():
    ext = bytearray(495)
    struct.pack_into("<H", ext, 0, 495)
    ext[2:8] = b"Author"
    struct.pack_into("<HHHHHH", ext, 367, 7, 14, 2021, 10, 11, 12)
    ext[379:384] = b"Job 1"
    ext[470:474] = bytes([255, 10, 20, 30])
    struct.pack_into("<HHHH", ext, 474, 1, 1, 22, 10)
    return bytes(ext)


def main():
    os.makedirs(OUT, exist_ok=True)
    w, h = 11, 5
    rgb = bytes((i * 13) % 256 for i in range(3 * w * h))
    rgba = bytes((i * 29) % 256 for i in range(4 * w * h))
    flat = bytes([1, 2, 3] * (w * h))
    idx = bytes((i * 3) % 16 for i in range(w * h))
    cmap32 = bytes(v for i in range(16) for v in (i * 16, 255 - i, i, i * 15))
    seeds = {
        "rgb24.tga": tga(2, 24, w, h, 0, rgb),
        "rgb24-rle-top.tga": tga(10, 24, w, h, 0x20, rle(flat[:30] + rgb[30:], 3)),
        "rgba32-rle-mirror.tga": tga(10, 32, w, h, 0x38, rle(rgba, 4)),
        "rgb16.tga": tga(2, 16, w, h, 0, bytes((i * 7) % 256 for i in range(2 * w * h))),
        "gray8-rle.tga": tga(11, 8, w, h, 0, rle(bytes((i // 3) % 256 for i in range(w * h)), 1)),
        "map32.tga": tga(1, 8, w, h, 0, idx, cmap32, 32, 16, b"id"),
        "map16-rle.tga": tga(9, 8, w, h, 0, rle(idx, 1), bytes(2 * 16), 16, 16),
        "bits1.tga": tga(3, 1, 16, 4, 0x20, bytes([0xA5, 0x5A] * 4)),
    }
    body = seeds["rgb24.tga"]
    ext = extension()
    seeds["rgb24-footer.tga"] = body + ext + struct.pack("<II", len(body), 0) + b"TRUEVISION-XFILE.\0"
    for name, data in seeds.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
