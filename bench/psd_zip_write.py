#!/usr/bin/python3
"""Writes an 8-bit RGB PSD whose pixels live only in ZIP-with-prediction layer channels, as a layered
document saved without its merged image is: the picture of a binary PPM as a full-canvas layer (with a
transparency channel), a second half-opacity layer of its top-left quarter placed at the centre, resource
1057 saying the merged image is not kept, and a blank PackBits image data section.

  psd_zip_write.py IN.ppm OUT.psd
"""
import struct
import sys
import zlib

import numpy as np


def read_ppm(path):
    data = open(path, "rb").read()
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    assert fields[0] == b"P6" and fields[3] == b"255", "binary 8-bit PPM expected"
    w, h = int(fields[1]), int(fields[2])
    return np.frombuffer(data[pos + 1:pos + 1 + w * h * 3], np.uint8).reshape(h, w, 3)


def zip_predicted(plane):
    diff = plane.astype(np.int16)
    diff[:, 1:] -= plane[:, :-1].astype(np.int16)
    return struct.pack(">H", 3) + zlib.compress((diff & 0xFF).astype(np.uint8).tobytes(), 6)


def layer(top, left, rgb, opacity, name):
    h, w = rgb.shape[:2]
    planes = [np.full((h, w), 255, np.uint8)] + [np.ascontiguousarray(rgb[:, :, c]) for c in range(3)]
    data = [zip_predicted(p) for p in planes]
    rec = struct.pack(">iiiiH", top, left, top + h, left + w, 4)
    for cid, d in zip((-1, 0, 1, 2), data):
        rec += struct.pack(">hI", cid, len(d))
    extra = struct.pack(">II", 0, 0) + bytes([len(name)]) + name
    extra += b"\0" * (-len(extra) % 4)
    rec += b"8BIMnorm" + bytes([opacity, 0, 0, 0]) + struct.pack(">I", len(extra)) + extra
    return rec, b"".join(data)


def main(src, out):
    img = read_ppm(src)
    h, w = img.shape[:2]
    layers = [layer(0, 0, img, 255, b"photo"),
              layer(h // 4, w // 4, img[:h // 2, :w // 2], 128, b"quarter")]
    info = struct.pack(">h", len(layers)) + b"".join(r for r, _ in layers) + b"".join(d for _, d in layers)
    info += b"\0" * (len(info) % 2)
    section = struct.pack(">I", len(info)) + info + struct.pack(">I", 0)
    version = struct.pack(">IBIII", 1, 0, 0, 0, 1)  # merged image not kept
    resources = b"8BIM" + struct.pack(">HBBI", 1057, 0, 0, len(version)) + version + b"\0"
    # The image data section still holds a (blank) image of the document's size.
    row = (bytes([0x81, 0]) * (w // 128)) + (bytes([257 - w % 128, 0]) if w % 128 > 1 else b"\0\0" * (w % 128))
    merged = struct.pack(">H", 1) + struct.pack(">H", len(row)) * (3 * h) + row * (3 * h)
    head = b"8BPS" + struct.pack(">H6xHIIHH", 1, 3, h, w, 8, 3)
    with open(out, "wb") as f:
        f.write(head + struct.pack(">I", 0) + struct.pack(">I", len(resources)) + resources +
                struct.pack(">I", len(section)) + section + merged)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
