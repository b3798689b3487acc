"""Batch decoding on Dask: every task opens its own files on the worker that runs it, so only paths go to
the workers and only results come back.

    from distributed import Client
    import lightbox.dask
    client = Client(...)                                  # any cluster; without one, Dask's own scheduler
    table = lightbox.dask.read_info(paths).compute()      # a pandas DataFrame, one row per file
    thumbs = lightbox.dask.thumbnails(paths, 128).compute()  # a list of uint8 arrays (None: unreadable)
"""

import math

import numpy as np

import lightbox

# Metadata fields read_info adds by default: column name -> path in the metadata tree.
DEFAULT_FIELDS = {
    "make": ("exif", "make"),
    "model": ("exif", "model"),
    "date_time_original": ("exif", "date_time_original"),
    "orientation": ("exif", "orientation"),
    "modality": ("dicom_tags", "modality"),
}

_BASE_COLUMNS = {
    "path": object, "format": object, "mime": object, "width": "int64", "height": "int64",
    "frames": "int64", "bits_per_sample": "int64", "samples_per_pixel": "int64", "dpi_x": "float64",
    "dpi_y": "float64", "error": object,
}


def _dig(tree, path):
    for key in path:
        if not isinstance(tree, dict) or key not in tree:
            return None
        tree = tree[key]
    return tree


def info_row(path, fields=None):
    """One row of read_info for one file: its size, format, frame count and chosen metadata; a file that
    cannot be read gets its reason in "error" and zeros elsewhere."""
    fields = DEFAULT_FIELDS if fields is None else fields
    row = {"path": path, "format": None, "mime": None, "width": 0, "height": 0, "frames": 0,
           "bits_per_sample": 0, "samples_per_pixel": 0, "dpi_x": 0.0, "dpi_y": 0.0, "error": None}
    try:
        i = lightbox.info(path)
        row.update(format=i["format"]["name"], mime=i["format"]["mime"], width=i["width"],
                   height=i["height"], frames=lightbox.count(path), bits_per_sample=i["bits_per_sample"],
                   samples_per_pixel=i["samples_per_pixel"], dpi_x=float(i["dpi_x"]), dpi_y=float(i["dpi_y"]))
        meta = i["metadata"]
    except (lightbox.Error, ValueError) as e:
        row["error"] = str(e)
        meta = {}
    for column, where in fields.items():
        value = _dig(meta, where)
        row[column] = None if value is None else str(value)
    return row


def _info_frame(paths, fields):
    import pandas
    columns = list(_BASE_COLUMNS) + list(fields)
    frame = pandas.DataFrame([info_row(p, fields) for p in paths], columns=columns)
    return frame.astype({**_BASE_COLUMNS, **{c: object for c in fields}})


def _partitions(paths, npartitions):
    paths = [str(p) for p in paths]
    if npartitions is None:
        npartitions = max(1, min(len(paths), math.ceil(len(paths) / 64)))
    size = max(1, math.ceil(len(paths) / max(1, npartitions)))
    return [paths[i:i + size] for i in range(0, len(paths), size)] or [[]]


def read_info(paths, fields=None, npartitions=None):
    """A Dask DataFrame with one row per path: path, format, mime, width, height, frames,
    bits_per_sample, samples_per_pixel, dpi_x, dpi_y, error, and a column per metadata field (fields:
    column name -> tuple of keys into the metadata tree; default DEFAULT_FIELDS). No pixels are decoded."""
    import dask
    import dask.dataframe as dd

    fields = dict(DEFAULT_FIELDS if fields is None else fields)
    meta = _info_frame([], fields)
    parts = [dask.delayed(_info_frame)(chunk, fields) for chunk in _partitions(paths, npartitions)]
    return dd.from_delayed(parts, meta=meta, verify_meta=False)


def thumbnail(path, size, native=False):
    """The image of one file scaled to fit size (an int or (width, height)) as an array, None when it
    cannot be read."""
    try:
        return np.asarray(lightbox.load(path, size=size, native=native))
    except (lightbox.Error, ValueError):
        return None


def thumbnails(paths, size, native=False, npartitions=None):
    """A Dask Bag of thumbnails, one array (height, width, channels) per path in order (None for a file
    that cannot be read), each decoded on the worker that runs its partition (JPEGs at reduced size)."""
    import dask.bag as db

    chunks = _partitions(paths, npartitions)
    return db.from_sequence([p for c in chunks for p in c], npartitions=len(chunks)).map(
        thumbnail, size=size, native=native)
