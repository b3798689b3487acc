#!/usr/bin/python3
"""Writes dicom_expected.inc for dicom_conformance_test.cpp from an independent decoder (pydicom with numpy
and Pillow, authoring time only). For each file of the pydicom corpora: the outcome class, the size, the
frame count, and 48 sampled displayed values of frames 0 and last, computed from pydicom's stored values with
the display steps the reader applies (rescale, window, MONOCHROME1, palette, YBR conversion).
Run: /usr/bin/python3 make_dicom_expected.py /work/shared/corpus > dicom_expected.inc"""
import os, sys, math
import numpy as np
import pydicom
from pydicom.pixel_data_handlers.util import apply_color_lut, convert_color_space

root = sys.argv[1]
NATIVE = {"1.2.840.10008.1.2", "1.2.840.10008.1.2.1", "1.2.840.10008.1.2.2"}
JPEG = {"1.2.840.10008.1.2.4.50", "1.2.840.10008.1.2.4.51"}
J2K = {"1.2.840.10008.1.2.4.90", "1.2.840.10008.1.2.4.91"}
RLE = {"1.2.840.10008.1.2.5"}
UNDEF = 10000000.0


def nframes(ds):
    try:
        return max(1, int(ds.get("NumberOfFrames", 1) or 1))
    except ValueError:
        return 1  # not a number: one frame, as the reader takes it


def first(v, default):
    if v is None or v == "":
        return default
    if isinstance(v, pydicom.multival.MultiValue):
        v = v[0]
    try:
        return float(v)
    except Exception:
        return default


def window(ds, frame, lo, hi):
    wc, ww = first(ds.get("WindowCenter"), 0.0), first(ds.get("WindowWidth"), 0.0)
    pf = ds.get("PerFrameFunctionalGroupsSequence")
    if pf is not None and frame < len(pf):
        for item in pf[frame]:
            if item.VR == "SQ":
                for sub in item.value:
                    if "WindowCenter" in sub: wc = first(sub.WindowCenter, wc)
                    if "WindowWidth" in sub: ww = first(sub.WindowWidth, ww)
    slope, icpt = first(ds.get("RescaleSlope"), 1.0), first(ds.get("RescaleIntercept"), 0.0)
    if ww == 0: wc = ww = UNDEF
    sm, lg = ds.get("SmallestImagePixelValue"), ds.get("LargestImagePixelValue")
    if (wc == UNDEF or ww == UNDEF) and sm is not None and lg is not None and ds[0x00280106].VR != "OB":
        wc, ww = (int(sm) + int(lg) + 1) / 2, int(lg) - int(sm) + 1
    if wc == UNDEF or ww == UNDEF or (wc == 0 and ww == 0):
        l = icpt + slope * lo
        ww = (hi * slope + icpt) - l + 1
        wc = l + ww / 2
    a = math.trunc(wc - 0.5 - (ww - 1) / 2)
    b = math.trunc((ww - 1) / 2 + wc - 0.5)
    if b < a: a, b = b, a
    return a, (2 if a == b else b - a), slope, icpt


def adjust(vals, ds, frame, top):
    a, span, slope, icpt = window(ds, frame, int(vals.min()), int(vals.max()))
    v = np.clip(vals.astype(np.float64) * slope + icpt, a, a + span)
    return np.clip(np.trunc((v - a) / span * top), 0, top).astype(np.int64)


def display(ds, frame):
    """(pixel format, array HxW or HxWx3 of displayed values)"""
    arr = ds.pixel_array
    frames = nframes(ds)
    if frames > 1: arr = arr[frame]
    spp, ba, bs = int(ds.SamplesPerPixel), int(ds.BitsAllocated), int(ds.BitsStored)
    pr = int(ds.get("PixelRepresentation", 0))
    pi = str(ds.PhotometricInterpretation).strip().upper()
    mono1 = pi == "MONOCHROME1"
    ts = str(ds.file_meta.TransferSyntaxUID)
    if spp == 1 and bs == 1:
        v = arr.astype(np.int64) & 1
        return "1g", (1 - v) if mono1 else v
    if spp == 1 and pi == "PALETTE COLOR":
        rgb = apply_color_lut(arr, ds).astype(np.int64)
        if ba == 8 or ts in RLE and ba == 8:
            rgb = rgb // 257
            return "24", adjust(rgb, ds, frame, 255)
        return "48", rgb
    if spp == 1 and ba == 32:
        v = arr.astype(np.float64) * first(ds.get("RescaleSlope"), 1.0) + first(ds.get("RescaleIntercept"), 0.0)
        lo, hi = v.min(), v.max()
        out = (v - lo) / (hi - lo if hi > lo else 2)
        if mono1: out = 1 - out
        return "32f", np.round(out * 1000).astype(np.int64)
    if spp == 1 and bs > 8:
        v = arr.astype(np.int64)
        v &= (1 << bs) - 1
        if pr == 1: v = (v ^ (1 << (bs - 1))) - (1 << (bs - 1))  # two's complement in bits stored
        out = adjust(v, ds, frame, 65535)
        return "16g", (65535 - out) if mono1 else out
    if spp == 1:
        v = arr.astype(np.int64)
        out = adjust(v, ds, frame, 255)
        return "8g", (255 - out) if mono1 else out
    if spp == 3 and ba == 8:
        v = arr
        if pi in ("YBR_FULL", "YBR_FULL_422") and ts not in JPEG:
            v = convert_color_space(v, "YBR_FULL", "RGB")
        return "24", adjust(v.astype(np.int64), ds, frame, 255)
    if spp == 3:
        v = arr.astype(np.uint64)
        b = min(bs, ba)
        v = (v >> (b - 16)) if b >= 16 else (v << (16 - b))
        return "48", v.astype(np.int64)
    raise ValueError("layout")


