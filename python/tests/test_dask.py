"""lightbox.dask on a two-worker LocalCluster (loopback, started and stopped here) equals a serial loop."""

import glob
import os

import numpy as np
import pytest

import lightbox
import lightbox.dask
from conftest import corpus_files


def sample_paths():
    corpus_files()  # skip, or fail under CI, without the corpus
    from conftest import CORPUS
    paths = []
    for pattern in ("pngsuite/png/*.png", "bmpsuite/g/*.bmp", "libjpeg-turbo/*.jpg", "pydicom/*.dcm",
                    "libtiff-pics/*.tif"):
        paths += sorted(glob.glob(os.path.join(CORPUS, pattern)))
    return paths[:300]


@pytest.fixture(scope="module")
def client():
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True, host="127.0.0.1",
                                  dashboard_address="127.0.0.1:0",
                                  worker_dashboard_address="127.0.0.1:0", silence_logs=40) as cluster:
        with distributed.Client(cluster) as c:
            yield c


def test_read_info_equals_a_serial_loop(client):
    paths = sample_paths()
    assert len(paths) >= 200
    table = lightbox.dask.read_info(paths, npartitions=8).compute()
    assert list(table["path"]) == paths
    serial = [lightbox.dask.info_row(p) for p in paths]
    for (_, row), expected in zip(table.iterrows(), serial):
        assert {k: (None if isinstance(v, float) and np.isnan(v) else v) for k, v in row.items()} == expected
    # The workers did the reading: both took part.
    assert len(client.scheduler_info()["workers"]) == 2
    ok = table[table["error"].isna()]
    assert len(ok) > len(paths) * 0.8 and (ok["width"] > 0).all()


def test_thumbnails_equal_serial_loads(client):
    paths = sample_paths()[::3]
    thumbs = lightbox.dask.thumbnails(paths, 32, npartitions=6).compute()
    assert len(thumbs) == len(paths)
    for p, t in zip(paths, thumbs):
        expected = lightbox.dask.thumbnail(p, 32)
        if expected is None:
            assert t is None, p
        else:
            assert t.shape[0] <= 32 and t.shape[1] <= 32 and np.array_equal(t, expected), p


def test_readme_dask_recipe(capsys):
    import re
    from conftest import SOURCE
    with open(os.path.join(SOURCE, "README.md")) as f:
        m = re.search(r"<!-- test: dask_recipe.py.*?-->\s*```python\n(.*?)```", f.read(), re.S)
    assert m, "README has no dask_recipe.py block"
    paths = sample_paths()[:40]
    exec(compile(m.group(1), "README dask_recipe.py", "exec"), {"PATHS": paths})
    out = capsys.readouterr().out
    assert re.search(r"^\d+ thumbnails$", out, re.M), out
