"""Small images made by the tests, and where the corpus and the probe tool are."""

import os
import struct
import subprocess

import pytest

CORPUS = os.environ.get("LB_CORPUS_DIR", os.path.join(os.path.dirname(__file__), "../../../shared/corpus"))
PROBE = os.environ.get("LB_PROBE")
SOURCE = os.environ.get("LB_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../.."))


def corpus_files(*relative):
    """Corpus files that exist; skips (or fails under CI) when the corpus is absent."""
    if not os.path.isdir(CORPUS):
        if os.environ.get("CI") == "true":
            pytest.fail(f"corpus missing under CI: {CORPUS}")
        pytest.skip("corpus not present")
    return [os.path.join(CORPUS, r) for r in relative if os.path.exists(os.path.join(CORPUS, r))]


def pnm(magic, width, height, maxval, pixels):
    return f"{magic} {width} {height} {maxval}\n".encode() + bytes(pixels)


def tga32(width, height, bgra):
    """Uncompressed 32-bit TGA, top-left origin."""
    return struct.pack("<BBBHHBHHHHBB", 0, 0, 2, 0, 0, 0, 0, 0, width, height, 32, 0x28) + bytes(bgra)


def tiff_pages(width, height, pages, bits=8, sample_format=1):
    """Little-endian TIFF, one grey page per entry of `pages` (each a bytes of samples), one strip each."""
    out = bytearray(b"II*\0\0\0\0\0")
    link = 4
    for data in pages:
        data_at = len(out)
        out += data
        if len(out) % 2:
            out += b"\0"
        ifd = len(out)
        struct.pack_into("<I", out, link, ifd)
        tags = [(256, 3, width), (257, 3, height), (258, 3, bits), (259, 3, 1), (262, 3, 1),
                (273, 4, data_at), (277, 3, 1), (278, 3, height), (279, 4, len(data)), (339, 3, sample_format)]
        out += struct.pack("<H", len(tags))
        for tag, typ, value in tags:
            out += struct.pack("<HHII", tag, typ, 1, value)
        link = len(out)
        out += b"\0\0\0\0"
    return bytes(out)


@pytest.fixture
def images(tmp_path):
    """Paths of a few small images written for the test."""
    files = {
        # 2 x 1 colour: red, blue
        "rgb.ppm": pnm("P6", 2, 1, 255, [255, 0, 0, 0, 0, 255]),
        # 2 x 1 grey, 16 bits (big-endian in the file): 0x0102, 0xFFFF
        "gray16.pgm": pnm("P5", 2, 1, 65535, [1, 2, 0xFF, 0xFF]),
        "gray8.tif": tiff_pages(3, 1, [bytes([0, 128, 255])]),
        # 1 x 1 colour, 16 bits per sample
        "rgb16.ppm": pnm("P6", 1, 1, 65535, [0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC]),
        # 2 x 1: opaque green, transparent red
        "alpha.tga": tga32(2, 1, [0, 255, 0, 255, 0, 0, 255, 0]),
        "pages.tif": tiff_pages(3, 2, [bytes([10] * 6), bytes([20] * 6), bytes([30] * 6)]),
        "float.tif": tiff_pages(2, 1, [struct.pack("<2f", 0.25, 0.75)], bits=32, sample_format=3),
        "notes.txt": b"just some text, not an image\n" * 4,
    }
    paths = {}
    for name, data in files.items():
        p = tmp_path / name
        p.write_bytes(data)
        paths[name] = str(p)
    return paths


def probe(*args):
    if not PROBE:
        pytest.skip("lightbox-probe not known (LB_PROBE)")
    return subprocess.run([PROBE, *args], check=True, capture_output=True).stdout


def read_pam(data):
    """(width, height, depth, pixel bytes) of a PAM file."""
    header, _, body = data.partition(b"ENDHDR\n")
    fields = dict(line.split(" ", 1) for line in header.decode().splitlines()[1:])
    return int(fields["WIDTH"]), int(fields["HEIGHT"]), int(fields["DEPTH"]), body
