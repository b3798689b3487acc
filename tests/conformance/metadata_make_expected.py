#!/usr/bin/env python3
"""Makes metadata_expected.tsv: metadata values ExifTool reads from the corpus, as `lightbox-probe info`
names them. Run once at authoring time from the project root (Debian: libimage-exiftool-perl):

    python3 tests/conformance/metadata_make_expected.py ../shared/corpus > tests/conformance/metadata_expected.tsv

Each row: path, field (a JSON path in the tool's output), value (ExifTool's, `exiftool -j -n -G`), rule
(empty; filled by hand where a rule of ours makes the value differ on purpose, with the value we give).
"""
import glob
import json
import os
import subprocess
import sys

# ExifTool tag (family-1 group) -> our JSON path.
FIELDS = [
    ("IFD0:Make", "exif.make"), ("IFD0:Model", "exif.model"), ("IFD0:Software", "exif.software"),
    ("IFD0:Artist", "exif.artist"), ("IFD0:Copyright", "exif.copyright"), ("IFD0:ModifyDate", "exif.date_time"),
    ("IFD0:ImageDescription", "exif.image_description"), ("IFD0:Orientation", "exif.orientation"),
    ("IFD0:XResolution", "exif.x_resolution"), ("IFD0:YResolution", "exif.y_resolution"),
    ("IFD0:ResolutionUnit", "exif.resolution_unit"),
    ("ExifIFD:DateTimeOriginal", "exif.date_time_original"), ("ExifIFD:CreateDate", "exif.date_time_digitized"),
    ("ExifIFD:ISO", "exif.iso"), ("ExifIFD:ExposureTime", "exif.exposure_time"),
    ("ExifIFD:FNumber", "exif.f_number"), ("ExifIFD:FocalLength", "exif.focal_length"),
    ("ExifIFD:Flash", "exif.flash"), ("ExifIFD:ExifImageWidth", "exif.exif_image_width"),
    ("ExifIFD:ExifImageHeight", "exif.exif_image_height"),
    ("ExifIFD:OffsetTime", "exif.offset_time"), ("ExifIFD:OffsetTimeOriginal", "exif.offset_time_original"),
    ("ExifIFD:OffsetTimeDigitized", "exif.offset_time_digitized"), ("ExifIFD:UserComment", "exif.user_comment"),
    ("GPS:GPSLatitudeRef", "gps.latitude.ref"), ("GPS:GPSLongitudeRef", "gps.longitude.ref"),
    ("GPS:GPSLatitude", "gps.latitude.abs"), ("GPS:GPSLongitude", "gps.longitude.abs"),
    ("GPS:GPSAltitude", "gps.altitude.abs"), ("GPS:GPSDateStamp", "gps.date_stamp"),
    ("InteropIFD:InteropIndex", "interop.index"),
    ("ICC_Profile:ProfileDescription", "icc.description"),
    ("DICOM:Modality", "dicom_tags.modality"), ("DICOM:PatientID", "dicom_tags.patient_id"),
    ("DICOM:StudyDate", "dicom_tags.study_date"), ("DICOM:BitsAllocated", "dicom_tags.bits_allocated"),
    ("DICOM:BitsStored", "dicom_tags.bits_stored"), ("DICOM:NumberOfFrames", "dicom_tags.number_of_frames"),
]
# Where a rule of ours gives another value on purpose: (path, field) -> (our value, "-" for none, "*" for any,
# and why).
RULES = {
    ("pillow/multiple_exif.jpg", "exif.image_description"):
        ("-", "only the first EXIF block is read; ExifTool joins both"),
    ("pillow/jfif_unit_cm.jpg", "exif.image_description"):
        ("-", "only the first EXIF block is read; ExifTool joins both"),
    ("pillow/old-style-jpeg-compression-no-samplesperpixel.tif", "exif.software"):
        ("*", "a repeated tag: the first one (a control character) counts, as for libtiff; ExifTool shows the last"),
}

