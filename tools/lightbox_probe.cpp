// lightbox-probe: the library from the command line, for scripts, conformance and speed checks.
//
// Its commands and output lines are relied on by outside checks: keep them stable.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "formats/gif/gif_compose.h"
#include "image/iebitmap.h"
#include "image/ioparams.h"
#include "image/settings.h"
#include "io/detect.h"
#include "io/format_registry.h"
#include "io/frame_count.h"
#include "io/metadata_tree.h"
#include "io/zizirarize.h"

using namespace lightbox;
using json = nlohmann::ordered_json;

namespace {

// ": reason" when the load said why it failed.
std::string Because(const ZIziraRiZE& io) {
  return io.AbortReason().empty() ? std::string() : ": " + io.AbortReason();
}

constexpr int kOk = 0, kFailed = 1, kUsage = 2;

const char kUsageText[] =
    "usage: lightbox-probe COMMAND FILE [options]\n"
    "  detect FILE [--mode 0|1|2]        file-type id and name ('0 unknown' when not recognised)\n"
    "  count FILE                        number of frames or pages\n"
    "  info FILE[::N] [--params-only] [--xmp]\n"
    "                                    load (or read the parameters) and print them and every metadata\n"
    "                                    field the load filled as JSON (--xmp: with the XMP packet)\n"
    "  decode FILE[::N] -o OUT.pam|-     write the frame as PAM (RGB_ALPHA); --null writes nothing\n"
    "        [--all-frames] [--stats]     --all-frames: load FILE::0, FILE::1, ... and keep every frame\n"
    "                                    (with --null); --stats: print w=.. h=.. frames=.. bitmap_bytes=..\n"
    "        [--location] [--digest]      on stderr: where the pixels lived (location=memory|file folder=..\n"
    "                                     bytes=..); a hash of the pixel rows (digest=..)\n"
    "  bench FILE[::N] [-t SECONDS]      decode repeatedly and print median_ms=.. min_ms=.. max_ms=.. "
    "runs=.. w=.. h=..\n"
    "        [--all-frames]               one run = FILE::0, FILE::1, ... composed one after the other\n"
    "  decode and bench: --min-file-size BYTES   images larger than BYTES go to the temporary-file store\n"
    "                                     (default: physical memory / 1.1)\n"
    "                    --native         keep the file's own pixel format where the reader can (grey as\n"
    "                                     8 or 16-bit grey rather than colour)\n"
    "  count, info, decode and bench: --max-pixels N   the largest image, in pixels, a load may allocate\n"
    "                                     (default 2^30)\n"
    "                    --threads N      threads one decode may use: 0 one per core (the default), 1 none\n"
    "  decode and bench: --jpeg2000-engine auto|openjpeg|grok   the JPEG 2000 library (default auto)\n"
    "exit status: 0 done, 1 load failed, 2 usage error\n";

int Usage(const std::string& why) {
  if (!why.empty()) std::cerr << "lightbox-probe: " << why << "\n";
  std::cerr << kUsageText;
  return kUsage;
}

std::string TypeName(TIOFileType id) {
  TIEFileFormatInfo* info = FormatInfoById(id);
  return info ? info->FullName : "unknown";
}

const char* PixelFormatName(TIEPixelFormat f) {
  switch (f) {
    case ieNull:
      return "ieNull";
    case ie1g:
      return "ie1g";
    case ie8p:
      return "ie8p";
    case ie8g:
      return "ie8g";
    case ie16g:
      return "ie16g";
    case ie24RGB:
      return "ie24RGB";
    case ie32f:
      return "ie32f";
    case ieCMYK:
      return "ieCMYK";
    case ie48RGB:
      return "ie48RGB";
    case ieCIELab:
      return "ieCIELab";
    case ie32RGB:
      return "ie32RGB";
  }
  return "unknown";
}

struct Args {
  std::string command, file, out;
  int mode = 0;
  bool paramsOnly = false, null = false, allFrames = false, xmp = false, location = false, digest = false;
  bool stats = false;
  bool native = false;
  int64_t minFileSize = -1;
  TIELoadLimits limits;  // -1 fields: the defaults
  double seconds = 1.0;
};

// A whole non-negative number no larger than max from v, or -1.
long long Count(const std::string& v, long long max) {
  char* end = nullptr;
  errno = 0;
  const long long n = std::strtoll(v.c_str(), &end, 10);
  if (v.empty() || !end || *end || n < 0 || n > max || errno == ERANGE) return -1;
  return n;
}

// Parses the command line; returns an error text (empty when fine).
std::string Parse(int argc, char** argv, Args& a) {
  if (argc < 2) return "missing command";
  a.command = argv[1];
  static const char* kCommands[] = {"detect", "count", "info", "decode", "bench"};
  if (std::none_of(std::begin(kCommands), std::end(kCommands), [&](const char* c) { return a.command == c; }))
    return "unknown command '" + a.command + "'";
  bool haveOut = false;
  for (int i = 2; i < argc; ++i) {
    std::string s = argv[i];
    auto value = [&](std::string& v) {
      if (i + 1 >= argc) return false;
      v = argv[++i];
      return true;
    };
    std::string v;
    if (s == "--mode" && a.command == "detect") {
      if (!value(v) || (v != "0" && v != "1" && v != "2")) return "--mode takes 0, 1 or 2";
      a.mode = v[0] - '0';
    } else if (s == "--params-only" && a.command == "info") {
      a.paramsOnly = true;
    } else if (s == "--xmp" && a.command == "info") {
      a.xmp = true;
    } else if (s == "-o" && a.command == "decode") {
      if (!value(a.out)) return "-o takes a file name or -";
      haveOut = true;
    } else if (s == "--null" && a.command == "decode") {
      a.null = true;
    } else if (s == "--jpeg2000-engine" && (a.command == "decode" || a.command == "bench")) {
      if (!value(v)) return "--jpeg2000-engine takes auto, openjpeg or grok";
      if (v == "auto")
        IEGlobalSettings().ActiveJPEG2000Engine = ieenAuto;
      else if (v == "openjpeg")
        IEGlobalSettings().ActiveJPEG2000Engine = ieenNative;
      else if (v == "grok")
        IEGlobalSettings().ActiveJPEG2000Engine = ieenDLL;
      else
        return "--jpeg2000-engine takes auto, openjpeg or grok";
    } else if (s == "--native" && (a.command == "decode" || a.command == "bench")) {
      a.native = true;
    } else if (s == "--location" && a.command == "decode") {
      a.location = true;
    } else if (s == "--digest" && a.command == "decode") {
      a.digest = true;
    } else if (s == "--min-file-size" && (a.command == "decode" || a.command == "bench")) {
      char* end = nullptr;
      if (!value(v)) return "--min-file-size takes a number of bytes";
      errno = 0;
      const long long n = std::strtoll(v.c_str(), &end, 10);
      if (!end || *end || v.empty() || n < 0 || errno == ERANGE)
        return "--min-file-size takes a number of bytes";
      a.minFileSize = n;
    } else if (s == "--max-pixels" && a.command != "detect") {
      if (!value(v) || (a.limits.MaxImagePixels = Count(v, INT64_MAX)) < 0)
        return "--max-pixels takes a number of pixels";
    } else if (s == "--threads" && a.command != "detect") {
      const long long n = value(v) ? Count(v, 4096) : -1;
      if (n < 0) return "--threads takes a number of threads (0: one per core)";
      a.limits.DecodeThreads = int32_t(n);
    } else if (s == "--all-frames" && (a.command == "bench" || a.command == "decode")) {
      a.allFrames = true;
    } else if (s == "--stats" && a.command == "decode") {
      a.stats = true;
    } else if (s == "-t" && a.command == "bench") {
      if (!value(v)) return "-t takes a number of seconds";
      char* end = nullptr;
      a.seconds = std::strtod(v.c_str(), &end);
      if (!end || *end || !(a.seconds >= 0) || a.seconds > 86400) return "-t takes a number of seconds";
    } else if (s.size() > 1 && s[0] == '-' && s != "-") {
      return "unknown option '" + s + "' for " + a.command;
    } else if (a.file.empty()) {
      a.file = s;
    } else {
      return "unexpected argument '" + s + "'";
    }
  }
  if (a.file.empty()) return "missing FILE";
  if (a.command == "decode" && haveOut == a.null) return "decode needs exactly one of -o OUT and --null";
  if (a.command == "decode" && a.allFrames && !a.null) return "decode --all-frames needs --null";
  if (a.command == "decode" && a.stats && a.out == "-") return "decode --stats cannot share stdout with -o -";
  return "";
}

int Info(const Args& a) {
  ZIziraRiZE io;
  io.Limits = a.limits;
  bool ok;
  if (a.paramsOnly) {
    int32_t index = 0;
    bool suffix = false;
    std::string name = SplitFrameSuffix(a.file, index, &suffix);
    if (suffix) io.Params().SetImageIndex(index);
    ok = io.ParamsFromFile(name);
  } else {
    ok = io.LoadFromFile(a.file);
  }
  TIOParams& p = io.Params();
  TIEBitmap* b = io.IEBitmap();
  json j = {{"ok", ok},
            {"aborting", io.Aborting()},
            {"reason", io.AbortReason()},
            {"file_type", p.FileType},
            {"file_type_name", TypeName(p.FileType)},
            {"width", p.Width},
            {"height", p.Height},
            {"original_width", p.OriginalWidth},
            {"original_height", p.OriginalHeight},
            {"bits_per_sample", p.BitsPerSample},
            {"samples_per_pixel", p.SamplesPerPixel},
            {"pixel_format",
             a.paramsOnly || b->IsEmpty() ? json(nullptr) : json(PixelFormatName(b->PixelFormat()))},
            {"has_alpha", !a.paramsOnly && b->AlphaChannelOpt() != nullptr},
            {"dpi_x", p.DpiX()},
            {"dpi_y", p.DpiY()},
            {"image_index", p.ImageIndex()},
            {"image_count", p.ImageCount()},
            {"load_warning_count", p.LoadWarningCount},
            {"load_warnings", p.LoadWarnings}};
  json g = FormatTree(p, a.xmp);
  for (auto it = g.begin(); it != g.end(); ++it) j[it.key()] = it.value();
  std::cout << j.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
  if (!ok) std::cerr << "lightbox-probe: cannot load " << a.file << Because(io) << "\n";
  return ok ? kOk : kFailed;
}

// Writes the bitmap as PAM, colour from the bitmap's row conversion, alpha from its alpha channel (or the
// fourth byte of ie32RGB pixels stored as RGBA), else opaque.
bool WritePAM(TIEBitmap& b, std::FILE* out) {
  const int32_t w = b.Width(), h = b.Height();
  if (std::fprintf(out, "P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n", w, h) <
      0)
    return false;
  std::vector<TRGB> rgb(static_cast<size_t>(w));
  std::vector<uint8_t> row(static_cast<size_t>(w) * 4);
  TIEBitmap* alpha = b.AlphaChannelOpt();
  const bool rgbaInPixels = b.PixelFormat() == ie32RGB && b.AlphaLocation() == iaRGBA;
  for (int32_t y = 0; y < h; ++y) {
    b.RowToRGB(y, rgb.data());
    const uint8_t* a = nullptr;
    int step = 1;
    if (rgbaInPixels) {
      a = b.Scanline(y) + 3;
      step = 4;
    } else if (alpha && alpha->Width() == w && alpha->Height() > y) {
      a = alpha->Scanline(y);
    }
    for (int32_t x = 0; x < w; ++x) {
      uint8_t* o = &row[size_t(x) * 4];
      o[0] = rgb[size_t(x)].r;
      o[1] = rgb[size_t(x)].g;
      o[2] = rgb[size_t(x)].b;
      o[3] = a ? a[size_t(x) * size_t(step)] : 255;
    }
    if (std::fwrite(row.data(), 1, row.size(), out) != row.size()) return false;
  }
  return std::fflush(out) == 0;
}

// FNV-1a over the pixel bytes of every row (not the row padding), a word at a time; one row is read at a
// time, so a file-backed image is hashed without being brought into memory.
uint64_t PixelDigest(TIEBitmap& b) {
  uint64_t h = 14695981039346656037ull;
  const size_t n = size_t((int64_t(b.Width()) * b.BitCount() + 7) / 8);
  for (int32_t y = 0; y < b.Height(); ++y) {
    const uint8_t* r = b.Scanline(y);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t w;
      std::memcpy(&w, r + i, 8);
      h = (h ^ w) * 1099511628211ull;
    }
    for (; i < n; ++i) h = (h ^ r[i]) * 1099511628211ull;
  }
  return h;
}

