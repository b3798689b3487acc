// DICOM decode timings, printed as lines of key=value.
//
//   bench_dicom_bench jpegls [-t SECONDS]
//       JPEG-LS frames made here (CT-like 12-bit grey 512x512 and 2048x2048, 8-bit RGB 2048x2048), each
//       wrapped in a DICOM data set in memory: CharLS alone decoding the stream into a buffer, against the
//       reader's whole load (data set walk, CharLS, rows into the bitmap, window step); ratio = ours /
//       CharLS.
//   bench_dicom_bench frames FILE [-t SECONDS]
//       every frame of FILE through DecodeDicomFrames (frames that are fragments of their own side by side
//       on DecodeThreads threads), from the file name on, as a peer's whole-file decode does.
//   bench_dicom_bench strip FILE [-t SECONDS]
//       every frame of FILE as the browser's strip gets them, each picture copied out as the strip keeps it:
//       one load per frame ("FILE::N" through one component, as before) against runs of 32 frames
//       decoded in one pass each (ZIziraRiZE::LoadFrameRun, as the strip does now), beside one
//       DecodeDicomFrames call over all of them.
//
// Each measurement runs until at least 5 runs and -t seconds (default 1) have passed; medians are printed.
#include <charls/charls.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "formats/dicom/dicom_reader.h"
#include "image/iebitmap.h"
#include "image/ioparams.h"
#include "image/settings.h"
#include "io/zizirarize.h"
#include "os/parallel.h"
#include "streams/streams.h"

using namespace lightbox;

