#include "platform/media_service.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include "image/iebitmap.h"
#include "image/ioparams.h"
#include "image/settings.h"
#include "platform/format_services.h"
#include "streams/progress.h"
#include "streams/streams.h"

namespace lightbox {

namespace {

// The containers we open (FFmpeg demuxer names). FFmpeg would also take text formats (subtitles, playlists,
// ASCII art) and raw streams for almost any data; none of those are videos to show.
constexpr const char* kContainers = "avi,mpeg,mpegts,mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,asf";

// Frames decoded forward from the current position instead of seeking: always for a few (cheaper than any
// seek), and up to kForwardWithoutIndex when the container has no index to tell where the key frame before
// the wanted frame is.
constexpr int64_t kShortStep = 8;
constexpr int64_t kForwardWithoutIndex = 64;
// Most decoder threads a video gets whatever the load allows. Frame threads each hold a frame back, which a
// seek pays for again: a few give most of the speed.
constexpr int kMaxDecodeThreads = 4;
// Files up to this size have their frames counted packet by packet when the container keeps no count.
constexpr int64_t kMaxCountBytes = int64_t(256) << 20;

void QuietLibraries() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

int ReadPacket(void* opaque, uint8_t* buf, int size) {
  auto* s = static_cast<TStream*>(opaque);
  try {
    int64_t n = s->Read(buf, size);
    return n > 0 ? int(n) : AVERROR_EOF;
  } catch (...) {
    return AVERROR(EIO);
  }
}

int64_t SeekStream(void* opaque, int64_t offset, int whence) {
  auto* s = static_cast<TStream*>(opaque);
  try {
    switch (whence & ~AVSEEK_FORCE) {
      case AVSEEK_SIZE:
        return s->Size();
      case SEEK_SET:
        return s->Seek(offset, TSeekOrigin::soBeginning);
      case SEEK_CUR:
        return s->Seek(offset, TSeekOrigin::soCurrent);
      case SEEK_END:
        return s->Seek(offset, TSeekOrigin::soEnd);
      default:
        return -1;
    }
  } catch (...) {
    return -1;
  }
}

// Packet counts of files recently opened, by name and identity: a file rewritten in place has another size
// or modification time and is counted again.
struct CountKey {
  std::string name;
  uint64_t dev = 0, ino = 0;
  int64_t size = 0, mtimeNs = 0;
  bool operator==(const CountKey&) const = default;
};
constexpr size_t kKeptCounts = 64;
std::mutex countsLock;
std::vector<std::pair<CountKey, int64_t>> keptCounts;  // oldest first

std::optional<CountKey> CountKeyOf(const std::string& fileName) {
  struct stat st {};
  if (::stat(fileName.c_str(), &st) != 0) return std::nullopt;
  return CountKey{fileName, uint64_t(st.st_dev), uint64_t(st.st_ino), int64_t(st.st_size),
                  int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}
int64_t KnownCount(const CountKey& key) {
  std::lock_guard lock(countsLock);
  for (const auto& [k, n] : keptCounts)
    if (k == key) return n;
  return 0;
}
void KeepCount(const CountKey& key, int64_t count) {
  std::lock_guard lock(countsLock);
  std::erase_if(keptCounts, [&](const auto& e) { return e.first.name == key.name; });
  if (keptCounts.size() >= kKeptCounts) keptCounts.erase(keptCounts.begin());
  keptCounts.emplace_back(key, count);
}

int RefuseOtherFiles(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

struct FormatCloser {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecCloser {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct IOCloser {
  void operator()(AVIOContext* io) const {
    if (io) av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
struct FrameCloser {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketCloser {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct ScaleCloser {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};
// What the converter's colour details were last set for: the same context (it is only made again for
// another layout or size, so those are part of the key) and the frame's tags.
struct ScaleTuning {
  SwsContext* context = nullptr;
  int format = -1, width = 0, height = 0;
  AVColorSpace space = AVCOL_SPC_UNSPECIFIED;
  AVColorRange range = AVCOL_RANGE_UNSPECIFIED;
  bool operator==(const ScaleTuning&) const = default;
};

// A frame's colour tag as the demuxer stored it: damaged files carry numbers outside the enumeration, which
// are read as plain integers (loading them as the enum type is undefined) and taken as unspecified.
template <typename Enum>
Enum KnownTag(const Enum& field, int count, Enum unspecified) {
  std::underlying_type_t<Enum> raw;
  static_assert(sizeof raw == sizeof field);
  std::memcpy(&raw, &field, sizeof raw);
  const int64_t value = int64_t(raw);
  return value >= 0 && value < count ? static_cast<Enum>(raw) : unspecified;
}

}  // namespace

struct TIEMediaFile::Impl {
  std::string fileName;
  std::unique_ptr<TStream> stream;
  std::unique_ptr<AVIOContext, IOCloser> io;
  std::unique_ptr<AVFormatContext, FormatCloser> format;
  std::unique_ptr<AVCodecContext, CodecCloser> codec;
  std::unique_ptr<AVFrame, FrameCloser> frame;
  std::unique_ptr<AVFrame, FrameCloser> next;  // receives decoded frames, so `frame` keeps the last one
  std::unique_ptr<AVFrame, FrameCloser> rgb;   // the converted frame, kept for the next one of its size
  std::unique_ptr<AVPacket, PacketCloser> packet;
  std::unique_ptr<SwsContext, ScaleCloser> scale;
  ScaleTuning tuned;
  AVStream* video = nullptr;
  AVRational frameRate{25, 1};
  int64_t startPts = 0;
  int32_t frameCount = 0;
  // Index of the frame now in `frame` (-1: none); atEnd: every packet has been read (the decoder may still
  // hold frames); drained: the decoder has given its last frame.
  int64_t current = -1;
  bool atEnd = false, drained = false;
  int64_t lastDts = AV_NOPTS_VALUE;  // of the last video packet handed to the decoder
  int64_t decoded = 0, seeks = 0;

  int64_t IndexOf(int64_t pts) const {
    if (pts == AV_NOPTS_VALUE) return current + 1;
    return av_rescale_q_rnd(pts - startPts, video->time_base, av_inv_q(frameRate),
                            AVRounding(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
  }
  int64_t PtsOf(int64_t index) const {
    return startPts + av_rescale_q(index, av_inv_q(frameRate), video->time_base);
  }

  // The next decoded frame into `frame`; false at the end of the stream or on an error.
  bool DecodeNext() {
    for (;;) {
      int r = avcodec_receive_frame(codec.get(), next.get());
      if (r == 0) {
        std::swap(frame, next);
        ++decoded;
        current = IndexOf(frame->best_effort_timestamp);
        return true;
      }
      if (r != AVERROR(EAGAIN) || atEnd) {
        drained = true;
        return false;
      }
      r = av_read_frame(format.get(), packet.get());
      if (r < 0) {
        atEnd = true;
        avcodec_send_packet(codec.get(), nullptr);  // drain what the decoder holds
        continue;
      }
      if (packet->stream_index == video->index) {
        if (packet->dts != AV_NOPTS_VALUE) lastDts = packet->dts;
        avcodec_send_packet(codec.get(), packet.get());
      }
      av_packet_unref(packet.get());
    }
  }

  // Whether frame index is best reached from the current position by decoding on, without a seek: when the
  // key frame a seek would start from has already been passed. (Decoding on is always correct; this only
  // weighs the cost.) Index entries carry decoding times, which never come after presentation times.
  bool ReachableForward(int64_t index) const {
    if (current < 0 || index <= current || drained) return false;
    if (index - current <= kShortStep) return true;
    const AVIndexEntry* key =
        avformat_index_get_entry_from_timestamp(video, PtsOf(index), AVSEEK_FLAG_BACKWARD);
    if (key && key->timestamp != AV_NOPTS_VALUE)
      return lastDts != AV_NOPTS_VALUE && key->timestamp <= lastDts;
    return index - current <= kForwardWithoutIndex;
  }

  // Video packets (one a frame) from the start of the file; 0 when the file is longer than kMaxCountBytes
  // or cannot be read back to its start afterwards.
  int64_t CountPackets() {
    const int64_t size = avio_size(format->pb);
    if (size <= 0 || size > kMaxCountBytes) return 0;
    int64_t n = 0;
    while (av_read_frame(format.get(), packet.get()) >= 0) {
      if (packet->stream_index == video->index) ++n;
      av_packet_unref(packet.get());
    }
    return SeekTo(-1) ? n : 0;
  }

  // Sets the converter's source matrix and range from the frame's tags (BT.709, full range and the like);
  // an untagged frame keeps swscale's choice for its pixel layout (BT.601; full range for grey and the JPEG
  // layouts), as FFmpeg's own tools do. A converter already set for these tags is left alone.
  bool TuneColour(const AVFrame& fr) {
    const AVColorSpace space = KnownTag(fr.colorspace, AVCOL_SPC_NB, AVCOL_SPC_UNSPECIFIED);
    const AVColorRange range = KnownTag(fr.color_range, AVCOL_RANGE_NB, AVCOL_RANGE_UNSPECIFIED);
    const ScaleTuning want{scale.get(), fr.format, fr.width, fr.height, space, range};
    if (tuned == want) return true;
    int *inverse = nullptr, *table = nullptr;
    int srcRange = 0, dstRange = 0, brightness = 0, contrast = 0, saturation = 0;
    if (sws_getColorspaceDetails(scale.get(), &inverse, &srcRange, &table, &dstRange, &brightness, &contrast,
                                 &saturation) < 0)
      return false;
    const int* matrix = inverse;
    if (space != AVCOL_SPC_UNSPECIFIED && space != AVCOL_SPC_RGB)
      matrix = sws_getCoefficients(space);  // unknown ones give swscale's default
    if (range == AVCOL_RANGE_JPEG)
      srcRange = 1;
    else if (range == AVCOL_RANGE_MPEG)
      srcRange = 0;
    if (sws_setColorspaceDetails(scale.get(), matrix, srcRange, table, dstRange, brightness, contrast,
                                 saturation) < 0)
      return false;
    tuned = want;
    return true;
  }

  // Seeks to the key frame at or before frame index (index < 0: the start of the file).
  bool SeekTo(int64_t index) {
    ++seeks;
    avcodec_flush_buffers(codec.get());
    atEnd = drained = false;
    current = -1;
    lastDts = AV_NOPTS_VALUE;
    if (index >= 0 && av_seek_frame(format.get(), video->index, PtsOf(index), AVSEEK_FLAG_BACKWARD) >= 0)
      return true;
    return avformat_seek_file(format.get(), -1, INT64_MIN, 0, 0, AVSEEK_FLAG_BYTE) >= 0 ||
           av_seek_frame(format.get(), -1, 0, AVSEEK_FLAG_BYTE) >= 0;
  }

  // Puts the decoder on a key frame at or before frame index. Containers without an index (MPEG program
  // streams) seek by searching timestamps and may land after the frame or between key frames; then the
  // seek is repeated further back, and at last from the start of the file.
  bool PositionFor(int64_t index) {
    int64_t back = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
      if (!SeekTo(attempt == 3 ? -1 : std::max<int64_t>(0, index - back))) return false;
      bool key = false;
      while (!key && DecodeNext()) key = frame->key_frame != 0;
      if (key && current <= index) return true;
      const int64_t over = key ? current - index : 0;
      back = std::max<int64_t>({2 * back, over + kForwardWithoutIndex, 1});
    }
    return false;
  }
};

TIEMediaFile::TIEMediaFile() : impl_(std::make_unique<Impl>()) {}
TIEMediaFile::~TIEMediaFile() = default;

void TIEMediaFile::Close() {
  impl_ = std::make_unique<Impl>();
}

bool TIEMediaFile::IsOpen() const {
  return impl_->codec != nullptr;
}
const std::string& TIEMediaFile::FileName() const {
  return impl_->fileName;
}
int32_t TIEMediaFile::FrameCount() const {
  return impl_->frameCount;
}
double TIEMediaFile::FrameDelay() const {
  return 100.0 * av_q2d(av_inv_q(impl_->frameRate));
}
int64_t TIEMediaFile::FramesDecoded() const {
  return impl_->decoded;
}
int64_t TIEMediaFile::Seeks() const {
  return impl_->seeks;
}

bool TIEMediaFile::OpenFile(const std::string& fileName, std::string& why, const TIELoadLimits& limits) {
  std::unique_ptr<TStream> file;
  try {
    file = std::make_unique<TFileStream>(fileName);
  } catch (const std::exception&) {
    Close();
    why = "the video file cannot be opened";
    return false;
  }
  bool ok = OpenNamed(std::move(file), fileName, why, limits);
  if (ok) impl_->fileName = fileName;
  return ok;
}

bool TIEMediaFile::Open(std::unique_ptr<TStream> stream, std::string& why, const TIELoadLimits& limits) {
  return OpenNamed(std::move(stream), std::string(), why, limits);
}

bool TIEMediaFile::OpenNamed(std::unique_ptr<TStream> stream, const std::string& fileName, std::string& why,
                             const TIELoadLimits& loadLimits) {
  Close();
  const TIELoadLimits limits = loadLimits.Resolved();
  QuietLibraries();
  Impl& m = *impl_;
  auto fail = [&](const char* reason) {
    why = reason;
    Close();
    return false;
  };
  if (!stream) return fail("the video file cannot be opened");
  m.stream = std::move(stream);
  constexpr int kBufferSize = 64 * 1024;
  auto* buffer = static_cast<uint8_t*>(av_malloc(kBufferSize));
  if (!buffer) return fail("there is not enough memory to open the video");
  m.io.reset(avio_alloc_context(buffer, kBufferSize, 0, m.stream.get(), ReadPacket, nullptr, SeekStream));
  if (!m.io) {
    av_free(buffer);
    return fail("there is not enough memory to open the video");
  }
  AVFormatContext* f = avformat_alloc_context();
  if (!f) return fail("there is not enough memory to open the video");
  f->pb = m.io.get();
  f->flags |= AVFMT_FLAG_CUSTOM_IO;
  // A file names other files in places (references, segments); we read the one we were given, nothing else.
  f->io_open = RefuseOtherFiles;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "format_whitelist", kContainers, 0);
  int r = avformat_open_input(&f, nullptr, nullptr, &options);  // frees f on failure
  av_dict_free(&options);
  if (r < 0) return fail("the file is not a video in a supported container");
  m.format.reset(f);
  if (avformat_find_stream_info(f, nullptr) < 0) return fail("the video's streams cannot be read");
  const AVCodec* decoder = nullptr;
  int index = av_find_best_stream(f, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
  if (index < 0 || !decoder) return fail("the file holds no video stream that can be decoded");
  m.video = f->streams[index];
  const AVCodecParameters* par = m.video->codecpar;
  if (par->width <= 0 || par->height <= 0) return fail("the video has no frame size");
  if (!limits.FitsPixels(par->width, par->height)) return fail("the video's frames are too large");
  m.codec.reset(avcodec_alloc_context3(decoder));
  if (!m.codec || avcodec_parameters_to_context(m.codec.get(), par) < 0)
    return fail("there is not enough memory to open the video");
  m.codec->max_pixels = std::max<int64_t>(1, limits.MaxImagePixels);
  m.codec->thread_count = std::min(limits.Threads(), kMaxDecodeThreads);
  if (avcodec_open2(m.codec.get(), decoder, nullptr) < 0) return fail("the video's codec cannot be opened");
  m.frame.reset(av_frame_alloc());
  m.packet.reset(av_packet_alloc());
  m.next.reset(av_frame_alloc());
  m.rgb.reset(av_frame_alloc());
  if (!m.frame || !m.next || !m.packet || !m.rgb) return fail("there is not enough memory to open the video");

  AVRational rate = av_guess_frame_rate(f, m.video, nullptr);
  if (rate.num > 0 && rate.den > 0 && av_q2d(rate) <= 1000) m.frameRate = rate;
  m.startPts = m.video->start_time != AV_NOPTS_VALUE ? m.video->start_time : 0;
  // Without a count in the container, a count from the duration is only a guess: the duration may be the
  // longest stream's (audio running on), and the rate one guessed from the time base (a one-frame WebM
  // would count 1000). The frames' packets are counted instead when the file is not too long to read.
  int64_t count = m.video->nb_frames;
  if (count <= 0) {
    // Counting reads the whole file: a named file's count is kept for the loads of its other frames.
    const std::optional<CountKey> key = fileName.empty() ? std::nullopt : CountKeyOf(fileName);
    count = key ? KnownCount(*key) : 0;
    if (count <= 0) {
      count = m.CountPackets();
      if (key && count > 0) KeepCount(*key, count);
    }
  }
  if (count <= 0) {
    double seconds = 0;
    if (m.video->duration != AV_NOPTS_VALUE && m.video->duration > 0)
      seconds = double(m.video->duration) * av_q2d(m.video->time_base);
    else if (f->duration != AV_NOPTS_VALUE && f->duration > 0)
      seconds = double(f->duration) / AV_TIME_BASE;
    count = int64_t(std::llround(seconds * av_q2d(m.frameRate)));
  }
  if (count <= 0) return fail("the video holds no frames");
  m.frameCount = int32_t(std::min<int64_t>(count, INT32_MAX));
  return true;
}

bool TIEMediaFile::LoadFrame(int32_t index, TIEBitmap& bitmap, TIOParams& params, TProgressRec& progress) {
  Impl& m = *impl_;
  if (!IsOpen()) {
    SetAborting(progress, "the video file is not open");
    return false;
  }
  params.SetImageCount(m.frameCount);
  params.SetImageIndex(index);
  params.AVI_FrameDelayTime = params.MEDIAFILE_FrameDelayTime = FrameDelay();
  if (index < 0 || index >= m.frameCount) {
    SetAborting(progress, "the video has no such frame");
    return false;
  }
  if (m.current != index) {
    if (!m.ReachableForward(index) && !m.PositionFor(index)) {
      SetAborting(progress, "the video cannot be positioned at that frame");
      return false;
    }
    // Decode up to the frame; past the end (counts from the duration are estimates) the last frame stands.
    bool any = m.current >= 0;
    while (m.current < index) {
      if (!m.DecodeNext()) break;
      any = true;
    }
    if (!any) {
      SetAborting(progress, "the video frame cannot be decoded");
      return false;
    }
  }
  AVFrame* fr = m.frame.get();
  if (fr->width <= 0 || fr->height <= 0 || !FitsPixelLimit(progress, fr->width, fr->height)) {
    SetAborting(progress, "the video's frames are too large");
    return false;
  }
  m.scale.reset(sws_getCachedContext(m.scale.release(), fr->width, fr->height, AVPixelFormat(fr->format),
                                     fr->width, fr->height, AV_PIX_FMT_BGR24, SWS_BILINEAR, nullptr, nullptr,
                                     nullptr));
  if (!m.scale) {
    SetAborting(progress, "the video frame's pixel layout cannot be converted");
    return false;
  }
  if (!m.TuneColour(*fr)) {
    SetAborting(progress, "the video frame's colour matrix cannot be applied");
    return false;
  }
  // swscale's SIMD writers store whole blocks of pixels, past the end of a row whose stride is exactly its
  // size: convert into a frame of aligned, padded rows (as FFmpeg's own tools do), then copy the rows.
  AVFrame* rgb = m.rgb.get();
  if (rgb->width != fr->width || rgb->height != fr->height) {
    av_frame_unref(rgb);
    rgb->width = fr->width;
    rgb->height = fr->height;
    rgb->format = AV_PIX_FMT_BGR24;
    if (av_frame_get_buffer(rgb, 0) < 0) {
      av_frame_unref(rgb);
      SetAborting(progress, "there is not enough memory for the video frame");
      return false;
    }
  }
  if (sws_scale(m.scale.get(), fr->data, fr->linesize, 0, fr->height, rgb->data, rgb->linesize) !=
      fr->height) {
    SetAborting(progress, "the video frame cannot be converted");
    return false;
  }
  if (!bitmap.Allocate(fr->width, fr->height, ie24RGB)) {
    SetAborting(progress, "there is not enough memory for the video frame");
    return false;
  }
  const size_t rowBytes = size_t(fr->width) * 3;
  for (int32_t y = 0; y < fr->height; ++y)
    std::memcpy(bitmap.Scanline(y), rgb->data[0] + ptrdiff_t(y) * rgb->linesize[0], rowBytes);
  params.Width = params.OriginalWidth = fr->width;
  params.Height = params.OriginalHeight = fr->height;
  params.BitsPerSample = 8;
  params.SamplesPerPixel = 3;
  return true;
}

bool IEMediaLoadFrame(const std::string& fileName, int32_t index, TIEBitmap& bitmap, TIOParams& params,
                      TProgressRec& progress) {
  TIEMediaFile media;
  std::string why;
  if (!media.OpenFile(fileName, why, LoadLimits(progress))) {
    SetAborting(progress, why);
    return false;
  }
  return media.LoadFrame(index, bitmap, params, progress);
}

bool IsMediaFileName(const std::string& fileName) {
  // The usual extensions of the containers in kContainers that hold video.
  static constexpr const char* kExtensions[] = {"avi",  "mpeg", "mpg", "vob",  "m2p", "ts",
                                                "m2ts", "mts",  "mp4", "m4v",  "mov", "3gp",
                                                "3g2",  "mj2",  "mkv", "webm", "wmv", "asf"};
  const size_t dot = fileName.find_last_of("./");
  if (dot == std::string::npos || fileName[dot] != '.') return false;
  std::string ext = fileName.substr(dot + 1);
  for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  return std::find(std::begin(kExtensions), std::end(kExtensions), ext) != std::end(kExtensions);
}

int32_t IEMediaFrameCount(const std::string& fileName) {
  return IEMediaFrameCount(fileName, TIELoadLimits{});
}

int32_t IEMediaFrameCount(const std::string& fileName, const TIELoadLimits& limits) {
  TIEMediaFile media;
  std::string why;
  return media.OpenFile(fileName, why, limits) ? media.FrameCount() : 0;
}

}  // namespace lightbox
