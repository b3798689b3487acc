#!/bin/sh
# Peak memory of one whole decode of every image of the shared bench set, beside the bitmap it produces.
#
#   bench/peak_memory.sh [BUILD] [IMAGES]     # defaults: build, /tmp/lightbox-mem-bench (made when absent)
#
# Two rows beyond the shared set are made here (python3): a 4000x3000 32-bit BMP and TGA whose alpha varies,
# for the load bodies that build an alpha channel.
#
# Per image: the peak RSS (ru_maxrss, median of 3) of `lightbox-probe decode FILE --null` (with --all-frames,
# every frame kept, for multi-frame files) minus the same tool on a 16x16 PPM; the output bitmap's own bytes
# (row length x height x frames held, plus alpha, as the probe's --stats prints them); ratio = our peak /
# bitmap. Goal: bitmap + 10%; JPEG, PNG and JP2 may add the bare library's own working set, measured as the
# peak RSS of the shared harness (../shared/bench/build.sh: jpeg_bench, png_bench, jp2_bench) on the same
# file, minus that harness started without a file, minus its output buffer. The peers column is the lowest
# peak of the in-process peer harnesses and Pillow (each minus its own start-up), with its name.
#
# "bytes" says how the decode got the file's bytes, from strace of one decode: read calls on the file, the
# largest one, the total, whether the file was mapped, and "no whole-file read" when neither one read nor a
# mapping covered half of a file over 1 MB and the memory held beyond the bitmap (and the allowance) stayed
# under half the file. A file that is one strip, tile or frame is one read by design (see bench/README.md).
# Memory figures are KiB. No timing here: a loaded machine changes little of it, but state `uptime` anyway.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
images=${2:-/tmp/lightbox-mem-bench}
peers=$(cd "$here/../shared/bench" 2>/dev/null && pwd) || peers=/work/shared/bench
bin=${BENCH_BIN:-/tmp/bench-bin}
probe=$build/lightbox-probe
[ -x "$probe" ] || { echo "no $probe: build first" >&2; exit 2; }
[ -f "$images/MANIFEST.tsv" ] || "$peers/make-images.sh" "$images" >&2
[ -x "$bin/jpeg_bench" ] || "$peers/build.sh" "$bin" >&2
command -v strace >/dev/null || { echo "strace is needed (apt-get install strace)" >&2; exit 2; }
echo "# $(date -u +%FT%TZ) $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
exec /usr/bin/python3 - "$probe" "$images" "$bin" "$peers" <<'EOF'
import os, re, statistics, struct, subprocess, sys, tempfile

probe, images, bindir, peers = sys.argv[1:5]
KV = re.compile(r"(\w+)=(\S+)")


def peak(argv):
    """ru_maxrss in KiB of one run, or None when it failed."""
    r = subprocess.run(["/usr/bin/time", "-f", "maxrss=%M", *argv], capture_output=True, text=True)
    m = re.findall(r"maxrss=(\d+)", r.stderr)
    return (int(m[-1]) if r.returncode == 0 and m else None), dict(KV.findall(r.stdout))


def median_peak(argv, runs=3):
    got = [peak(argv) for _ in range(runs)]
    vals = [g[0] for g in got if g[0] is not None]
    return (int(statistics.median(vals)) if len(vals) == runs else None), got[0][1]


def ext(name):
    return name.rsplit(".", 1)[-1].lower()


H = lambda tool, *a: [os.path.join(bindir, tool), *a, "-n", "1", "-t", "0"]  # noqa: E731
PEERS = [  # name, extensions, argv before the file
    ("stb_image", {"bmp", "gif", "tga", "ppm", "pgm", "png", "jpg", "psd"}, H("stb_bench")),
    ("libtiff", {"tif"}, H("tiff_bench", "-m", "strips")),
    ("giflib", {"gif"}, H("gif_bench")),
    ("libpng", {"png"}, H("png_bench")),
    ("libspng", {"png"}, H("spng_bench")),
    ("libjpeg-turbo", {"jpg"}, H("jpeg_bench")),
    ("openjpeg", {"jp2"}, H("jp2_bench")),
    ("pillow", {"bmp", "gif", "tif", "pcx", "tga", "ppm", "pgm", "png", "jpg", "jp2", "psd"},
     ["/usr/bin/python3", os.path.join(peers, "pil_bench.py"), "-n", "1", "-t", "0"]),
]
LIBRARY = {"jpg": "libjpeg-turbo", "png": "libpng", "jp2": "openjpeg"}  # the library our reader uses

tmp = tempfile.mkdtemp(prefix="lightbox-mem.")
tiny = os.path.join(tmp, "tiny.ppm")
with open(tiny, "wb") as f:
    f.write(b"P6\n16 16\n255\n" + bytes(768))
base, _ = median_peak([probe, "decode", tiny, "--null"])
start = {}  # a harness's own peak when it decodes nothing (it prints its usage and exits)
for name, _, argv in PEERS:
    if name == "pillow":
        start[name], _ = median_peak(argv + [tiny])
    else:
        r = subprocess.run(["/usr/bin/time", "-f", "maxrss=%M", argv[0]], capture_output=True, text=True)
        start[name] = int(re.findall(r"maxrss=(\d+)", r.stderr)[-1])