// Bytes the decoded pixels hold: rows of the bitmap and of its alpha channel.
int64_t BitmapBytes(const TIEBitmap& b) {
  int64_t n = b.RowLen() * b.Height();
  if (const TIEBitmap* alpha = b.AlphaChannelOpt()) n += alpha->RowLen() * alpha->Height();
  return n;
}

// The output line bench/peak_memory.sh sets beside the process's peak RSS.
void PrintStats(const TIEBitmap& first, int32_t frames, int64_t bytes) {
  std::printf("w=%d h=%d frames=%d pixel_format=%s row_len=%lld alpha=%d bitmap_bytes=%lld\n", first.Width(),
              first.Height(), frames, PixelFormatName(first.PixelFormat()),
              static_cast<long long>(first.RowLen()), first.AlphaChannelOpt() ? 1 : 0,
              static_cast<long long>(bytes));
}

// Every frame loaded in turn into a bitmap of its own and kept, as the browser's strip keeps its entries.
int DecodeAllFrames(const Args& a) {
  const int32_t frames = std::max(1, CountFileFrames(a.file, a.limits));
  std::vector<std::unique_ptr<TIEBitmap>> held;
  ZIziraRiZE io;
  io.Limits = a.limits;
  io.KeepDownload = true;  // a web address's frames come from one download
  io.Params().NativePixelFormat = a.native;
  int64_t bytes = 0;
  for (int32_t i = 0; i < frames; ++i) {
    held.push_back(std::make_unique<TIEBitmap>());
    io.SetAttachedIEBitmap(held.back().get());
    const std::string name = a.file + "::" + std::to_string(i);
    if (!io.LoadFromFile(name)) {
      std::cerr << "lightbox-probe: cannot load " << name << Because(io) << "\n";
      return kFailed;
    }
    bytes += BitmapBytes(*held.back());
  }
  if (a.stats) PrintStats(*held.front(), frames, bytes);
  return kOk;
}

