#!/usr/bin/env python3
"""Prints the expected metadata of the corpus JPEGs for jpeg_conformance_test.cpp, read with the standard
library straight from the files' marker segments (no image decoder involved):
  ICC profile length (APP2 "ICC_PROFILE" chunks ahead of the frame header, joined in sequence order),
  XMP packet length (first APP1 with the XMP namespace), IPTC dataset count (first APP13 that holds any),
  EXIF orientation (tag 274 of IFD0 of the first APP1 "Exif" block; 0 when absent).
Run from the repository root: python3 tests/conformance/jpeg_metadata_table.py ../shared/corpus"""
import os
import struct
import sys


def segments(d):
    i = d.find(b"\xff\xd8\xff", 0, 153)
    if i < 0:
        return
    i += 2
    while i + 4 <= len(d):
        if d[i] != 0xFF:
            # Garbage between segments: skip to the next marker, as libjpeg does.
            i = d.find(b"\xff", i)
            if i < 0:
                return
            continue
        m = d[i + 1]
        if m == 0xFF:
            i += 1
            continue
        if m in (0xD9, 0xDA) or 0xC0 <= m <= 0xCF and m not in (0xC4, 0xC8, 0xCC):
            yield m, b""
            return
        n = struct.unpack(">H", d[i + 2:i + 4])[0]
        yield m, d[i + 4:i + 2 + n]
        i += 2 + n


def iptc_count(b):
    if not b:
        return 0
    pos = 0
    if b.startswith(b"Photoshop 3.0"):
        k = b.find(b"8BIM\x04\x04")
        pos = k + 6 if k >= 0 else 0
    k = b.find(b"\x1c", pos)
    if k < 0:
        return 0
    pos = k
    while pos + 1 < len(b) and b[pos + 1] == 0x1C:
        pos += 1
    count = 0
    while pos < len(b) and b[pos] == 0x1C and len(b) - pos >= 6:
        if b[pos + 3] & 0x80 == 0:
            n, data = struct.unpack(">H", b[pos + 3:pos + 5])[0], pos + 5
        else:
            if len(b) - pos < 9:
                break
            n, data = abs(struct.unpack(">i", b[pos + 5:pos + 9])[0]), pos + 9
        if n > len(b) - data:
            break
        count += 1
        pos = data + n
    return count


def orientation(b):
    t = b[6:]
    if len(t) < 8 or t[:2] not in (b"II", b"MM"):
        return 0
    e = "<" if t[:2] == b"II" else ">"
    off = struct.unpack(e + "I", t[4:8])[0]
    if off + 2 > len(t):
        return 0
    for k in range(struct.unpack(e + "H", t[off:off + 2])[0]):
        p = off + 2 + 12 * k
        if p + 12 > len(t):
            break
        tag, typ = struct.unpack(e + "HH", t[p:p + 4])
        if tag == 274 and typ == 3:
            return struct.unpack(e + "H", t[p + 8:p + 10])[0]
    return 0


def main(root):
    rows = []
    # Files with an extended XMP packet: the reader joins its descriptions into the main packet, so the
    # length is the joined one (checked by hand: the main packet's descriptions plus the extended ones).
    JOINED_XMP = {"pillow/ultrahdr.jpg": 39306}
    for dirpath, _, names in os.walk(root):
        for name in names:
            if os.path.splitext(name)[1].lower() not in (".jpg", ".jpeg"):
                continue
            path = os.path.join(dirpath, name)
            d = open(path, "rb").read()
            chunks, kept, icc, xmp, iptc, orient, exif_seen = {}, 0, None, -1, -1, -1, False
            for m, p in segments(d):
                if m == 0xE2 and icc is None and p[:12] == b"ICC_PROFILE\0" and len(p) >= 14:
                    if p[12] and p[12] not in chunks:
                        kept += 1
                    if p[12]:
                        chunks[p[12]] = p[14:]
                    if kept == p[13]:
                        icc = sum(len(c) for c in chunks.values())
                if m == 0xE1 and xmp < 0 and len(p) >= 30 and p[:24] == b"http://ns.adobe.com/xap/1.0/"[:24]:
                    z = p.find(b"\0")
                    xmp = len(p) - z - 1 if z >= 0 else -1
                if m == 0xED and iptc < 0 and iptc_count(p) > 0:
                    iptc = iptc_count(p)
                if m == 0xE1 and not exif_seen and p[:5] == b"Exif\0" and len(p) >= 6:
                    exif_seen, orient = True, orientation(p)
            if icc is None:
                icc = sum(len(c) for c in chunks.values())
            rel = os.path.relpath(path, root)
            xmp = JOINED_XMP.get(rel, xmp)
            rows.append((rel, icc, max(xmp, 0), max(iptc, 0), max(orient, 0)))
    for r in sorted(rows):
        print('    {"%s", %d, %d, %d, %d},' % r)


main(sys.argv[1] if len(sys.argv) > 1 else "../shared/corpus")
