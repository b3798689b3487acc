// TFramePlayer: plays the frames of an animation (a GIF, an animated WebP or JPEG XL, a video, any file
// whose frames carry a delay) in the viewer, each for its own delay, in a loop. The strip keeps one entry
// per frame and is not moved while playing: its selection stays where playback started, the viewer shows
// the frames. The next frame is decoded on the strip's workers while the current one is on screen, so the
// GUI thread never waits for a decode; a frame that is late is shown when it is ready.
#pragma once

#include <QObject>
#include <QTimer>
#include <cstdint>
#include <memory>

namespace lightbox {

class TIEBitmap;
class TZidorErMView;
class TZidorErView;

// How long a frame stays on screen for the delay its file gives, in milliseconds. Pictures follow the web
// browsers' rule: a delay of 10 ms or less (0 included, which many GIFs store) is shown for 100 ms. Video
// frames keep their rate, but at least 10 ms; a video that gives none plays at 25 frames a second.
int PlaybackDelayMs(int fileDelayMs, bool video);

class TFramePlayer : public QObject {
  Q_OBJECT

 public:
  TFramePlayer(TZidorErMView& strip, TZidorErView& view, QObject* parent = nullptr);

  // The entries that play with entry idx: the run of frames of the same file around it (first, count).
  // Zero count when idx is no frame of a file of several.
  struct TRun {
    int First = 0, Count = 0;
  };
  TRun RunOf(int idx) const;
  // Whether entry idx plays: a frame of a file of several that is an animation (its kind animates, or its
  // frames give delays). Pages of a document or a TIFF do not.
  bool CanPlay(int idx) const;

  // Starts from entry idx (the one shown); false when it does not play.
  bool Start(int idx);
  // Stops, leaving the frame shown on screen.
  void Stop();
  bool Playing() const { return playing_; }
  // The entry on screen while playing; -1 when not.
  int Shown() const { return playing_ ? shown_ : -1; }

 signals:
  // A frame was put on screen (entry index).
  void FrameShown(int idx);
  // Playback ended (Stop, or every frame failed); shown is the entry on screen.
  void Stopped(int shown);

 private:
  void RequestNext();
  void Due();
  void Advance();
  int DelayOf(int idx, int fileDelayMs) const;

  TZidorErMView& strip_;
  TZidorErView& view_;
  QTimer timer_;
  bool playing_ = false;
  TRun run_;
  int shown_ = -1, next_ = -1;
  uint64_t generation_ = 0;  // answers to requests of an earlier run are ignored
  bool due_ = false, pending_ = false;
  int failures_ = 0;  // frames in a row that could not be shown
  std::shared_ptr<const TIEBitmap> ready_;
  int readyDelay_ = 0;
};

}  // namespace lightbox