int Decode(const Args& a) {
  if (a.allFrames) return DecodeAllFrames(a);
  ZIziraRiZE io;
  io.Limits = a.limits;
  io.Params().NativePixelFormat = a.native;
  if (!io.LoadFromFile(a.file)) {
    std::cerr << "lightbox-probe: cannot load " << a.file << Because(io) << "\n";
    return kFailed;
  }
  TIEBitmap& b = *io.IEBitmap();
  if (a.stats) PrintStats(b, 1, BitmapBytes(b));
  if (a.location) {
    const std::string folder = b.FileStoreFolder();
    std::cerr << "location=" << (folder.empty() ? "memory" : "file")
              << " folder=" << (folder.empty() ? "-" : folder) << " bytes=" << b.RowLen() * b.Height()
              << "\n";
  }
  if (a.digest) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(PixelDigest(b)));
    std::cerr << "digest=" << text << "\n";
  }
  if (a.null) return kOk;
  if (a.out == "-") return WritePAM(b, stdout) ? kOk : kFailed;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(a.out.c_str(), "wb"), std::fclose);
  if (!f) {
    std::cerr << "lightbox-probe: cannot write " << a.out << ": " << std::strerror(errno) << "\n";
    return kFailed;
  }
  bool ok = WritePAM(b, f.get());
  ok = std::fclose(f.release()) == 0 && ok;
  if (!ok) std::cerr << "lightbox-probe: cannot write " << a.out << "\n";
  return ok ? kOk : kFailed;
}

