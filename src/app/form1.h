// TForm1: the browser's only window. Files dropped on the window are listed (one thumbnail per image, or per
// frame of a multi-frame file), the selected one is shown fitted in the viewer and described in the status
// bar.
//
// A drop is handled in order, one name after the other, but the window stays alive meanwhile: the names'
// thumbnails are decoded ahead on the strip's workers, the event loop keeps running between additions
// ("Loading 12 of 40" in the status bar), and closing the window or "Clear" ends the load.
#pragma once

#include <QByteArray>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

class QEventLoop;
class QLabel;
class QPushButton;
class QSettings;
class QTimer;
class QSplitter;
class QStatusBar;

namespace lightbox {

class TFramePlayer;
class TIEFileDragDrop;
class TInfoPanel;
class TIOParams;
class TZidorErMView;
class TZidorErView;

class TForm1 : public QWidget {
  Q_OBJECT

 public:
  explicit TForm1(QWidget* parent = nullptr);
  ~TForm1() override;

  // Handlers.
  void FormCreate(QObject* sender);
  void FormDestroy(QObject* sender);
  void Clear1Click(QObject* sender);
  void AFileDropFileDrop(QObject* sender, int x, int y, const QStringList& ssFiles, Qt::DropAction& dwEffect);
  void ZidorErMView1ImageSelect(QObject* sender, int idx);

  // Opens names from the command line or the open dialog as if they had been dropped; a folder stands for
  // the image files in it (sorted by name, not its subfolders). Errors go to the error display.
  void OpenFiles(const QStringList& names);
  // The image files of a folder, sorted by name.
  static QStringList FolderImages(const QString& folder);

  // Keyboard: the next, previous, first and last thumbnail, as if the user had picked it.
  void SelectRelative(int step);
  void SelectAt(int idx);
  // Full screen (F11, Esc leaves): only the viewer is shown; the strip, the bars and the information panel
  // come back as they were, splitter included, when it ends.
  void ToggleFullScreen();
  // Shows or hides the information panel (I, and the viewer's context menu).
  void ToggleInfoPanel();
  // The window's remembered state: geometry, splitter position, the last folder and recent files. The
  // program restores it at start and saves it at the end (QSettings under the XDG config directory).
  void RestoreSettings(QSettings& settings);
  void SaveSettings(QSettings& settings) const;
  const QStringList& RecentFiles() const { return recent_; }
  // Opens the selected file with the desktop's application for it (Ctrl+E), or shows it in the file manager
  // (Ctrl+Shift+E: the FileManager1 D-Bus interface where there is one, else the folder opened).
  void OpenWithDefaultApplication();
  void ShowInFileManager();
  // Starts a program without waiting for it; false when it cannot be started. Replaceable for tests.
  std::function<bool(const QString& program, const QStringList& args)> StartProgram;
  // Runs a program to its end; its exit status (-1: not started). Replaceable for tests.
  std::function<int(const QString& program, const QStringList& args)> RunProgram;
  // The slideshow (F5 starts and stops it): the next image every interval, stopping at the last.
  void ToggleSlideshow();
  bool SlideshowRunning() const;
  void SetSlideshowInterval(int ms);
  int SlideshowInterval() const;
  // Plays the selected animation in the viewer, or pauses it (P). Pausing selects the frame on screen;
  // picking another entry, a drop, Clear and closing stop it.
  void TogglePlayback();
  bool Playing() const;
  // Thumbnail sizes (the width of a thumbnail's box; its height is three quarters of it): Ctrl+Plus and
  // Ctrl+Minus step through them, the strip's context menu names them. Another width is taken as the
  // nearest size. Remembered with the settings.
  static constexpr int kThumbSizes[] = {96, 128, 160, 200, 256};
  void SetThumbnailSize(int width);
  void StepThumbnailSize(int step);
  int ThumbnailSize() const { return thumbSize_; }
  static int ThumbHeightFor(int width);
  // Puts the selected picture on the clipboard (Ctrl+C).
  void CopyPicture();
  // Puts the selected entry's file on the clipboard for a file manager to paste (Ctrl+Shift+C), as dragging
  // its thumbnail out does.
  void CopyFile();
  // Moves the selected entry's file to the desktop's trash (Delete), taking its rows out of the strip; Undo
  // (Ctrl+Z, or the button on the bar that says what went) puts the last one back, the file and its rows.
  void MoveToTrash();
  void UndoTrash();
  int UndoCount() const { return int(trashed_.size()); }
  QWidget* TrashBar() const { return trashBar_; }
  QString TrashBarText() const;

