// Synthetic videos for the video tests, written with FFmpeg's own libraries so that every size, pixel
// layout and colour tag can be made on the spot without a fixture file per case.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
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
  int bFrames = 0;
  AVPixelFormat pixelFormat = AV_PIX_FMT_YUV420P;
  AVColorSpace colorSpace = AVCOL_SPC_UNSPECIFIED;
  AVColorRange range = AVCOL_RANGE_UNSPECIFIED;
  double audioSeconds = 0;  // a silent 8 kHz audio track this long beside the video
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
  enc->max_b_frames = o.bFrames;
  enc->thread_count = 1;
  if (out->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  check(avcodec_open2(enc.get(), codec, nullptr), "encoder");
  AVStream* st = avformat_new_stream(out, nullptr);
  if (!st) throw std::runtime_error("writing a test clip: stream");
  st->time_base = enc->time_base;
  check(avcodec_parameters_from_context(st->codecpar, enc.get()), "parameters");
  using CodecPtr = std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)>;
  CodecPtr audio(nullptr, [](AVCodecContext* c) { avcodec_free_context(&c); });
  AVStream* audioStream = nullptr;
  if (o.audioSeconds > 0) {
    const AVCodec* pcm = avcodec_find_encoder(AV_CODEC_ID_PCM_U8);
    audio.reset(avcodec_alloc_context3(pcm));
    audio->sample_fmt = AV_SAMPLE_FMT_U8;
    audio->sample_rate = 8000;
    audio->time_base = AVRational{1, 8000};
    av_channel_layout_default(&audio->ch_layout, 1);
    check(avcodec_open2(audio.get(), pcm, nullptr), "audio encoder");
    audioStream = avformat_new_stream(out, nullptr);
    if (!audioStream) throw std::runtime_error("writing a test clip: audio stream");
    audioStream->time_base = audio->time_base;
    check(avcodec_parameters_from_context(audioStream->codecpar, audio.get()), "audio parameters");
  }
  check(avio_open(&out->pb, path.c_str(), AVIO_FLAG_WRITE), "file");
  check(avformat_write_header(out, nullptr), "header");

  std::unique_ptr<AVPacket, void (*)(AVPacket*)> pkt(av_packet_alloc(),
                                                     [](AVPacket* p) { av_packet_free(&p); });
  auto drain = [&](AVCodecContext* c, AVStream* s) {
    for (;;) {
      int r = avcodec_receive_packet(c, pkt.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
      check(r, "encoding");
      av_packet_rescale_ts(pkt.get(), c->time_base, s->time_base);
      pkt->stream_index = s->index;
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
    drain(enc.get(), st);
  }
  check(avcodec_send_frame(enc.get(), nullptr), "flush");
  drain(enc.get(), st);
  for (int64_t at = 0, total = std::llround(o.audioSeconds * 8000); at < total; at += 800) {
    std::unique_ptr<AVFrame, void (*)(AVFrame*)> f(av_frame_alloc(), [](AVFrame* p) { av_frame_free(&p); });
    f->nb_samples = int(std::min<int64_t>(800, total - at));
    f->format = AV_SAMPLE_FMT_U8;
    f->sample_rate = 8000;
    check(av_channel_layout_copy(&f->ch_layout, &audio->ch_layout), "audio layout");
    check(av_frame_get_buffer(f.get(), 0), "audio frame");
    std::memset(f->data[0], 128, size_t(f->nb_samples));
    f->pts = at;
    check(avcodec_send_frame(audio.get(), f.get()), "audio to encoder");
    drain(audio.get(), audioStream);
  }
  check(av_write_trailer(out), "trailer");
}

}  // namespace lightbox::testing