# PNG text keywords ExifTool shows as tags of their own name (long free-text descriptions are left out).
PNG_TEXT = ["Title", "Author", "Copyright", "Software", "Disclaimer", "Warning", "Source", "Comment"]

PATTERNS = ["pillow/*.jpg", "pillow/*.jpeg", "pillow/*.tif", "pillow/*.png", "pillow/*.psd", "pillow/*.gif",
            "libtiff-pics/*.tif", "libtiff-pics/depth/*.tif", "psd-tools/*.psd", "pydicom/*.dcm", "pngsuite/png/*.png",
            "libjpeg-turbo/*.jpg", "image-extras/*/*.jpg"]


def jpeg_dpi(tags):
    """The JPEG reader's resolution: JFIF density (per inch; per cm times 2.54, truncated; unit 0 is an aspect
    ratio, no resolution), else IFD0's resolution truncated, else the Photoshop resolution."""
    unit = tags.get("JFIF:ResolutionUnit")
    x = tags.get("JFIF:XResolution")
    if unit == 1 and x and not (x == 1 and tags.get("JFIF:YResolution") == 1):
        return x
    if unit == 2 and x:
        return int(x * 2.54)
    r = tags.get("IFD0:XResolution")
    if r and float(r) < 4294967295:  # an overflowing rational is no resolution
        return int(float(r) * (2.54 if tags.get("IFD0:ResolutionUnit") == 3 else 1))
    if tags.get("Photoshop:XResolution"):
        return int(float(tags["Photoshop:XResolution"]))
    return None


def main():
    root = sys.argv[1]
    files = sorted({f for p in PATTERNS for f in glob.glob(os.path.join(root, p))})
    out = subprocess.run(["exiftool", "-j", "-n", "-G1", "-q", "-q"] + files, capture_output=True, text=True).stdout
    print("# path\tfield\tvalue\trule")
    for tags in json.loads(out or "[]"):
        rel = os.path.relpath(tags["SourceFile"], root)
        if tags.get("System:FileType", tags.get("File:FileType")) not in ("JPEG", "TIFF", "PNG", "PSD", "GIF", "DICOM"):
            continue
        fields = FIELDS + [("PNG:" + k, "png.text." + k) for k in PNG_TEXT]
        for tag, field in fields:
            v = tags.get(tag)
            if v is None or v == "":
                continue
            if isinstance(v, str):
                v = v.replace("\t", " ").replace("\n", " ").strip()
                # Damaged or non-ASCII values ExifTool shows with "?" are not compared.
                if not v or any(ord(c) < 32 for c in v) or "?" in v or v == "undef":
                    continue
                if field == "dicom_tags.study_date":
                    v = v.replace(":", "")  # ExifTool shows DICOM dates with colons; the element holds YYYYMMDD
            elif v == 4294967295:
                continue  # an overflowing rational
            rule = ""
            if (rel, field) in RULES:
                v, rule = RULES[(rel, field)]
            if field in ("exif.x_resolution", "exif.y_resolution") and tags.get("IFD0:ResolutionUnit") == 3:
                v = round(float(v) * 2.54, 4)
                rule = "centimetre resolutions are kept per inch (x 2.54)"
            print("%s\t%s\t%s\t%s" % (rel, field, v, rule))
        if tags.get("System:FileType", tags.get("File:FileType")) == "JPEG":
            try:
                d = jpeg_dpi(tags)
            except (TypeError, ValueError):
                d = None  # a damaged resolution ExifTool shows as text
            if d and d >= 2:
                print("%s\tdpi_x\t%d\t" % (rel, d))
        # A PNG without pHYs takes its EXIF resolution, as a JPEG without JFIF density does.
        if (tags.get("System:FileType", tags.get("File:FileType")) == "PNG" and "PNG-pHYs:PixelsPerUnitX" not in tags
                and isinstance(tags.get("IFD0:XResolution"), (int, float)) and tags["IFD0:XResolution"] >= 2):
            print("%s\tdpi_x\t%d\t" % (rel, int(tags["IFD0:XResolution"])))


if __name__ == "__main__":
    main()
