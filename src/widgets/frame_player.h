// TFramePlayer: plays the frames of an animation (a GIF, an animated WebP or JPEG XL, a video, any file
// whose frames carry a delay) in the viewer, each for its own delay, in a loop. The strip keeps one entry
// per frame and is not moved while playing: its selection stays where playback started, the viewer shows
// the frames. The next frame is decoded on the strip's workers while the current one is on screen, so the
// GUI thread never waits for a decode; a frame that is late is shown when it is ready.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <deque>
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
  bool InsideOneEntry() const { return playing_ && entry_ >= 0; }
  // How long the frame on screen stays, in milliseconds.
  int CurrentDelayMs() const { return currentDelay_; }
  // The GUI thread's work to put frames on screen (copy and conversion, not the paint), for measurements.
  struct TStats {
    int Frames = 0;
    double TotalMs = 0, MaxMs = 0;
  };
  const TStats& Stats() const { return stats_; }

 signals:
  // A frame was put on screen: its entry, and its place among the file's frames played.
  void FrameShown(int entry, int frame);
  // Playback ended (Stop, or frames kept failing).
  void Stopped();

 private:
  void Fill();
  void Take(uint64_t generation, std::shared_ptr<const TIEBitmap> picture, int delayMs, bool video);
  void Due();
  void Advance();

  TZidorErMView& strip_;
  TZidorErView& view_;
  QTimer timer_;
  bool playing_ = false;
  // What plays: a run of entries, or the frames of a file inside entry_ (entry_ >= 0). Frames are decoded
  // through file_'s own component when it is set (videos, a file inside one entry), else through the
  // entries.
  TRun run_;
  QString file_;
  int entry_ = -1, count_ = 0;
  int shown_ = 0;            // place in [0, count_) of the frame on screen
  uint64_t generation_ = 0;  // answers to requests of an earlier run are ignored
  bool due_ = false;         // the frame on screen has had its time
  // Frames asked for, in order: the last may still be decoding (asking_).
  struct TSlot {
    int Pos = 0;
    bool Done = false;
    std::shared_ptr<const TIEBitmap> Picture;  // null: the frame could not be read
    int Delay = 0;
    bool Video = false;
  };
  static constexpr int kAhead = 2;
  std::deque<TSlot> ahead_;
  bool asking_ = false;
  int lastAsked_ = 0;
  int failures_ = 0;  // frames in a row that could not be shown
  TStats stats_;
  QElapsedTimer clock_;  // since Start
  double dueAt_ = 0;     // when the frame on screen is to be replaced, on clock_
  int currentDelay_ = 0;
};

}  // namespace lightbox
