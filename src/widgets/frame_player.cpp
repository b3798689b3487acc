#include "widgets/frame_player.h"

#include <QPointer>
#include <algorithm>

#include "image/file_types.h"
#include "image/iebitmap.h"
#include "image/ioparams.h"
#include "widgets/strip_io.h"
#include "widgets/zidorer_mview.h"
#include "widgets/zidorer_view.h"

namespace lightbox {

namespace {

bool IsVideo(TIOFileType t) {
  return t == ioAVI || t == ioWMV || t == ioMEDIAFILE;
}

bool Animates(TIOFileType t) {
  return t == ioGIF || t == ioWEBP || t == ioOtherWIC || IsVideo(t);
}

// The file part of a frame name; empty for a name without a frame suffix.
std::string FrameFile(const QString& name) {
  const std::string bytes = StripNameBytes(name);
  if (bytes.find("::") == std::string::npos) return {};
  std::string file;
  int frame = 0;
  SplitStripName(bytes, file, frame);
  return file;
}

// A run of frames that all fail would otherwise be asked for again and again.
constexpr int kMaxFailures = 3;

}  // namespace

int PlaybackDelayMs(int fileDelayMs, bool video) {
  if (video) return fileDelayMs > 0 ? std::max(fileDelayMs, 10) : 40;
  return fileDelayMs <= 10 ? 100 : fileDelayMs;
}

TFramePlayer::TFramePlayer(TZidorErMView& strip, TZidorErView& view, QObject* parent)
    : QObject(parent), strip_(strip), view_(view) {
  timer_.setSingleShot(true);
  timer_.setTimerType(Qt::PreciseTimer);
  connect(&timer_, &QTimer::timeout, this, [this] { Due(); });
}

TFramePlayer::TRun TFramePlayer::RunOf(int idx) const {
  const int count = strip_.ImageCount();
  if (idx < 0 || idx >= count) return {};
  const std::string file = FrameFile(strip_.ImageFileName(idx));
  if (file.empty()) return {};
  int first = idx, last = idx;
  while (first > 0 && FrameFile(strip_.ImageFileName(first - 1)) == file) --first;
  while (last + 1 < count && FrameFile(strip_.ImageFileName(last + 1)) == file) ++last;
  if (last == first) return {};
  return {first, last - first + 1};
}

bool TFramePlayer::CanPlay(int idx) const {
  if (RunOf(idx).Count < 2) return false;
  // The entry on screen is decoded, so its kind and delay are known.
  const TIOParams* p = strip_.MIO().Params(idx);
  return (p && Animates(p->FileType)) || strip_.ImageDelayTime(idx) > 0;
}

int TFramePlayer::DelayOf(int idx, int fileDelayMs) const {
  const TIOParams* p = strip_.MIO().Params(idx);
  return PlaybackDelayMs(fileDelayMs, p && IsVideo(p->FileType));
}

bool TFramePlayer::Start(int idx) {
  Stop();
  if (!CanPlay(idx)) return false;
  run_ = RunOf(idx);
  playing_ = true;
  shown_ = idx;
  failures_ = 0;
  ++generation_;
  timer_.start(DelayOf(idx, strip_.ImageDelayTime(idx)));
  RequestNext();
  return true;
}

void TFramePlayer::Stop() {
  if (!playing_) return;
  playing_ = false;
  ++generation_;
  timer_.stop();
  ready_.reset();
  pending_ = due_ = false;
  emit Stopped(shown_);
}

void TFramePlayer::RequestNext() {
  next_ = run_.First + (shown_ - run_.First + 1) % run_.Count;
  pending_ = true;
  due_ = false;
  QPointer<TFramePlayer> self(this);
  const uint64_t generation = generation_;
  strip_.RequestPicture(next_, [self, generation](std::shared_ptr<const TIEBitmap> picture, int delayMs) {
    if (!self || generation != self->generation_ || !self->playing_) return;
    self->ready_ = std::move(picture);
    self->readyDelay_ = delayMs;
    self->pending_ = false;
    if (self->due_) self->Advance();
  });
}

void TFramePlayer::Due() {
  due_ = true;
  if (!pending_) Advance();
}

void TFramePlayer::Advance() {
  // Run only once the shown frame's time is over and the next frame is decoded.
  // A frame that could not be read is passed over; the one before stays on screen meanwhile.
  const int idx = next_;
  const bool shown = bool(ready_);
  if (shown) {
    failures_ = 0;
    view_.IEBitmap().Assign(*ready_);
    if (const TIOParams* p = strip_.MIO().Params(idx)) view_.IO().Params.Assign(*p);
    view_.UpdateFrame();
  } else if (++failures_ >= kMaxFailures) {
    Stop();
    return;
  }
  ready_.reset();
  shown_ = idx;
  timer_.start(DelayOf(idx, readyDelay_));
  RequestNext();
  if (shown) emit FrameShown(idx);
}

}  // namespace lightbox
