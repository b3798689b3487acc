#include "widgets/frame_player.h"

#include <QAbstractItemModel>
#include <QElapsedTimer>
#include <QPointer>
#include <algorithm>
#include <cmath>

#include "image/file_types.h"
#include "image/iebitmap.h"
#include "image/ioparams.h"
#include "widgets/strip_entry.h"
#include "widgets/strip_io.h"
#include "widgets/zidorer_mview.h"
#include "widgets/zidorer_view.h"

namespace lightbox {

namespace {

bool IsVideo(TIOFileType t) {
  return t == ioAVI || t == ioWMV || t == ioMEDIAFILE;
}

// Kinds whose frames are an animation whatever their delays say (a PNG of several frames is an APNG).
bool Animates(TIOFileType t) {
  return t == ioGIF || t == ioPNG || t == ioWEBP || t == ioOtherWIC || IsVideo(t);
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

// The frame index of a frame name.
int FrameIndex(const QString& name) {
  std::string file;
  int frame = 0;
  SplitStripName(StripNameBytes(name), file, frame);
  return frame;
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
  CountFrames = [](const QString& name) { return StripCountFrames(StripNameBytes(name)); };
  timer_.setSingleShot(true);
  timer_.setTimerType(Qt::PreciseTimer);
  connect(&timer_, &QTimer::timeout, this, [this] { Due(); });
  // Rows that come or go move the entries playing (a file to the trash, Clear...): playback ends.
  QAbstractItemModel* rows = strip_.model();
  connect(rows, &QAbstractItemModel::rowsAboutToBeRemoved, this, [this] { Stop(); });
  connect(rows, &QAbstractItemModel::rowsInserted, this, [this] { Stop(); });
  connect(rows, &QAbstractItemModel::modelAboutToBeReset, this, [this] { Stop(); });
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
  if (idx < 0 || idx >= strip_.ImageCount() || strip_.ImageSourceType(idx) != iestDefault) return false;
  // The entry on screen is decoded, so its kind and delay are known.
  const TIOParams* p = strip_.MIO().Params(idx);
  if (RunOf(idx).Count >= 2) return (p && Animates(p->FileType)) || strip_.ImageDelayTime(idx) > 0;
  const QString name = strip_.ImageFileName(idx);
  if (name.isEmpty() || !FrameFile(name).empty() || !p ||
      !(Animates(p->FileType) || TZidorErMView::FrameDelayMs(*p) > 0))
    return false;
  return CountFrames && CountFrames(name) >= 2;
}

bool TFramePlayer::Start(int idx) {
  Stop();
  if (!CanPlay(idx)) return false;
  run_ = RunOf(idx);
  const TIOParams* p = strip_.MIO().Params(idx);
  const bool video = p && IsVideo(p->FileType);
  int delay;
  if (run_.Count >= 2) {
    // Video frames come through the file's component, which keeps the video open and decodes on from the
    // last frame, without holding each whole frame in its entry as other pictures are.
    file_ = video ? StripNameText(FrameFile(strip_.ImageFileName(idx))) : QString();
    entry_ = -1;
    count_ = run_.Count;
    shown_ = idx - run_.First;
    delay = strip_.ImageDelayTime(idx);
  } else {
    file_ = strip_.ImageFileName(idx);
    entry_ = idx;
    count_ = CountFrames(file_);
    shown_ = 0;  // the entry shows the file's first frame
    delay = p ? TZidorErMView::FrameDelayMs(*p) : 0;
  }
  playing_ = true;
  failures_ = 0;
  ++generation_;
  clock_.start();
  currentDelay_ = PlaybackDelayMs(delay, video);
  dueAt_ = currentDelay_;
  timer_.start(currentDelay_);
  lastAsked_ = shown_;
  Fill();
  return true;
}

void TFramePlayer::Stop() {
  if (!playing_) return;
  playing_ = false;
  ++generation_;
  timer_.stop();
  ahead_.clear();
  asking_ = due_ = false;
  emit Stopped();
}

int TFramePlayer::Shown() const {
  if (!playing_) return -1;
  return entry_ >= 0 ? entry_ : run_.First + shown_;
}

void TFramePlayer::Fill() {
  // One request at a time, in order (frames of a file share one component, and a video decodes on from
  // its last frame), but up to kAhead frames decoded ahead, so a slow frame uses the time a quick one left.
  if (asking_ || int(ahead_.size()) >= kAhead || !playing_) return;
  const int pos = (lastAsked_ + 1) % count_;
  lastAsked_ = pos;
  asking_ = true;
  ahead_.emplace_back().Pos = pos;
  QPointer<TFramePlayer> self(this);
  const uint64_t generation = generation_;
  if (file_.isEmpty()) {
    const int idx = run_.First + pos;
    strip_.RequestPicture(idx,
                          [self, generation, idx](std::shared_ptr<const TIEBitmap> picture, int delayMs) {
                            if (!self) return;
                            const TIOParams* p = self->strip_.MIO().Params(idx);
                            self->Take(generation, std::move(picture), delayMs, p && IsVideo(p->FileType));
                          });
  } else {
    strip_.RequestFrame(
        file_, entry_ >= 0 ? pos : FrameIndex(strip_.ImageFileName(run_.First + pos)),
        [self, generation](std::shared_ptr<const TIEBitmap> picture, int delayMs, TIOFileType type) {
          if (self) self->Take(generation, std::move(picture), delayMs, IsVideo(type));
        });
  }
}

void TFramePlayer::Take(uint64_t generation, std::shared_ptr<const TIEBitmap> picture, int delayMs,
                        bool video) {
  if (generation != generation_ || !playing_ || ahead_.empty()) return;
  asking_ = false;
  TSlot& slot = ahead_.back();
  slot.Done = true;
  slot.Picture = std::move(picture);
  slot.Delay = delayMs;
  slot.Video = video;
  if (due_ && ahead_.front().Done)
    Advance();
  else
    Fill();
}

void TFramePlayer::Due() {
  due_ = true;
  if (!ahead_.empty() && ahead_.front().Done) Advance();
}

void TFramePlayer::Advance() {
  // Run only once the shown frame's time is over and the next frame is decoded. A frame that could not be
  // read is passed over; the one before stays on screen meanwhile.
  TSlot slot = std::move(ahead_.front());
  ahead_.pop_front();
  due_ = false;
  const bool shown = bool(slot.Picture);
  const int entry = entry_ >= 0 ? entry_ : run_.First + slot.Pos;
  if (shown) {
    failures_ = 0;
    QElapsedTimer took;
    took.start();
    view_.IEBitmap().Assign(*slot.Picture);
    if (entry_ < 0 && strip_.ImageHasPicture(entry))
      if (const TIOParams* p = strip_.MIO().Params(entry)) view_.IO().Params.Assign(*p);
    view_.UpdateFrame();
    const double ms = took.nsecsElapsed() / 1e6;
    ++stats_.Frames;
    stats_.TotalMs += ms;
    stats_.MaxMs = std::max(stats_.MaxMs, ms);
  } else if (++failures_ >= kMaxFailures) {
    Stop();
    return;
  }
  shown_ = slot.Pos;
  // Due times are kept from the start, so a timer that fires late or the time spent showing a frame is
  // made up by the next frame rather than added to every delay; a player more than a frame behind (a slow
  // decode) goes on from now rather than rushing to catch up.
  currentDelay_ = PlaybackDelayMs(slot.Delay, slot.Video);
  const double now = clock_.nsecsElapsed() / 1e6;
  dueAt_ += currentDelay_;
  if (dueAt_ < now) dueAt_ = now + currentDelay_;
  timer_.start(std::max(0, int(std::lround(dueAt_ - now))));
  Fill();
  if (shown) emit FrameShown(entry, shown_);
}

}  // namespace lightbox
