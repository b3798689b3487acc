#!/usr/bin/env python3
"""Writes small seed files of the detect+load fuzz target, one per format family (standard library only)."""
import os
import struct
import zlib

OUT = os.path.join(os.path.dirname(__file__), "corpus", "detect_load")


def bmp():
    w, h = 2, 2
    row = bytes([0, 0, 255, 0, 255, 0]) + b"\0\0"
    pixels = row * h
    header = struct.pack("<2sIHHI", b"BM", 54 + len(pixels), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    return header + info + pixels


def gif():
    out = bytearray(b"GIF89a") + struct.pack("<HHBBB", 2, 2, 0x80, 0, 0)
    out += bytes([0, 0, 0, 255, 255, 255])
    out += bytes([0x21, 0xF9, 4, 1, 10, 0, 1, 0])
    out += b"," + struct.pack("<HHHHB", 0, 0, 2, 2, 0)
    out += bytes([2, 2, 0x44, 0x01, 0]) + b";"
    return bytes(out)


def png():
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    raw = b"".join(b"\0" + bytes([x * 40, 100, 200, 255] * 1) * 1 for x in range(3))
    raw = b"".join(b"\0" + bytes([y * 80, 10, 20, 255, 30, y * 60, 40, 128]) for y in range(2))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 2, 2, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def ppm():
    return b"P6\n# seed\n2 2\n255\n" + bytes(range(12))


def pgm_ascii():
    return b"P2\n3 2\n15\n0 5 10\n15 7 3\n"


def tga():
    return struct.pack("<BBBHHBHHHHBB", 0, 0, 2, 0, 0, 0, 0, 0, 2, 2, 24, 0x20) + bytes(range(12))


def tga_rle():
    return struct.pack("<BBBHHBHHHHBB", 0, 0, 10, 0, 0, 0, 0, 0, 3, 1, 24, 0) + bytes([0x82, 1, 2, 3])


def pcx():
    hdr = bytearray(128)
    struct.pack_into("<BBBBHHHHHH", hdr, 0, 10, 5, 1, 8, 0, 0, 1, 1, 72, 72)
    hdr[65] = 1
    struct.pack_into("<HH", hdr, 66, 2, 1)
    data = bytes([0xC2, 7, 3, 4])
    return bytes(hdr) + data + b"\x0c" + bytes(range(256)) * 3


def ico():
    img = bmp()[14:]
    info = bytearray(img)
    struct.pack_into("<i", info, 8, 4)  # icon bitmaps store twice the height (with the AND mask)
    data = bytes(info) + b"\0" * 8
    return struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", 2, 2, 0, 0, 1, 24, len(data), 22) + data


def tiff_le():
    w, h = 2, 2
    pixels = bytes(range(w * h * 3))
    tags = [(256, 3, 1, w), (257, 3, 1, h), (258, 3, 1, 8), (259, 3, 1, 1), (262, 3, 1, 2), (273, 4, 1, 0),
            (277, 3, 1, 3), (278, 3, 1, h), (279, 4, 1, len(pixels))]
    ifd_at = 8
    data_at = ifd_at + 2 + 12 * len(tags) + 4
    out = bytearray(b"II*\0" + struct.pack("<I", ifd_at))
    out += struct.pack("<H", len(tags))
    for tag, typ, count, value in tags:
        if tag == 273:
            value = data_at
        fmt = "<HHIHH" if typ == 3 else "<HHII"
        out += struct.pack(fmt, tag, typ, count, value, 0) if typ == 3 else struct.pack(fmt, tag, typ, count, value)
    out += struct.pack("<I", 0) + pixels
    return bytes(out)


def dcx():
    page = pcx()
    return struct.pack("<III", 0x3ADE68B1, 12, 0) + page


def psd():
    hdr = b"8BPS" + struct.pack(">H6xHIIHH", 1, 3, 2, 2, 8, 3)
    return hdr + struct.pack(">I", 0) + struct.pack(">I", 0) + struct.pack(">I", 0) + struct.pack(">H", 0) + bytes(12)


def dicom():
    def elem(group, element, vr, value):
        if vr in (b"OB", b"OW", b"SQ", b"UN"):
            return struct.pack("<HH2sHI", group, element, vr, 0, len(value)) + value
        return struct.pack("<HH2sH", group, element, vr, len(value)) + value
    meta = elem(2, 0x10, b"UI", b"1.2.840.10008.1.2.1\0")
    body = (elem(0x28, 0x02, b"US", struct.pack("<H", 1)) + elem(0x28, 0x04, b"CS", b"MONOCHROME2 ") +
            elem(0x28, 0x10, b"US", struct.pack("<H", 2)) + elem(0x28, 0x11, b"US", struct.pack("<H", 2)) +
            elem(0x28, 0x100, b"US", struct.pack("<H", 8)) + elem(0x28, 0x101, b"US", struct.pack("<H", 8)) +
            elem(0x7FE0, 0x10, b"OW", bytes([0, 64, 128, 255])))
    return bytes(128) + b"DICM" + meta + body


def j2k():
    return bytes([0xFF, 0x4F, 0xFF, 0x51, 0, 41, 0, 0, 0, 0, 0, 2, 0, 0, 0, 2] + [0] * 32)


def main():
    os.makedirs(OUT, exist_ok=True)
    seeds = {"a.bmp": bmp(), "a.gif": gif(), "a.png": png(), "a.ppm": ppm(), "a.pgm": pgm_ascii(),
             "a.tga": tga(), "rle.tga": tga_rle(), "a.pcx": pcx(), "a.ico": ico(), "a.tif": tiff_le(),
             "a.dcx": dcx(), "a.psd": psd(), "a.dcm": dicom(), "a.j2k": j2k()}
    for name, data in seeds.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