  // Components.
  QWidget* Panel1 = nullptr;
  QPushButton* Clear1 = nullptr;
  QSplitter* Splitter1 = nullptr;
  TZidorErMView* ZidorErMView1 = nullptr;
  TZidorErView* ZidorErView1 = nullptr;
  TInfoPanel* InfoPanel1 = nullptr;  // the selected file's metadata, hidden until asked for
  TFramePlayer* Player1 = nullptr;   // animation playback in the viewer
  QStatusBar* StatusBar1 = nullptr;
  TIEFileDragDrop* AFileDrop = nullptr;
  TIEFileDragDrop* WindowDrop = nullptr;  // drops on the rest of the window (the viewer...)

  static constexpr int kPanelCount = 6;
  static constexpr int kPanelWidths[kPanelCount] = {250, 200, 100, 100, 100, 50};
  QString PanelText(int i) const;
  QLabel* Panel(int i) const { return panels_[i]; }
  // The loading count while a drop loads ("Loading 12 of 40"); empty otherwise.
  QString LoadingText() const;
  bool Loading() const { return loading_; }

  // Where the warning boxes go (tests install a recorder); the default shows a modal box with no owner.
  using TMessageSink = std::function<void(const QString& caption, const QString& text)>;
  void SetMessageSink(TMessageSink sink) { messageSink_ = std::move(sink); }
  // How frames are counted; replaceable for tests.
  std::function<int(const QString& fileName)> CountFrames;
  // The open dialog (Ctrl+O); replaceable for tests. Returns the chosen names, none when cancelled.
  std::function<QStringList()> AskForFiles;
  // The folder dialog (Ctrl+Shift+O); replaceable for tests. Returns the chosen folder, empty when cancelled.
  std::function<QString()> AskForFolder;
  // The open dialog's filters: every kind of file the browser reads, then all files.
  static QStringList OpenDialogFilters();
  // Where the open dialogs start: the folder last opened from, else the pictures folder, else home.
  QString OpenDialogFolder() const;

  static const QString kNoSupportedCaption, kNoSupportedText, kErrorOpeningCaption, kErrorOpeningText;
  // The "Error Opening Image" text for a drop that stopped at file (why it failed) with notAdded dropped
  // names after it left out.
  static QString ErrorOpeningText(const QString& file, const QString& why, int notAdded);

 signals:
  void InfoPanelToggled(bool shown);
  void FullScreenToggled(bool on);
  void PlaybackToggled(bool playing);
  void ThumbnailSizeChanged(int width);

 protected:
  void closeEvent(QCloseEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;
  void changeEvent(QEvent* e) override;

 private:
  void SetPanel(int i, const QString& text);
  void ApplyPalette();
  void LayoutPanels();
  void ShowWarning(const QString& caption, const QString& text);
  void ViewerRefresh(int k);
  TIOParams& P(int k);
  void DropOne(const QString& name);
  void DropFrames(const QString& name, int frames);
  void DropSeveral(const QStringList& names);
  void ShowLoading(int done, int total);
  void UserMovedDuringLoad();
  // Lets the window repaint and take input now and then during a load; false once the load is to end.
  bool KeepAlive();
  // Runs the event loop until ready() holds; false when the load is to end.
  bool WaitUntil(const std::function<bool()>& ready);
  void CancelLoad();
  void CreateShortcuts();
  void FollowFullScreen();
  void CreateThumbnailSizeActions();
  void StopPlayback(bool selectShown);
  // A load in progress for the length of a scope: the count shown, further drops refused, decodes ahead
  // forgotten at the end.
  class TLoadScope;

  QLabel* panels_[kPanelCount] = {};
  QLabel* loadingLabel_ = nullptr;
  struct TTrashUndo;
  std::vector<std::unique_ptr<TTrashUndo>> trashed_;  // the last one moved to the trash last
  QWidget* trashBar_ = nullptr;
  QLabel* trashText_ = nullptr;
  void ShowTrashBar();
  // Selects row (kept inside the strip) as the user would, or shows nothing when the strip is empty.
  void ShowSelected(int row);
  TMessageSink messageSink_;
  bool loading_ = false;
  bool cancelLoad_ = false;
  // The user picked an image or scrolled the strip during the load: additions no longer select or scroll,
  // and the end of the load keeps their pick.
  bool userMoved_ = false;
  int stripDark_ = -1;
  int thumbSize_ = 200;
  QString lastFolder_;
  QStringList recent_;           // most recent first
  QTimer* slideshow_ = nullptr;  // the strip's colours: 1 dark, 0 light, -1 not set yet
  QEventLoop* waitLoop_ = nullptr;
  // What full screen hid, to be brought back.
  struct TFullScreenBars {
    bool Active = false;
    QByteArray Splitter;
    bool StripFocus = false;
    bool Info = false;
  } fullScreenBars_;
  qint64 lastPump_ = 0;
};

}  // namespace lightbox