def dcmtk_rgb(path, frame):
    """JPEG frames through dcmtk's decoder (colour converted to RGB, no windowing)."""
    import subprocess, tempfile
    with tempfile.NamedTemporaryFile(suffix=".pnm") as out:
        subprocess.run(["dcmj2pnm", "--write-raw-pnm", "--frame", str(frame + 1), path, out.name],
                       check=True, capture_output=True)
        data = open(out.name, "rb").read()
    parts = data.split(maxsplit=4)
    kind, w, h = parts[0], int(parts[1]), int(parts[2])
    arr = np.frombuffer(parts[4], dtype=np.uint8)
    return arr.reshape(h, w, 3) if kind == b"P6" else arr.reshape(h, w)


def samples(a):
    h, w = a.shape[0], a.shape[1]
    out = []
    for i in range(48):
        y = (i * 7919 + 13) % h
        x = (i * 104729 + 7) % w
        px = a[y, x]
        out += [int(p) for p in px] if a.ndim == 3 else [int(px)]
    return out


rows = []
for corpus in ("pydicom", "pydicom-data"):
    base = os.path.join(root, corpus)
    for dirpath, _, files in os.walk(base):
        for fn in files:
            if fn.endswith((".txt", ".md")) or fn.startswith(("LICENSE", "README")): continue
            path = os.path.join(dirpath, fn)
            rel = os.path.relpath(path, root)
            try:
                ds = pydicom.dcmread(path)
            except Exception:
                rows.append((rel, "bad", 0, 0, 0, "", [], []))
                continue
            if "PixelData" not in ds or "Rows" not in ds:
                rows.append((rel, "noimage", 0, 0, 0, "", [], []))
                continue
            ts = str(ds.file_meta.TransferSyntaxUID) if "TransferSyntaxUID" in ds.get("file_meta", {}) else ""
            frames = nframes(ds)
            kind = "ok" if ts in NATIVE | RLE else "jpeg" if ts in JPEG and int(ds.BitsAllocated) == 8 else \
                "j2k" if ts in J2K else "unsupported"
            try:
                if kind == "jpeg":
                    def jd(f):
                        a = dcmtk_rgb(path, f).astype(np.int64)
                        out = adjust(a, ds, f, 255)
                        if a.ndim == 2 and str(ds.PhotometricInterpretation).strip() == "MONOCHROME1":
                            out = 255 - out
                        return ("24" if a.ndim == 3 else "8g"), out
                    fmt, a0 = jd(0)
                    _, a1 = jd(frames - 1)
                else:
                    fmt, a0 = display(ds, 0)
                    _, a1 = display(ds, frames - 1)
            except Exception as e:
                rows.append((rel, "bad" if kind == "ok" else "unsupported", int(ds.Columns), int(ds.Rows), frames, "", [], []))
                continue
            rows.append((rel, kind, int(ds.Columns), int(ds.Rows), frames, fmt, samples(a0), samples(a1)))

rows.sort()
print("// Generated by make_dicom_expected.py (pydicom %s): file, class, width, height, frames, format," % pydicom.__version__)
print("// 48 sampled display values of the first and of the last frame.")
for r in rows:
    print('{"%s", "%s", %d, %d, %d, "%s", {%s}, {%s}},' % (r[0], r[1], r[2], r[3], r[4], r[5],
          ", ".join(map(str, r[6])), ", ".join(map(str, r[7]))))
