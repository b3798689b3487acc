// The libraries alone, timed the way lightbox-probe bench times our loads: every decode starts from the
// file name (read whole) and frees its output; the same threads as our adapters use (one per core).
//   bare_decode webp|webpanim|heif|jxl FILE [-t SECONDS]   (webpanim: every frame of an animation)
// prints median_ms=.. min_ms=.. max_ms=.. runs=.. w=.. h=..
#include <jxl/decode.h>
#include <jxl/thread_parallel_runner.h>
#include <libheif/heif.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<uint8_t> ReadFile(const char* name) {
  std::ifstream f(name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

int Cores() {
  return int(std::max(1u, std::thread::hardware_concurrency()));
}

bool DecodeWebP(const char* name, int& w, int& h) {
  std::vector<uint8_t> d = ReadFile(name);
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return false;
  config.options.use_threads = 1;
  config.output.colorspace = MODE_BGR;
  const bool ok = WebPDecode(d.data(), d.size(), &config) == VP8_STATUS_OK;
  w = config.output.width;
  h = config.output.height;
  WebPFreeDecBuffer(&config.output);
  return ok;
}

// Every frame of an animation in order, with libwebp's own sequential decoder (composited canvases, as
// ours are), the file read once.
bool DecodeWebPAnimation(const char* name, int& w, int& h) {
  std::vector<uint8_t> d = ReadFile(name);
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) return false;
  options.color_mode = MODE_BGRA;
  options.use_threads = 1;
  WebPData data{d.data(), d.size()};
  WebPAnimDecoder* dec = WebPAnimDecoderNew(&data, &options);
  WebPAnimInfo info;
  bool ok = dec && WebPAnimDecoderGetInfo(dec, &info);
  if (ok) {
    w = int(info.canvas_width);
    h = int(info.canvas_height);
    for (uint32_t i = 0; ok && i < info.frame_count; ++i) {
      uint8_t* canvas = nullptr;
      int timestamp = 0;
      ok = WebPAnimDecoderGetNext(dec, &canvas, &timestamp) != 0;
    }
  }
  WebPAnimDecoderDelete(dec);
  return ok;
}

bool DecodeHeif(const char* name, int& w, int& h) {
  std::vector<uint8_t> d = ReadFile(name);
  heif_context* ctx = heif_context_alloc();
  heif_context_set_max_decoding_threads(ctx, Cores());
  bool ok =
      heif_context_read_from_memory_without_copy(ctx, d.data(), d.size(), nullptr).code == heif_error_Ok;
  heif_image_handle* handle = nullptr;
  heif_image* img = nullptr;
  ok = ok && heif_context_get_primary_image_handle(ctx, &handle).code == heif_error_Ok;
  ok =
      ok && heif_decode_image(handle, &img, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr).code ==
                heif_error_Ok;
  if (ok) {
    w = heif_image_get_width(img, heif_channel_interleaved);
    h = heif_image_get_height(img, heif_channel_interleaved);
  }
  if (img) heif_image_release(img);
  if (handle) heif_image_handle_release(handle);
  heif_context_free(ctx);
  return ok;
}

bool DecodeJxl(const char* name, int& w, int& h) {
  std::vector<uint8_t> d = ReadFile(name);
  JxlDecoder* dec = JxlDecoderCreate(nullptr);
  void* runner = JxlThreadParallelRunnerCreate(nullptr, size_t(Cores()));
  JxlDecoderSetParallelRunner(dec, JxlThreadParallelRunner, runner);
  JxlDecoderSubscribeEvents(dec, JXL_DEC_BASIC_INFO | JXL_DEC_FULL_IMAGE);
  JxlDecoderSetInput(dec, d.data(), d.size());
  JxlDecoderCloseInput(dec);
  JxlPixelFormat format{3, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
  std::vector<uint8_t> pixels;
  bool ok = false;
  for (bool done = false; !done;) {
    switch (JxlDecoderProcessInput(dec)) {
      case JXL_DEC_BASIC_INFO: {
        JxlBasicInfo info;
        JxlDecoderGetBasicInfo(dec, &info);
        w = int(info.xsize);
        h = int(info.ysize);
        break;
      }
      case JXL_DEC_NEED_IMAGE_OUT_BUFFER: {
        size_t n = 0;
        JxlDecoderImageOutBufferSize(dec, &format, &n);
        pixels.resize(n);
        JxlDecoderSetImageOutBuffer(dec, &format, pixels.data(), n);
        break;
      }
      case JXL_DEC_FULL_IMAGE:
        ok = true;
        done = true;
        break;
      default:
        done = true;
    }
  }
  JxlThreadParallelRunnerDestroy(runner);
  JxlDecoderDestroy(dec);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bare_decode webp|webpanim|heif|jxl FILE [-t SECONDS]\n");
    return 2;
  }
  const std::string kind = argv[1];
  const char* file = argv[2];
  const double seconds = argc > 4 && std::strcmp(argv[3], "-t") == 0 ? std::atof(argv[4]) : 1.0;
  bool (*decode)(const char*, int&, int&) = kind == "webp"       ? DecodeWebP
                                            : kind == "webpanim" ? DecodeWebPAnimation
                                            : kind == "heif"     ? DecodeHeif
                                                                 : DecodeJxl;
  int w = 0, h = 0;
  if (!decode(file, w, h)) {
    std::fprintf(stderr, "bare_decode: cannot decode %s\n", file);
    return 1;
  }
  using Clock = std::chrono::steady_clock;
  std::vector<double> ms;
  const auto start = Clock::now();
  while (ms.size() < 3 || std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
    const auto t0 = Clock::now();
    if (!decode(file, w, h)) return 1;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  const size_t n = ms.size();
  const double median = n % 2 ? ms[n / 2] : (ms[n / 2 - 1] + ms[n / 2]) / 2;
  std::printf("median_ms=%.3f min_ms=%.3f max_ms=%.3f runs=%zu w=%d h=%d\n", median, ms.front(), ms.back(), n,
              w, h);
  return 0;
}