namespace {

double MedianMs(double budget, const std::function<void()>& run) {
  using Clock = std::chrono::steady_clock;
  run();  // once untimed: caches and first-touch
  std::vector<double> ms;
  const auto start = Clock::now();
  while (ms.size() < 5 || std::chrono::duration<double>(Clock::now() - start).count() < budget) {
    const auto t0 = Clock::now();
    run();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// A smooth picture with a little noise, as CT slices and photographs compress.
std::vector<uint8_t> Picture(int w, int h, int bits, int comps) {
  const int bytes = bits > 8 ? 2 : 1;
  std::vector<uint8_t> out(size_t(w) * h * comps * bytes);
  const double top = double((1 << bits) - 1);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int k = 0; k < comps; ++k) {
        const double dx = x - w / 2.0, dy = y - h / 2.0;
        double v = 0.5 + 0.35 * std::sin((dx * dx + dy * dy) / (w * 9.0) + k) + 0.1 * std::sin(x * 0.05 + k);
        const uint32_t noise = (uint32_t(x * 7919 + y * 104729 + k * 31) * 2654435761u) >> 28;
        const uint32_t s = std::min<uint32_t>(uint32_t(std::clamp(v, 0.0, 1.0) * top) + noise, uint32_t(top));
        const size_t i = (size_t(y) * w + x) * comps + k;
        if (bytes == 2) {
          out[2 * i] = uint8_t(s);
          out[2 * i + 1] = uint8_t(s >> 8);
        } else {
          out[i] = uint8_t(s);
        }
      }
  return out;
}

void Put16(std::vector<uint8_t>& o, uint16_t v) {
  o.insert(o.end(), {uint8_t(v), uint8_t(v >> 8)});
}
void Put32(std::vector<uint8_t>& o, uint32_t v) {
  o.insert(o.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
}
void Element(std::vector<uint8_t>& o, uint16_t g, uint16_t e, const char* vr, const std::vector<uint8_t>& v) {
  Put16(o, g);
  Put16(o, e);
  o.insert(o.end(), {uint8_t(vr[0]), uint8_t(vr[1])});
  Put16(o, uint16_t(v.size()));
  o.insert(o.end(), v.begin(), v.end());
}
std::vector<uint8_t> US(uint16_t v) {
  return {uint8_t(v), uint8_t(v >> 8)};
}
std::vector<uint8_t> Text(std::string s) {
  if (s.size() % 2) s += ' ';
  return {s.begin(), s.end()};
}

// A data set holding the frames as fragments of their own, with an empty offset table.
std::vector<uint8_t> DicomFile(const std::vector<std::vector<uint8_t>>& frames, int w, int h, int bits,
                               int comps) {
  std::vector<uint8_t> o(132, 0);
  std::memcpy(&o[128], "DICM", 4);
  std::string ts = "1.2.840.10008.1.2.4.80";
  ts.push_back('\0');
  Element(o, 0x0002, 0x0010, "UI", {ts.begin(), ts.end()});
  Element(o, 0x0028, 0x0002, "US", US(uint16_t(comps)));
  Element(o, 0x0028, 0x0004, "CS", Text(comps == 3 ? "RGB" : "MONOCHROME2"));
  Element(o, 0x0028, 0x0008, "IS", Text(std::to_string(frames.size())));
  Element(o, 0x0028, 0x0010, "US", US(uint16_t(h)));
  Element(o, 0x0028, 0x0011, "US", US(uint16_t(w)));
  Element(o, 0x0028, 0x0100, "US", US(bits > 8 ? 16 : 8));
  Element(o, 0x0028, 0x0101, "US", US(uint16_t(bits)));
  Put16(o, 0x7FE0);
  Put16(o, 0x0010);
  o.insert(o.end(), {'O', 'B', 0, 0});
  Put32(o, 0xFFFFFFFFu);
  o.insert(o.end(), {0xFE, 0xFF, 0x00, 0xE0, 0, 0, 0, 0});
  for (std::vector<uint8_t> f : frames) {
    if (f.size() % 2) f.push_back(0);
    o.insert(o.end(), {0xFE, 0xFF, 0x00, 0xE0});
    Put32(o, uint32_t(f.size()));
    o.insert(o.end(), f.begin(), f.end());
  }
  o.insert(o.end(), {0xFE, 0xFF, 0xDD, 0xE0, 0, 0, 0, 0});
  return o;
}

int JpegLS(double budget) {
  struct Case {
    const char* name;
    int w, h, bits, comps;
  } cases[] = {
      {"grey12-512", 512, 512, 12, 1}, {"grey12-2048", 2048, 2048, 12, 1}, {"rgb8-2048", 2048, 2048, 8, 3}};
  for (const Case& c : cases) {
    const std::vector<uint8_t> px = Picture(c.w, c.h, c.bits, c.comps);
    charls::jpegls_encoder enc;
    enc.frame_info({uint32_t(c.w), uint32_t(c.h), c.bits, c.comps})
        .interleave_mode(c.comps == 3 ? charls::interleave_mode::sample : charls::interleave_mode::none);
    std::vector<uint8_t> jls(enc.estimated_destination_size());
    enc.destination(jls);
    jls.resize(enc.encode(px));
    const std::vector<uint8_t> file = DicomFile({jls}, c.w, c.h, c.bits, c.comps);
    const double alone = MedianMs(budget, [&] {
      charls::jpegls_decoder dec(jls, true);
      std::vector<uint8_t> out(dec.destination_size());
      dec.decode(out);
    });
    bool ok = true;
    const double ours = MedianMs(budget, [&] {
      TIEMemoryView s(file.data(), file.size());
      TIEBitmap bmp;
      TIOParams params;
      bool aborting = false;
      TProgressRec rec;
      rec.Aborting = &aborting;
      DecodeDicomStream(s, params, &bmp, false, rec);
      ok = ok && !aborting;
    });
    std::printf("case=%s bytes=%zu charls_ms=%.3f ours_ms=%.3f ratio=%.3f%s\n", c.name, jls.size(), alone,
                ours, ours / alone, ok ? "" : " FAILED");
  }
  return 0;
}

int Frames(const char* path, double budget, int32_t threads) {
  const TIELoadLimits limits = TIELoadLimits{-1, threads}.Resolved();
  int32_t frames = 0;
  bool ok = true;
  const double ms = MedianMs(budget, [&] {
    TFileStream file(path);
    TIOParams params;
    bool aborting = false;
    TProgressRec rec;
    rec.Aborting = &aborting;
    rec.Limits = &limits;
    frames = 0;
    ok =
        DecodeDicomFrames(file, params, rec, [&](int32_t, TIEBitmap&, TIOParams&) { return ++frames > 0; }) &&
        ok;
  });
  std::printf("median_ms=%.3f frames=%d threads=%d cores=%d%s\n", ms, frames, limits.DecodeThreads,
              PlatformCoreCount(), ok ? "" : " FAILED");
  return ok ? 0 : 1;
}

int Strip(const char* path, double budget) {
  const TIELoadLimits limits = TIELoadLimits{}.Resolved();
  int32_t frames = 0;
  {
    ZIziraRiZE io;
    if (!io.ParamsFromFile(path)) {
      std::fprintf(stderr, "cannot read %s: %s\n", path, io.AbortReason().c_str());
      return 1;
    }
    frames = io.Params().ImageCount();
  }
  bool ok = true;
  // The strip holds every picture (its entries keep them), so the copies stay until the pass ends.
  const double single = MedianMs(budget, [&] {
    ZIziraRiZE io;
    std::vector<std::unique_ptr<TIEBitmap>> kept;
    for (int32_t i = 0; i < frames; ++i) {
      ok = io.LoadFromFile(std::string(path) + "::" + std::to_string(i)) && ok;
      kept.push_back(std::make_unique<TIEBitmap>());
      kept.back()->Assign(*io.IEBitmap());
    }
  });
  const double runs = MedianMs(budget, [&] {
    ZIziraRiZE io;
    std::vector<std::unique_ptr<TIEBitmap>> kept;
    for (int32_t first = 0; first < frames; first += 32)
      ok = io.LoadFrameRun(path, first, 32, [&](int32_t, TIEBitmap& bmp, TIOParams&) {
        kept.push_back(std::make_unique<TIEBitmap>());
        kept.back()->Assign(bmp);
        return true;
      }) && ok;
  });
  const double whole = MedianMs(budget, [&] {
    TFileStream file(path);
    TIOParams params;
    bool aborting = false;
    TProgressRec rec;
    rec.Aborting = &aborting;
    rec.Limits = &limits;
    ok = DecodeDicomFrames(file, params, rec, [&](int32_t, TIEBitmap&, TIOParams&) { return true; }) && ok;
  });
  std::printf("frames=%d one_by_one_ms=%.1f runs_ms=%.1f one_call_ms=%.1f threads=%d cores=%d%s\n", frames,
              single, runs, whole, limits.DecodeThreads, PlatformCoreCount(), ok ? "" : " FAILED");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  double budget = 1.0;
  int32_t threads = -1;  // the settings' default
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "-t") == 0) budget = std::atof(argv[i + 1]);
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--threads") == 0) threads = std::atoi(argv[i + 1]);
  if (argc >= 2 && std::strcmp(argv[1], "jpegls") == 0) return JpegLS(budget);
  if (argc >= 3 && std::strcmp(argv[1], "frames") == 0) return Frames(argv[2], budget, threads);
  if (argc >= 3 && std::strcmp(argv[1], "strip") == 0) return Strip(argv[2], budget);
  std::fprintf(stderr, "usage: %s jpegls [-t S] | frames FILE [-t S] [--threads N] | strip FILE [-t S]\n",
               argv[0]);
  return 2;
}