int Bench(const Args& a) {
  using Clock = std::chrono::steady_clock;
  int32_t w = 0, h = 0;
  const int32_t frames = a.allFrames ? std::max(1, CountFileFrames(a.file, a.limits)) : 1;
  // Every decode starts from the file name and frees its output, as the peer harnesses do. With
  // --all-frames one run steps through every frame as the strip does, starting with no cached composite.
  auto once = [&]() {
    if (a.allFrames) GIFCompositeCache().Clear();
    ZIziraRiZE io;
    io.Limits = a.limits;
    io.Params().NativePixelFormat = a.native;
    bool ok = true;
    for (int32_t i = 0; i < frames && ok; ++i)
      ok = io.LoadFromFile(a.allFrames ? a.file + "::" + std::to_string(i) : a.file);
    w = io.IEBitmap()->Width();
    h = io.IEBitmap()->Height();
    return ok;
  };
  if (!once()) {
    std::cerr << "lightbox-probe: cannot load " << a.file << "\n";
    return kFailed;
  }
  std::vector<double> ms;
  const auto start = Clock::now();
  while (ms.size() < 3 || std::chrono::duration<double>(Clock::now() - start).count() < a.seconds) {
    auto t0 = Clock::now();
    if (!once()) {
      std::cerr << "lightbox-probe: load failed during the run\n";
      return kFailed;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::vector<double> sorted = ms;
  std::sort(sorted.begin(), sorted.end());
  size_t n = sorted.size();
  double median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
  std::printf("median_ms=%.3f min_ms=%.3f max_ms=%.3f runs=%zu w=%d h=%d", median, sorted.front(),
              sorted.back(), n, w, h);
  if (a.allFrames) std::printf(" frames=%d", frames);
  std::printf("\n");
  return kOk;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::cout << kUsageText;
      return kOk;
    }
  Args a;
  std::string err = Parse(argc, argv, a);
  if (!err.empty()) return Usage(err);
  // Before any bitmap exists: each takes its threshold when it is made.
  if (a.minFileSize >= 0) IEGlobalSettings().DefMinFileSize = a.minFileSize;
  try {
    if (a.command == "detect") {
      TIOFileType id = DetectFileFormat(a.file, a.mode);
      std::cout << id << " " << (id ? TypeName(id) : "unknown") << "\n";
      return kOk;
    }
    if (a.command == "count") {
      std::cout << CountFileFrames(a.file, a.limits) << "\n";
      return kOk;
    }
    if (a.command == "info") return Info(a);
    if (a.command == "decode") return Decode(a);
    return Bench(a);
  } catch (const std::exception& e) {
    std::cerr << "lightbox-probe: " << e.what() << "\n";
    return kFailed;
  }
}
