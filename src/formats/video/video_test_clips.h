// Synthetic videos for the video tests, written with FFmpeg's own libraries so that every size, pixel
// layout and colour tag can be made on the spot without a fixture file per case.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace lightbox::testing {

struct ClipOptions {
  const char* container = "matroska";
  const char* codec = "ffv1";  // lossless and any size: the decoded samples are exactly those written
  int width = 16, height = 16;
  int frames = 1;
  int rate = 10;  // frames a second
  AVPixelFormat pixelFormat = AV_PIX_FMT_YUV420P;
  AVColorSpace colorSpace = AVCOL_SPC_UNSPECIFIED;
  AVColorRange range = AVCOL_RANGE_UNSPECIFIED;
  // Sample of plane p at (x, y) of frame n; by default a luma ramp on neutral chroma.
  std::function<uint8_t(int n, int p, int x, int y)> sample = [](int, int p, int x, int) {
    return uint8_t(p == 0 ? 16 + (x * 7) % 220 : 128);
  };
};

// Writes the clip to path; throws with the step that failed.
inline void WriteClip(const std::string& path, const ClipOptions& o) {
  auto check = [](int r, const char* what) {
    if (r < 0) throw std::runtime_error(std::string("writing a test clip: ") + what);
  };
  AVFormatContext* out = nullptr;
  check(avformat_alloc_output_context2(&out, nullptr, o.container, path.c_str()), "container");
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> outGuard(out, [](AVFormatContext* f) {
    if (f->pb) avio_closep(&f->pb);
    avformat_free_context(f);
  });
  const AVCodec* codec = avcodec_find_encoder_by_name(o.codec);
  if (!codec) throw std::runtime_error(std::string("no encoder ") + o.codec);
  std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> enc(
      avcodec_alloc_context3(codec), [](AVCodecContext* c) { avcodec_free_context(&c); });
  enc->width = o.width;
  enc->height = o.height;
  enc->pix_fmt = o.pixelFormat;
  enc->time_base = AVRational{1, o.rate};
  enc->framerate = AVRational{o.rate, 1};
  enc->colorspace = o.colorSpace;
  enc->color_range = o.range;
  enc->gop_size = 5;
  enc->max_b_frames = 0;
  enc->thread_count = 1;
  if (out->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  check(avcodec_open2(enc.get(), codec, nullptr), "encoder");
  AVStream* st = avformat_new_stream(out, nullptr);
  if (!st) throw std::runtime_error("writing a test clip: stream");
  st->time_base = enc->time_base;
  check(avcodec_parameters_from_context(st->codecpar, enc.get()), "parameters");
  check(avio_open(&out->pb, path.c_str(), AVIO_FLAG_WRITE), "file");
  check(avformat_write_header(out, nullptr), "header");

  std::unique_ptr<AVPacket, void (*)(AVPacket*)> pkt(av_packet_alloc(),
                                                     [](AVPacket* p) { av_packet_free(&p); });
  auto drain = [&] {
    for (;;) {
      int r = avcodec_receive_packet(enc.get(), pkt.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
      check(r, "encoding");
      av_packet_rescale_ts(pkt.get(), enc->time_base, st->time_base);
      pkt->stream_index = st->index;
      check(av_interleaved_write_frame(out, pkt.get()), "packet");
    }
  };
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(o.pixelFormat);
  for (int n = 0; n < o.frames; ++n) {
    std::unique_ptr<AVFrame, void (*)(AVFrame*)> f(av_frame_alloc(), [](AVFrame* p) { av_frame_free(&p); });
    f->width = o.width;
    f->height = o.height;
    f->format = o.pixelFormat;
    f->colorspace = o.colorSpace;
    f->color_range = o.range;
    check(av_frame_get_buffer(f.get(), 0), "frame");
    for (int p = 0; p < 3 && f->data[p]; ++p) {
      const int sx = p ? desc->log2_chroma_w : 0, sy = p ? desc->log2_chroma_h : 0;
      const int w = -((-o.width) >> sx), h = -((-o.height) >> sy);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) f->data[p][y * f->linesize[p] + x] = o.sample(n, p, x, y);
    }
    f->pts = n;
    check(avcodec_send_frame(enc.get(), f.get()), "frame to encoder");
    drain();
  }
  check(avcodec_send_frame(enc.get(), nullptr), "flush");
  drain();
  check(av_write_trailer(out), "trailer");
}

}  // namespace lightbox::testing
