// TFramePlayer: plays the frames of an animation (a GIF, an animated WebP or JPEG XL, a video, any file
// whose frames carry a delay) in the viewer, each for its own delay, in a loop. The strip keeps one entry
// per frame and is not moved while playing: its selection stays where playback started, the viewer shows
// the frames. The next frame is decoded on the strip's workers while the current one is on screen, so the
// GUI thread never waits for a decode; a frame that is late is shown when it is ready.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <functional>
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

  // How frames are counted for a file the strip shows as one entry; replaceable for tests.
  std::function<int(const QString& fileName)> CountFrames;

  // The entries that play with entry idx: the run of frames of the same file around it (first, count).
  // Zero count when idx is no frame of a file of several.
  struct TRun {
    int First = 0, Count = 0;
  };
  TRun RunOf(int idx) const;
  // Whether entry idx plays: a frame of a file of several, or a file of several frames shown as one entry,
  // that is an animation (its kind animates, or its frames give delays). Pages of a document or a TIFF do
  // not.
  bool CanPlay(int idx) const;

  // Starts from entry idx (the one shown); false when it does not play.
  bool Start(int idx);
  // Stops, leaving the frame shown on screen.
  void Stop();
  bool Playing() const { return playing_; }
  // The entry on screen while playing (the entry itself when its file plays inside it); -1 when not.
  int Shown() const;
  // Whether the file plays inside one entry (its frames have no entries of their own).
  bool InsideOneEntry() const { return playing_ && file_.size() > 0; }

 signals:
  // A frame was put on screen: its entry, and its place among the file's frames played.
  void FrameShown(int entry, int frame);
  // Playback ended (Stop, or frames kept failing).
  void Stopped();

 private:
  void RequestNext();
  void Take(uint64_t generation, std::shared_ptr<const TIEBitmap> picture, int delayMs, bool video);
  void Due();
  void Advance();

  TZidorErMView& strip_;
  TZidorErView& view_;
  QTimer timer_;
  bool playing_ = false;
  // What plays: a run of entries, or the frames of file_ inside entry_.
  TRun run_;
  QString file_;
  int entry_ = -1, count_ = 0;
  int shown_ = 0, next_ = 0;  // places in [0, count_)
  uint64_t generation_ = 0;   // answers to requests of an earlier run are ignored
  bool due_ = false, pending_ = false;
  int failures_ = 0;  // frames in a row that could not be shown
  std::shared_ptr<const TIEBitmap> ready_;
  int readyDelay_ = 0;
  bool readyVideo_ = false;
};

}  // namespace lightbox