def bytes_line(path, args, held_kib):
    """How one decode read the file, from strace."""
    log = os.path.join(tmp, "strace")
    for old in os.listdir(tmp):
        if old.startswith("strace"):
            os.remove(os.path.join(tmp, old))
    # -ff: one log per thread, so that calls of readers on several threads are not split across lines.
    subprocess.run(["strace", "-ff", "-qq", "-o", log, "-e", "trace=openat,read,pread64,readv,preadv,mmap",
                    probe, "decode", path, *args], capture_output=True)
    real = os.path.realpath(path)
    fds, reads, largest, total, mapped = set(), 0, 0, 0, 0
    logs = sorted((os.path.join(tmp, n) for n in os.listdir(tmp) if n.startswith("strace.")),
                  key=lambda n: int(n.rsplit(".", 1)[1]))  # the main thread (lowest id) opens the file
    for line in (l for n in logs for l in open(n, errors="replace")):
        m = re.search(r'openat\(AT_FDCWD, "([^"]*)".*\) = (\d+)', line)
        if m:
            if os.path.realpath(m.group(1)) == real:
                fds.add(m.group(2))
            continue
        m = re.search(r"\b(read|pread64|readv|preadv)\((\d+),.*\) = (\d+)", line)
        if m and m.group(2) in fds:
            n = int(m.group(3))
            reads, total, largest = reads + 1, total + n, max(largest, n)
            continue
        m = re.search(r"mmap\([^,]*, (\d+), [^,]*, [^,]*, (\d+),", line)
        if m and m.group(2) in fds:
            mapped = max(mapped, int(m.group(1)))
    size = os.path.getsize(path)
    verdict = "no whole-file read"
    if size > (1 << 20) and (largest > size / 2 or mapped > size / 2):
        verdict = "ONE BUFFER OF HALF THE FILE OR MORE"
    elif size > (1 << 20) and held_kib * 1024 > size / 2:
        verdict = "HOLDS HALF THE FILE'S SIZE OR MORE BEYOND THE BITMAP"
    return (f"{reads} reads, largest {largest // 1024} KiB, {total / 1048576:.1f} MiB read"
            + (f", mapped {mapped // 1024} KiB" if mapped else "") + "; " + verdict)


names = [l.split("\t")[0] for l in open(os.path.join(images, "MANIFEST.tsv")).read().splitlines()[1:]]


def alpha_images():
    """4000x3000 32-bit BMP and TGA whose alpha varies, made here: their load body builds an alpha channel."""
    w, h = 4000, 3000
    row = bytes(v for x in range(w) for v in (x & 255, (x >> 4) & 255, (x * 7) & 255, (x * 3 + 1) & 255))
    data = row * h
    bmp = os.path.join(tmp, "bmp-rgba32.bmp")
    with open(bmp, "wb") as f:  # BITMAPINFOHEADER, 32 bits, BI_RGB, bottom-up
        f.write(struct.pack("<2sIHHI", b"BM", 54 + len(data), 0, 0, 54))
        f.write(struct.pack("<IiiHHIIiiII", 40, w, h, 1, 32, 0, len(data), 2835, 2835, 0, 0))
        f.write(data)
    tga = os.path.join(tmp, "tga-rgba32.tga")
    with open(tga, "wb") as f:  # uncompressed true colour, 32 bits with 8 alpha bits, bottom-up
        f.write(struct.pack("<BBBHHBHHHHBB", 0, 0, 2, 0, 0, 0, 0, 0, w, h, 32, 8))
        f.write(data)
    return [bmp, tga]


names += alpha_images()  # absolute paths: os.path.join keeps them as they are
print(f"# IMAGES={images}; baseline (16x16 PPM) {base} KiB")
print("| image | file KiB | frames | bitmap KiB | ours KiB | ratio | allowance KiB | goal KiB | verdict "
      "| best peer KiB | bytes |")
print("|---|---|---|---|---|---|---|---|---|---|---|")
over = 0
for name in names:
    path = os.path.join(images, name)
    frames = int(subprocess.run([probe, "count", path], capture_output=True, text=True).stdout.strip() or 0)
    args = ["--null"] + (["--all-frames"] if frames > 1 else [])
    stats = dict(KV.findall(subprocess.run([probe, "decode", path, *args, "--stats"], capture_output=True,
                                           text=True).stdout))
    ours, _ = median_peak([probe, "decode", path, *args])
    if ours is None or "bitmap_bytes" not in stats:
        print(f"| {os.path.basename(name)} | {os.path.getsize(path) // 1024} | {frames} | - | fail | | | | FAIL | | |")
        over += 1
        continue
    ours -= base
    bitmap = int(stats["bitmap_bytes"]) // 1024
    allowance = 0
    lib = LIBRARY.get(ext(name))
    best = None
    for pname, exts, argv in PEERS:
        if ext(name) not in exts:
            continue
        p, out = peak(argv + [path])
        if p is None:
            continue
        p -= start[pname]
        if pname == lib:
            allowance = max(0, p - int(out.get("out_bytes", 0)) // 1024)
        if best is None or p < best[0]:
            best = (p, pname)
    goal = int(bitmap * 1.10) + allowance
    ok = ours <= goal
    over += not ok
    print(f"| {os.path.basename(name)} | {os.path.getsize(path) // 1024} | {stats.get('frames', frames)} | {bitmap} | {ours} "
          f"| {ours / max(bitmap, 1):.2f} | {allowance or '-'} | {goal} | {'ok' if ok else 'OVER'} "
          f"| {f'{best[0]} ({best[1]})' if best else '-'} | {bytes_line(path, args, ours - bitmap - allowance)} |",
          flush=True)
print(f"# {over} row(s) over the goal")
subprocess.run(["rm", "-rf", tmp])
EOF
