#!/usr/bin/python3
"""Files per second decoding 1,000 images from Python: Pillow serial, lightbox serial, lightbox on a
thread pool, lightbox.dask on a LocalCluster of N worker processes, with their ratios to Pillow.

    PYTHONPATH=build/python bench/python_batch.py [--files 1000] [--workers N] [--threads N] [--size 0]
        [--dir /tmp/lightbox-batch]

The inputs are made once by the script with Pillow (photo-like 1024 x 768 pictures: 70 % JPEG, 30 %
PNG) and reused. Every mode decodes each file whole to an RGB array (or, with --size S, to a thumbnail
that fits S x S: Pillow's draft + thumbnail, our reduced decode) and returns only its shape, so no
pixels travel between processes.
"""

import argparse
import concurrent.futures
import os
import time

import numpy as np


def make_inputs(folder, count):
    from PIL import Image
    os.makedirs(folder, exist_ok=True)
    paths = []
    rng = np.random.default_rng(1)
    y, x = np.mgrid[0:768, 0:1024]
    for i in range(count):
        ext = "png" if i % 10 >= 7 else "jpg"
        p = os.path.join(folder, f"img{i:05d}.{ext}")
        paths.append(p)
        if os.path.exists(p):
            continue
        base = np.stack([(x * (1 + i % 7) // 8) % 256, (y * (1 + i % 5) // 6) % 256, ((x + y + i) // 4) % 256], -1)
        noise = rng.integers(0, 24, (768, 1024, 3))
        pic = Image.fromarray(np.clip(base + noise, 0, 255).astype(np.uint8), "RGB")
        pic.save(p, quality=90) if ext == "jpg" else pic.save(p, compress_level=6)
    return paths


def pillow_task(path, size):
    from PIL import Image
    with Image.open(path) as im:
        if size:
            im.draft("RGB", (size, size))
            im.thumbnail((size, size))
        return np.asarray(im.convert("RGB")).shape


def lightbox_task(path, size):
    import lightbox
    return np.asarray(lightbox.load(path, size=size or None, threads=1)).shape


def timed(label, run, n, reference=None):
    t0 = time.perf_counter()
    shapes = run()
    dt = time.perf_counter() - t0
    assert len(shapes) == n
    rate = n / dt
    ratio = f"  {rate / reference:5.2f}x Pillow serial" if reference else ""
    print(f"{label:<34} {rate:9.1f} files/s  ({dt:6.2f} s){ratio}", flush=True)
    return rate


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--files", type=int, default=1000)
    ap.add_argument("--workers", type=int, default=min(8, os.cpu_count() or 1))
    ap.add_argument("--threads", type=int, default=min(8, os.cpu_count() or 1))
    ap.add_argument("--size", type=int, default=0)
    ap.add_argument("--dir", default="/tmp/lightbox-batch")
    a = ap.parse_args()
    paths = make_inputs(a.dir, a.files)
    n = len(paths)
    what = f"thumbnails {a.size}" if a.size else "whole images"
    print(f"{n} files ({what}), {a.threads} threads, {a.workers} Dask workers, {os.cpu_count()} cores")
    for p in paths:  # same page cache for every mode
        with open(p, "rb") as f:
            f.read()
    pil = timed("Pillow, serial", lambda: [pillow_task(p, a.size) for p in paths], n)
    timed("lightbox, serial", lambda: [lightbox_task(p, a.size) for p in paths], n, pil)
    with concurrent.futures.ThreadPoolExecutor(a.threads) as pool:
        timed(f"lightbox, {a.threads} threads", lambda: list(pool.map(lambda p: lightbox_task(p, a.size), paths)),
              n, pil)
    with concurrent.futures.ThreadPoolExecutor(a.threads) as pool:
        timed(f"Pillow, {a.threads} threads", lambda: list(pool.map(lambda p: pillow_task(p, a.size), paths)),
              n, pil)
    import dask.bag as db
    from distributed import Client, LocalCluster
    with LocalCluster(n_workers=a.workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address="127.0.0.1:0", worker_dashboard_address="127.0.0.1:0",
                      silence_logs=40) as cluster, Client(cluster) as client:
        client.submit(lightbox_task, paths[0], a.size).result()  # workers up and the module imported
        bag = db.from_sequence(paths, npartitions=a.workers * 4)
        timed(f"lightbox.dask, {a.workers} workers", lambda: bag.map(lightbox_task, a.size).compute(), n, pil)


if __name__ == "__main__":
    main()
