#!/bin/bash
# JPEG 2000 decode against OpenJPEG and Grok (the shared peers harness, in process), on one core and on
# CORES pinned cores: a lossy JP2, a lossless JP2 and a DICOM JPEG 2000 frame. Ours runs with each engine
# (--jpeg2000-engine openjpeg|grok) and with the automatic choice; the ratio is the automatic choice against
# the faster peer, all measured in the same run, rounds interleaved. STAT=min (the default) takes each
# contender's fastest decode over all rounds, the figure least disturbed by other work on a shared machine;
# STAT=median the median of the rounds' medians.
# Inputs are made by Debian tools: opj_compress (libopenjp2-tools) and gdcmconv/gdcmraw (libgdcm-tools)
# from the shared bench set's photo; the peers read the DICOM frame's code stream as gdcmraw extracts it.
# Usage: bench/jpeg2000_speed.sh [BUILD] [IMAGES]   (ROUNDS=3 ONE=12 MANY=4-11 SECONDS_PER_RUN=1 by default)
set -eu
build=${1:-build}
images=${2:-/tmp/bench-images}
rounds=${ROUNDS:-3}
one=${ONE:-12}
many=${MANY:-4-11}
seconds=${SECONDS_PER_RUN:-1}
root=$(cd "$(dirname "$0")/.." && pwd)
probe=$(cd "$build" && pwd)/lightbox-probe
bin=${BENCH_BIN:-/tmp/bench-bin}
work=${WORK:-/tmp/bench-jpeg2000}
"$root/../shared/bench/build.sh" "$bin" >/dev/null
[ -f "$images/MANIFEST.tsv" ] || BENCH_BIN=$bin "$root/../shared/bench/make-images.sh" "$images" >/dev/null
mkdir -p "$work"
ncores=$(taskset -c "$many" nproc)

# Inputs: the shared set's lossy JP2 (opj_compress -I -r 20), a lossless JP2 and a lossless DICOM frame
# of the same 4000x3000 photo.
lossy=$images/jp2-lossy.jp2
lossless=$work/jp2-lossless.jp2
dicom=$work/dicom-j2k.dcm
frame=$work/dicom-frame.j2k
[ -f "$lossless" ] || opj_compress -i "$images/src/photo.ppm" -o "$lossless" >/dev/null
[ -f "$dicom" ] || gdcmconv --j2k "$images/dicom-rgb.dcm" "$dicom"
if [ ! -f "$frame" ]; then
    gdcmraw -i "$dicom" -o "$work/frame" -S -t 7fe0,0010
    mv "$work/frame0" "$frame"
fi

median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
stat=${STAT:-min}
ms() { sed -n "s/.*${stat}_ms=\([0-9.]*\).*/\1/p"; }
pick() { if [ "$stat" = min ]; then sort -g | head -1; else median; fi; }

# run CORES NAME FILE-FOR-OURS FILE-FOR-PEERS: one round of every contender
declare -A t
run() {
    local cores=$1 name=$2 ours=$3 peer=$4 n
    n=$(taskset -c "$cores" nproc)
    t[$name,$n,openjpeg]+="$(taskset -c "$cores" "$bin/jp2_bench" "$peer" -j "$n" -t "$seconds" | ms) "
    t[$name,$n,grok]+="$(taskset -c "$cores" "$bin/grk_bench" "$peer" -j "$n" -t "$seconds" | ms) "
    for e in openjpeg grok auto; do
        t[$name,$n,ours-$e]+="$(taskset -c "$cores" "$probe" bench "$ours" -t "$seconds" --jpeg2000-engine "$e" | ms) "
    done
}

names="lossy lossless dicom"
declare -A ours=([lossy]=$lossy [lossless]=$lossless [dicom]=$dicom)
declare -A peer=([lossy]=$lossy [lossless]=$lossless [dicom]=$frame)
for r in $(seq "$rounds"); do
    for name in $names; do
        run "$one" "$name" "${ours[$name]}" "${peer[$name]}"
        run "$many" "$name" "${ours[$name]}" "${peer[$name]}"
    done
    echo "round $r of $rounds done" >&2
done

echo "JPEG 2000, 4000x3000 RGB, ms ($stat over $rounds rounds); 1 core = cpu $one, $ncores cores = cpus $many"
echo
echo "| image | cores | OpenJPEG | Grok | ours, OpenJPEG | ours, Grok | ours, auto | auto / fastest peer |"
echo "|---|---|---|---|---|---|---|---|"
for name in $names; do
    for n in 1 "$ncores"; do
        row=()
        for k in openjpeg grok ours-openjpeg ours-grok ours-auto; do
            row+=("$(echo "${t[$name,$n,$k]}" | tr ' ' '\n' | grep . | pick)")
        done
        ratio=$(awk -v a="${row[4]}" -v o="${row[0]}" -v g="${row[1]}" 'BEGIN {f = o < g ? o : g; printf "%.2fx", a / f}')
        case $name in
            lossy) what="jp2-lossy.jp2 (9/7, 20:1)" ;;
            lossless) what="jp2-lossless.jp2 (5/3)" ;;
            dicom) what="dicom-j2k.dcm (5/3 frame; peers read its code stream)" ;;
        esac
        echo "| $what | $n | ${row[0]} | ${row[1]} | ${row[2]} | ${row[3]} | ${row[4]} | $ratio |"
    done
done
