#include "app/form1.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSettings>
#include <QShortcut>
#include <QSplitter>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "app/info_panel.h"
#include "app/status_texts.h"
#include "app/trash.h"
#include "image/iebitmap.h"
#include "image/ioparams.h"
#include "io/load_names.h"
#include "io/zizirarize.h"
#include "streams/streams.h"
#include "widgets/error_display.h"
#include "widgets/file_drag_drop.h"
#include "widgets/frame_player.h"
#include "widgets/qimage_convert.h"
#include "widgets/strip_io.h"
#include "widgets/zidorer_mview.h"
#include "widgets/zidorer_view.h"

namespace lightbox {

const QString TForm1::kNoSupportedCaption =
    QStringLiteral(QT_TRANSLATE_NOOP("lightbox::TForm1", "No Supported Image Types"));
const QString TForm1::kNoSupportedText = QStringLiteral(
    QT_TRANSLATE_NOOP("lightbox::TForm1", "The dropped file does not contain a supported image type."));
const QString TForm1::kErrorOpeningCaption =
    QStringLiteral(QT_TRANSLATE_NOOP("lightbox::TForm1", "Error Opening Image"));
const QString TForm1::kErrorOpeningText = QStringLiteral(QT_TRANSLATE_NOOP(
    "lightbox::TForm1", "There was an error opening the dropped image.  ZidorEr can not open the image."));

// A file moved to the trash, with the rows it had in the strip.
struct TForm1::TTrashUndo {
  TTrashedFile File;
  TStripTakenRows Rows;
};

namespace {

// One of the texts kept in English as constants, in the user's language.
QString Translated(const QString& english) {
  return QCoreApplication::translate("lightbox::TForm1", english.toUtf8().constData());
}

// How long a load may hold the GUI thread before the window gets to repaint and take input.
constexpr qint64 kPumpMs = 40;

// The hourglass for the length of a scope, restored on every way out, errors included.
class WaitCursor {
 public:
  WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~WaitCursor() { QApplication::restoreOverrideCursor(); }
  WaitCursor(const WaitCursor&) = delete;
  WaitCursor& operator=(const WaitCursor&) = delete;
};

// The application's icon, drawn from the SVG built into the program; null when it cannot be drawn.
QIcon AppIcon() {
  QFile file(QStringLiteral(":/lightbox/lightbox.svg"));
  if (!file.open(QIODevice::ReadOnly)) return {};
  const QByteArray svg = file.readAll();
  TMemoryStream stream(svg.constData(), size_t(svg.size()));
  TIEBitmap bitmap;
  ZIziraRiZE io(&bitmap);
  if (!io.LoadFromStream(stream, ioSVG) || io.Aborting()) return {};
  const QImage image = IEBitmapToQImage(bitmap);
  return image.isNull() ? QIcon() : QIcon(QPixmap::fromImage(image));
}

}  // namespace

TForm1::TForm1(QWidget* parent) : QWidget(parent) {
  setWindowTitle(tr("Drag and Drop From Shell To TZidorErMView Using TIEFileDragDrop"));
  // Ours rather than Qt's generic one, for the window and the boxes it opens.
  static const QIcon icon = AppIcon();
  if (!icon.isNull()) {
    setWindowIcon(icon);
    if (QApplication::windowIcon().isNull()) QApplication::setWindowIcon(icon);
  }
  QFont f(QStringLiteral("Tahoma"));
  f.setPixelSize(11);
  setFont(f);
  resize(772, 544);

  Panel1 = new QWidget(this);
  Panel1->setFixedHeight(32);
  Clear1 = new QPushButton(tr("Clear"), Panel1);
  Clear1->setGeometry(8, 3, 75, 25);
  Clear1->setToolTip(tr("Clear images"));
  Clear1->setFocusPolicy(Qt::TabFocus);

  // Strip and viewer share a splitter; the strip starts 241 pixels wide and keeps its width as the window
  // grows.
  Splitter1 = new QSplitter(Qt::Horizontal, this);
  Splitter1->setChildrenCollapsible(false);
  Splitter1->setHandleWidth(3);
  ZidorErMView1 = new TZidorErMView(Splitter1);
  ZidorErMView1->setMinimumWidth(120);
  ZidorErView1 = new TZidorErView(Splitter1);
  ZidorErView1->setCursor(Qt::OpenHandCursor);
  ZidorErView1->setMinimumWidth(100);
  Splitter1->addWidget(ZidorErMView1);
  Splitter1->addWidget(ZidorErView1);
  Splitter1->setStretchFactor(0, 0);
  Splitter1->setStretchFactor(1, 1);
  Splitter1->setSizes({241, 772 - 241 - Splitter1->handleWidth()});
  // The information panel, on the right of the viewer while shown (I).
  InfoPanel1 = new TInfoPanel(Splitter1);
  InfoPanel1->setMinimumWidth(160);
  Splitter1->addWidget(InfoPanel1);
  Splitter1->setStretchFactor(2, 0);
  InfoPanel1->hide();

  StatusBar1 = new QStatusBar(this);
  StatusBar1->setFixedHeight(19);
  StatusBar1->setSizeGripEnabled(false);
  // Panels at fixed places from the left, as wide as given while the bar has room; a narrower bar shrinks
  // them all in proportion, so that the last one is never cut off.
  for (int i = 0; i < kPanelCount; ++i) {
    panels_[i] = new QLabel(StatusBar1);
    panels_[i]->setFrameShape(QFrame::StyledPanel);
    panels_[i]->setFrameShadow(QFrame::Sunken);
    panels_[i]->setTextFormat(Qt::PlainText);
    panels_[i]->setIndent(3);
  }
  // The loading count goes in the top bar beside Clear, where it covers none of the status panels.
  loadingLabel_ = new QLabel(Panel1);
  loadingLabel_->setTextFormat(Qt::PlainText);
  loadingLabel_->setGeometry(Clear1->geometry().right() + 12, 3, 240, 25);
  loadingLabel_->hide();
  // What went to the trash last, with the way back, beside the loading count.
  trashBar_ = new QWidget(Panel1);
  trashBar_->setGeometry(loadingLabel_->geometry().right() + 8, 3, 420, 25);
  auto* trashRow = new QHBoxLayout(trashBar_);
  trashRow->setContentsMargins(0, 0, 0, 0);
  trashText_ = new QLabel(trashBar_);
  trashText_->setTextFormat(Qt::PlainText);
  auto* undo = new QPushButton(tr("Undo"), trashBar_);
  undo->setToolTip(tr("Put the file back from the trash (Ctrl+Z)"));
  undo->setFocusPolicy(Qt::TabFocus);
  trashRow->addWidget(trashText_, 1);
  trashRow->addWidget(undo);
  connect(undo, &QPushButton::clicked, this, [this] { UndoTrash(); });
  trashBar_->hide();
  StatusBar1->installEventFilter(this);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  outer->addWidget(Panel1);
  outer->addWidget(Splitter1, 1);
  outer->addWidget(StatusBar1);
  LayoutPanels();

  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect avail = screen->availableGeometry();
    move(avail.center() - QPoint(width() / 2, height() / 2));
  }

  connect(Clear1, &QPushButton::clicked, this, [this] { Clear1Click(Clear1); });
  ZidorErMView1->OnImageSelect = [this](QObject* sender, int idx) { ZidorErMView1ImageSelect(sender, idx); };
  // Scrolling by hand (wheel, scroll bar) during a load; the strip's own scrolling triggers no action.
  connect(ZidorErMView1->verticalScrollBar(), &QScrollBar::actionTriggered, this, [this] {
    if (loading_) UserMovedDuringLoad();
  });
  CountFrames = [this](const QString& name) { return ZidorErMView1->CountFileFrames(StripNameBytes(name)); };
  AskForFiles = [this] {
    return QFileDialog::getOpenFileNames(this, tr("Open Images"), OpenDialogFolder(),
                                         OpenDialogFilters().join(QStringLiteral(";;")));
  };
  StartProgram = [](const QString& program, const QStringList& args) {
    return QProcess::startDetached(program, args);
  };
  RunProgram = [](const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(5000)) {
      p.kill();
      p.waitForFinished(1000);
      return -1;
    }
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  };
  AskForFolder = [this] {
    return QFileDialog::getExistingDirectory(this, tr("Open Folder"), OpenDialogFolder());
  };
  FormCreate(this);
  Player1 = new TFramePlayer(*ZidorErMView1, *ZidorErView1, this);
  Player1->CountFrames = [this](const QString& name) { return CountFrames(name); };
  connect(Player1, &TFramePlayer::FrameShown, this, [this](int entry, int frame) {
    SetPanel(3, PositionText(true, (Player1->InsideOneEntry() ? frame : entry) + 1));
  });
  connect(Player1, &TFramePlayer::Stopped, this, [this] { emit PlaybackToggled(false); });
  // Beyond the strip, drops are taken anywhere on the window (the viewer, the status bar...).
  WindowDrop = new TIEFileDragDrop(this);
  WindowDrop->SetDropControl(this);
  WindowDrop->OnFileDrop = AFileDrop->OnFileDrop;
  WindowDrop->SetEnableDropping(true);
  CreateShortcuts();
}

TForm1::~TForm1() {
  FormDestroy(this);
}

void TForm1::FormCreate(QObject*) {
  AFileDrop = new TIEFileDragDrop(this);  // goes with the window
  AFileDrop->SetDropControl(ZidorErMView1);
  AFileDrop->OnFileDrop = [this](QObject* sender, int x, int y, const QStringList& files,
                                 Qt::DropAction& effect) { AFileDropFileDrop(sender, x, y, files, effect); };
  AFileDrop->SetEnableDropping(true);
  ApplyPalette();
  ZidorErMView1->SetPanGestures(true);
  ZidorErView1->SetPanGestures(true);
  ZidorErView1->SetZoomGestures(true);
  ZidorErView1->Blank();
  ZidorErMView1->setFocus();
}

void TForm1::ApplyPalette() {
  // The strip follows the desktop's palette: dark colours under a dark theme.
  const bool dark = palette().color(QPalette::Window).lightness() < 128;
  if (stripDark_ == int(dark)) return;
  stripDark_ = int(dark);
  ZidorErMView1->SetModernStyling(false, thumbSize_, ThumbHeightFor(thumbSize_), true, dark);
}

void TForm1::changeEvent(QEvent* e) {
  if (e->type() == QEvent::PaletteChange && ZidorErMView1) ApplyPalette();
  if (e->type() == QEvent::WindowStateChange && Splitter1) FollowFullScreen();
  QWidget::changeEvent(e);
}

void TForm1::FormDestroy(QObject*) {
  AFileDrop = nullptr;
}

void TForm1::CreateShortcuts() {
  auto key = [this](QKeySequence seq, auto fn) {
    auto* sc = new QShortcut(seq, this);
    sc->setContext(Qt::WindowShortcut);
    connect(sc, &QShortcut::activated, this, fn);
  };
  key(Qt::Key_Right, [this] { SelectRelative(1); });
  key(Qt::Key_Space, [this] { SelectRelative(1); });
  key(Qt::Key_Left, [this] { SelectRelative(-1); });
  key(Qt::Key_Backspace, [this] { SelectRelative(-1); });
  key(Qt::Key_Home, [this] { SelectAt(0); });
  key(Qt::Key_End, [this] { SelectAt(ZidorErMView1->ImageCount() - 1); });
  key(Qt::Key_Plus, [this] { ZidorErView1->ZoomIn(); });
  key(Qt::Key_Equal, [this] { ZidorErView1->ZoomIn(); });
  key(Qt::Key_Minus, [this] { ZidorErView1->ZoomOut(); });
  key(Qt::Key_0, [this] { ZidorErView1->ZoomFit(); });
  key(Qt::Key_1, [this] { ZidorErView1->ZoomActual(); });
  key(Qt::Key_Escape, [this] {
    if (isFullScreen()) ToggleFullScreen();
  });
  key(QKeySequence(Qt::CTRL | Qt::Key_O), [this] {
    if (loading_) return;
    const QStringList names = AskForFiles ? AskForFiles() : QStringList();
    if (!names.isEmpty()) OpenFiles(names);
  });
  key(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O), [this] {
    if (loading_) return;
    const QString folder = AskForFolder ? AskForFolder() : QString();
    if (!folder.isEmpty()) OpenFiles({folder});
  });
  key(QKeySequence(Qt::CTRL | Qt::Key_Q), [this] { close(); });

  // The viewer's actions, on keys and on the viewer's and the strip's context menus.
  ZidorErView1->setContextMenuPolicy(Qt::ActionsContextMenu);
  ZidorErMView1->setContextMenuPolicy(Qt::ActionsContextMenu);
  auto action = [this](const QString& text, QKeySequence seq, auto fn) {
    auto* a = new QAction(text, this);
    a->setShortcut(seq);
    a->setShortcutContext(Qt::WindowShortcut);
    connect(a, &QAction::triggered, this, fn);
    addAction(a);
    ZidorErView1->addAction(a);
    ZidorErMView1->addAction(a);
    return a;
  };
  action(tr("Rotate Right"), Qt::Key_R, [this] { ZidorErView1->RotateView(1); });
  action(tr("Rotate Left"), QKeySequence(Qt::SHIFT | Qt::Key_R), [this] { ZidorErView1->RotateView(3); });
  action(tr("Flip Horizontally"), Qt::Key_H, [this] { ZidorErView1->FlipView(true); });
  action(tr("Flip Vertically"), Qt::Key_V, [this] { ZidorErView1->FlipView(false); });
  action(tr("Copy Picture"), QKeySequence::Copy, [this] { CopyPicture(); });
  QAction* play = action(tr("Play Animation"), Qt::Key_P, [this] { TogglePlayback(); });
  play->setCheckable(true);
  connect(this, &TForm1::PlaybackToggled, play, &QAction::setChecked);
  QAction* full = action(tr("Full Screen"), Qt::Key_F11, [this] { ToggleFullScreen(); });
  full->setCheckable(true);
  connect(this, &TForm1::FullScreenToggled, full, &QAction::setChecked);
  CreateThumbnailSizeActions();
  slideshow_ = new QTimer(this);
  slideshow_->setInterval(3000);
  connect(slideshow_, &QTimer::timeout, this, [this] {
    const int sel = ZidorErMView1->SelectedImage();
    if (sel + 1 >= ZidorErMView1->ImageCount()) {
      slideshow_->stop();  // the last image: the show is over
      return;
    }
    SelectRelative(1);
  });
  action(tr("Slideshow"), Qt::Key_F5, [this] { ToggleSlideshow(); });
  QAction* info = action(tr("Show Information"), Qt::Key_I, [this] { ToggleInfoPanel(); });
  info->setCheckable(true);
  connect(this, &TForm1::InfoPanelToggled, info, &QAction::setChecked);
  action(tr("Open With Default Application"), QKeySequence(Qt::CTRL | Qt::Key_E),
         [this] { OpenWithDefaultApplication(); });
  action(tr("Show in File Manager"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_E),
         [this] { ShowInFileManager(); });
  action(tr("Copy File"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C), [this] { CopyFile(); });
  action(tr("Move to Trash"), Qt::Key_Delete, [this] { MoveToTrash(); });
  action(tr("Undo Move to Trash"), QKeySequence::Undo, [this] { UndoTrash(); });
}

void TForm1::CopyFile() {
  const int sel = ZidorErMView1->SelectedImage();
  if (sel < 0) return;
  QString why;
  std::unique_ptr<QMimeData> data = ZidorErMView1->DragData(sel, &why);
  if (!data) {
    ShowWarning(tr("Copy File"), tr("The file could not be copied: %1").arg(why));
    return;
  }
  QGuiApplication::clipboard()->setMimeData(data.release());
}

void TForm1::MoveToTrash() {
  if (loading_) return;  // a drop in progress places its rows by index
  const int sel = ZidorErMView1->SelectedImage();
  const QString file = ZidorErMView1->ImageFile(sel);
  if (file.isEmpty()) return;
  const QString name = FileNamePart(file);
  if (IsFetchedName(StripNameBytes(file))) {
    ShowWarning(tr("Move to Trash"),
                tr("%1 is not a file on this computer: only files can be moved to the trash.").arg(name));
    return;
  }
  if (QFile::encodeName(file).toStdString() != StripNameBytes(file)) {
    // Qt's file classes cannot name it (see StripNameText), so its trash cannot take it.
    ShowWarning(tr("Move to Trash"),
                tr("%1 could not be moved to the trash: its name is not UTF-8.").arg(name));
    return;
  }
  auto undo = std::make_unique<TTrashUndo>();
  QString why;
  if (!MoveFileToTrash(file, undo->File, why)) {
    ShowWarning(tr("Move to Trash"), tr("%1 could not be moved to the trash: %2").arg(name, why));
    return;
  }
  undo->Rows = ZidorErMView1->TakeFileRows(file);
  const int next = undo->Rows.Rows.empty() ? sel : undo->Rows.Rows.front().first;
  trashed_.push_back(std::move(undo));
  ShowTrashBar();
  ShowSelected(next);
}

void TForm1::UndoTrash() {
  if (loading_ || trashed_.empty()) return;
  TTrashUndo& last = *trashed_.back();
  QString why;
  if (!RestoreFromTrash(last.File, why)) {
    ShowWarning(tr("Undo Move to Trash"),
                tr("%1 could not be put back from the trash: %2").arg(FileNamePart(last.File.Original), why));
    return;
  }
  // Its rows come back where they were, unless the strip has been cleared since.
  const int row = ZidorErMView1->RestoreRows(std::move(last.Rows));
  trashed_.pop_back();
  ShowTrashBar();
  if (row >= 0) ShowSelected(row);
}

QString TForm1::TrashBarText() const {
  return trashBar_->isHidden() ? QString() : trashText_->text();
}

void TForm1::ShowTrashBar() {
  if (trashed_.empty()) {
    trashBar_->hide();
    return;
  }
  trashText_->setText(tr("%1 was moved to the trash.").arg(FileNamePart(trashed_.back()->File.Original)));
  trashBar_->show();
  trashBar_->raise();
}

void TForm1::ShowSelected(int row) {
  TZidorErMView& strip = *ZidorErMView1;
  const int count = strip.ImageCount();
  if (count == 0) {
    ZidorErView1->Blank();
    InfoPanel1->ShowFile(QString());
    for (int i = 0; i < kPanelCount; ++i) SetPanel(i, QString());
    return;
  }
  strip.UserSelect(std::clamp(row, 0, count - 1));
  // Frame names are only ever the strip of one multi-frame file.
  SetPanel(2, CountText(strip.ImageFileName(0).contains(QStringLiteral("::")), count));
}

void TForm1::CreateThumbnailSizeActions() {
  // On the strip's context menu (and the viewer's): larger, smaller, and each size by name.
  ZidorErMView1->setContextMenuPolicy(Qt::ActionsContextMenu);
  auto add = [this](QAction* a) {
    a->setShortcutContext(Qt::WindowShortcut);
    addAction(a);
    ZidorErMView1->addAction(a);
    ZidorErView1->addAction(a);
  };
  auto* larger = new QAction(tr("Larger Thumbnails"), this);
  larger->setShortcuts({QKeySequence(Qt::CTRL | Qt::Key_Plus), QKeySequence(Qt::CTRL | Qt::Key_Equal)});
  connect(larger, &QAction::triggered, this, [this] { StepThumbnailSize(1); });
  add(larger);
  auto* smaller = new QAction(tr("Smaller Thumbnails"), this);
  smaller->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Minus));
  connect(smaller, &QAction::triggered, this, [this] { StepThumbnailSize(-1); });
  add(smaller);
  auto* menu = new QMenu(tr("Thumbnail Size"), this);
  auto* group = new QActionGroup(menu);
  for (int size : kThumbSizes) {
    QAction* a = menu->addAction(tr("%1 px").arg(size));
    a->setCheckable(true);
    a->setChecked(size == thumbSize_);
    a->setData(size);
    group->addAction(a);
    connect(a, &QAction::triggered, this, [this, size] { SetThumbnailSize(size); });
  }
  connect(this, &TForm1::ThumbnailSizeChanged, menu, [group](int size) {
    for (QAction* a : group->actions()) a->setChecked(a->data().toInt() == size);
  });
  ZidorErMView1->addAction(menu->menuAction());
  ZidorErView1->addAction(menu->menuAction());
}

int TForm1::ThumbHeightFor(int width) {
  return width * 3 / 4;
}

void TForm1::SetThumbnailSize(int width) {
  // The nearest size offered.
  int size = kThumbSizes[0];
  for (int s : kThumbSizes)
    if (std::abs(s - width) < std::abs(size - width)) size = s;
  if (size == thumbSize_) return;
  // The strip widens or narrows with its cells, the viewer taking the difference.
  QList<int> sizes = Splitter1->sizes();
  const int delta = size - thumbSize_;
  if (sizes.size() >= 2 && sizes[1] - delta > ZidorErView1->minimumWidth() && ZidorErMView1->isVisible()) {
    sizes[0] += delta;
    sizes[1] -= delta;
  }
  thumbSize_ = size;
  ZidorErMView1->SetThumbSize(size, ThumbHeightFor(size));
  if (sizes.size() >= 2) Splitter1->setSizes(sizes);
  emit ThumbnailSizeChanged(size);
}

void TForm1::StepThumbnailSize(int step) {
  const int n = int(std::size(kThumbSizes));
  int at = 0;
  while (at + 1 < n && kThumbSizes[at] < thumbSize_) ++at;
  SetThumbnailSize(kThumbSizes[std::clamp(at + step, 0, n - 1)]);
}

void TForm1::ToggleSlideshow() {
  if (slideshow_->isActive()) {
    slideshow_->stop();
    return;
  }
  StopPlayback(true);
  if (ZidorErMView1->ImageCount() > 1) slideshow_->start();
}

void TForm1::TogglePlayback() {
  if (Player1->Playing()) {
    StopPlayback(true);
    return;
  }
  const int sel = ZidorErMView1->SelectedImage();
  if (sel < 0 || !Player1->CanPlay(sel)) return;
  slideshow_->stop();
  if (Player1->Start(sel)) emit PlaybackToggled(true);
}

bool TForm1::Playing() const {
  return Player1->Playing();
}

void TForm1::StopPlayback(bool selectShown) {
  if (!Player1->Playing()) return;
  const int shown = Player1->Shown();
  const bool inside = Player1->InsideOneEntry();
  Player1->Stop();
  if (shown < 0 || shown >= ZidorErMView1->ImageCount()) return;
  if (inside) {
    // The frame stays on screen; the panel names the entry again.
    SetPanel(3, PositionText(false, shown + 1));
  } else if (selectShown) {
    // Paused: the strip and the panels take the frame on screen, so the arrows go on from it.
    ZidorErMView1->SetSelectedImage(shown);
    SetPanel(3, PositionText(true, shown + 1));
  }
}

bool TForm1::SlideshowRunning() const {
  return slideshow_->isActive();
}

void TForm1::SetSlideshowInterval(int ms) {
  slideshow_->setInterval(std::max(10, ms));
}

int TForm1::SlideshowInterval() const {
  return slideshow_->interval();
}

void TForm1::OpenWithDefaultApplication() {
  const int sel = ZidorErMView1->SelectedImage();
  if (sel < 0) return;
  const QString file = StripNameText(P(sel).Filename);
  if (file.isEmpty()) return;
  if (!StartProgram(QStringLiteral("xdg-open"), {file}))
    ShowWarning(tr("Open With"), tr("xdg-open could not be started for %1.").arg(file));
}

void TForm1::ShowInFileManager() {
  const int sel = ZidorErMView1->SelectedImage();
  if (sel < 0) return;
  const QString file = StripNameText(P(sel).Filename);
  if (file.isEmpty()) return;
  const QString uri = QUrl::fromLocalFile(file).toString(QUrl::FullyEncoded);
  // The file manager selects the file itself where it offers the interface; else its folder is opened.
  const int shown = RunProgram(
      QStringLiteral("dbus-send"),
      {QStringLiteral("--session"), QStringLiteral("--print-reply"),
       QStringLiteral("--dest=org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
       QStringLiteral("org.freedesktop.FileManager1.ShowItems"), QStringLiteral("array:string:") + uri,
       QStringLiteral("string:")});
  if (shown == 0) return;
  if (!StartProgram(QStringLiteral("xdg-open"), {FolderOf(file)}))
    ShowWarning(tr("Show in File Manager"),
                tr("No file manager could be started for %1.").arg(FolderOf(file)));
}

void TForm1::ToggleInfoPanel() {
  const bool show = InfoPanel1->isHidden();
  fullScreenBars_.Info = show;  // as asked for when full screen ends
  InfoPanel1->setVisible(show);
  emit InfoPanelToggled(show);
}

void TForm1::RestoreSettings(QSettings& settings) {
  // Before the splitter, whose saved place already has the strip as wide as its thumbnails.
  SetThumbnailSize(settings.value(QStringLiteral("thumbnails/size"), thumbSize_).toInt());
  if (const QByteArray g = settings.value(QStringLiteral("window/geometry")).toByteArray(); !g.isEmpty())
    restoreGeometry(g);
  if (const QByteArray s = settings.value(QStringLiteral("window/splitter")).toByteArray(); !s.isEmpty())
    Splitter1->restoreState(s);
  lastFolder_ = settings.value(QStringLiteral("files/lastFolder")).toString();
  SetSlideshowInterval(settings.value(QStringLiteral("slideshow/intervalMs"), 3000).toInt());
  recent_ = settings.value(QStringLiteral("files/recent")).toStringList();
}

void TForm1::SaveSettings(QSettings& settings) const {
  settings.setValue(QStringLiteral("window/geometry"), saveGeometry());
  settings.setValue(QStringLiteral("window/splitter"), Splitter1->saveState());
  settings.setValue(QStringLiteral("files/lastFolder"), lastFolder_);
  settings.setValue(QStringLiteral("files/recent"), recent_);
  settings.setValue(QStringLiteral("slideshow/intervalMs"), SlideshowInterval());
  settings.setValue(QStringLiteral("thumbnails/size"), thumbSize_);
}

void TForm1::CopyPicture() {
  // The whole picture at full resolution, as stored (the view's turns are not the file's).
  const int sel = ZidorErMView1->SelectedImage();
  if (sel < 0) return;
  TIEBitmap picture;
  ZidorErMView1->CopyToIEBitmap(sel, picture, true);
  const QImage image = IEBitmapToQImage(picture);
  if (!image.isNull()) QGuiApplication::clipboard()->setImage(image);
}

void TForm1::SelectRelative(int step) {
  StopPlayback(true);  // from the frame on screen
  const int count = ZidorErMView1->ImageCount();
  if (count == 0) return;
  const int sel = ZidorErMView1->SelectedImage();
  SelectAt(sel < 0 ? 0 : std::clamp(sel + step, 0, count - 1));
}

void TForm1::SelectAt(int idx) {
  if (idx < 0 || idx >= ZidorErMView1->ImageCount() || idx == ZidorErMView1->SelectedImage()) return;
  ZidorErMView1->UserSelect(idx);
}

void TForm1::ToggleFullScreen() {
  // The state flag alone, so that a maximized window comes back maximized; the bars follow the state in
  // changeEvent, whoever changed it (the window manager too).
  setWindowState(windowState() ^ Qt::WindowFullScreen);
}

void TForm1::FollowFullScreen() {
  const bool full = isFullScreen();
  if (full == fullScreenBars_.Active) return;
  if (full) {
    // Only the picture: the strip, the top bar, the status bar and the information panel go.
    fullScreenBars_ = {true, Splitter1->saveState(), ZidorErMView1->hasFocus(), !InfoPanel1->isHidden()};
    Panel1->hide();
    StatusBar1->hide();
    ZidorErMView1->hide();
    InfoPanel1->hide();
  } else {
    fullScreenBars_.Active = false;
    Splitter1->restoreState(fullScreenBars_.Splitter);
    Panel1->show();
    StatusBar1->show();
    ZidorErMView1->show();
    InfoPanel1->setVisible(fullScreenBars_.Info);
    if (fullScreenBars_.StripFocus || !focusWidget()) ZidorErMView1->setFocus();
  }
  emit FullScreenToggled(full);
}

bool TForm1::eventFilter(QObject* watched, QEvent* e) {
  if (watched == StatusBar1 && e->type() == QEvent::Resize) LayoutPanels();
  return QWidget::eventFilter(watched, e);
}

void TForm1::LayoutPanels() {
  // The bit-depth panel is as wide as its longest label needs; room past the panels' widths goes to the
  // folder and the file name (long texts). A bar narrower than the panels takes the room from those two
  // first (they elide well), then from every panel in proportion.
  const int avail = std::max(StatusBar1->width(), 0);
  int widths[kPanelCount];
  std::copy(std::begin(kPanelWidths), std::end(kPanelWidths), widths);
  const QFontMetrics fm(panels_[5]->font());
  widths[5] = std::max(widths[5], fm.horizontalAdvance(BitDepthLabel(8, 4)) + 2 * 3 + 8);
  int total = 0;
  for (int w : widths) total += w;
  if (avail > total) {
    const int extra = avail - total;
    const int toFolder = extra * widths[0] / (widths[0] + widths[1]);
    widths[0] += toFolder;
    widths[1] += extra - toFolder;
    total = avail;
  }
  int deficit = total - avail;
  for (int i : {0, 1}) {
    const int cut = std::clamp(deficit, 0, widths[i] - 80);
    widths[i] -= cut;
    deficit -= cut;
  }
  const double k = deficit > 0 ? double(avail) / (avail + deficit) : 1.0;
  int left = 0;
  double sum = 0;
  for (int i = 0; i < kPanelCount; ++i) {
    sum += widths[i] * k;
    const int right = int(std::lround(sum));
    panels_[i]->setGeometry(left, 0, std::max(0, right - left - 2), 19);
    left = right;
  }
}

QString TForm1::LoadingText() const {
  return loadingLabel_->isVisible() || loading_ ? loadingLabel_->text() : QString();
}

void TForm1::ShowLoading(int done, int total) {
  loadingLabel_->setText(tr("Loading %1 of %2").arg(done).arg(total));
  if (!loadingLabel_->isVisible()) {
    loadingLabel_->show();
    loadingLabel_->raise();
  }
}

void TForm1::UserMovedDuringLoad() {
  userMoved_ = true;
  ZidorErMView1->MultiSelectionOptions |= iemoDontSelectOnAdd;
}

bool TForm1::KeepAlive() {
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  if (now - lastPump_ >= kPumpMs) {
    lastPump_ = now;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    lastPump_ = QDateTime::currentMSecsSinceEpoch();
  }
  return !cancelLoad_;
}

bool TForm1::WaitUntil(const std::function<bool()>& ready) {
  if (cancelLoad_) return false;
  if (ready()) return KeepAlive();
  QEventLoop loop;
  auto check = [&] {
    if (cancelLoad_ || ready()) loop.quit();
  };
  connect(ZidorErMView1, &TZidorErMView::PrefetchFinished, &loop, check);
  QTimer poll;  // a safety net; the strip says when a decode is done
  connect(&poll, &QTimer::timeout, &loop, check);
  poll.start(50);
  waitLoop_ = &loop;
  loop.exec();
  waitLoop_ = nullptr;
  lastPump_ = QDateTime::currentMSecsSinceEpoch();
  return !cancelLoad_;
}

void TForm1::CancelLoad() {
  if (!loading_) return;
  cancelLoad_ = true;
  ZidorErMView1->CancelPrefetch();
  if (waitLoop_) waitLoop_->quit();
}

void TForm1::closeEvent(QCloseEvent* e) {
  // A load in progress ends here; decodes still running finish on their threads.
  StopPlayback(false);
  CancelLoad();
  QWidget::closeEvent(e);
}

QString TForm1::ErrorOpeningText(const QString& file, const QString& why, int notAdded) {
  QString text = Translated(kErrorOpeningText) + QStringLiteral("\n\n") + FileNamePart(file);
  text += why.isEmpty() ? tr(" could not be opened.") : QStringLiteral(": ") + why;
  if (notAdded == 1)
    text += tr("\n1 dropped file after it was not added.");
  else if (notAdded > 1)
    text += tr("\n%1 dropped files after it were not added.").arg(notAdded);
  return text;
}

QString TForm1::PanelText(int i) const {
  return i >= 0 && i < kPanelCount ? panels_[i]->text() : QString();
}

void TForm1::SetPanel(int i, const QString& text) {
  panels_[i]->setText(text);
  // The last panels can be cut off by the window's edge; the tooltip still tells.
  panels_[i]->setToolTip(text);
}

void TForm1::ShowWarning(const QString& caption, const QString& text) {
  if (messageSink_) {
    messageSink_(caption, text);
    return;
  }
  QMessageBox box(QMessageBox::Warning, caption, text, QMessageBox::Ok, nullptr);
  box.exec();
}

TIOParams& TForm1::P(int k) {
  TIOParams* p = ZidorErMView1->MIO().Params(k);
  if (!p) throw EIEException("Index out of bounds (" + std::to_string(k) + ")");
  return *p;
}

void TForm1::Clear1Click(QObject*) {
  StopPlayback(false);
  CancelLoad();
  ZidorErMView1->Clear();
  InfoPanel1->ShowFile(QString());
  for (int i = 0; i < kPanelCount; ++i) SetPanel(i, QString());
}

void TForm1::AFileDropFileDrop(QObject*, int, int, const QStringList& ssFiles, Qt::DropAction&) {
  // One drop at a time: a drop made while another loads is not taken.
  if (ssFiles.isEmpty() || loading_) return;
  StopPlayback(false);
  if (ssFiles.size() == 1) {
    DropOne(ssFiles.join(QLatin1Char('\n')).trimmed());
  } else {
    DropSeveral(ssFiles);
  }
}

class TForm1::TLoadScope {
 public:
  explicit TLoadScope(TForm1& form) : f_(form), options_(form.ZidorErMView1->MultiSelectionOptions) {
    f_.loading_ = true;
    f_.cancelLoad_ = false;
    f_.userMoved_ = false;
    // Further drops are refused (not taken and then dropped) until this one is done, on the strip as on
    // the rest of the window: the drag shows that it cannot be dropped.
    f_.WindowDrop->SetEnableDropping(false);
    if (f_.AFileDrop) f_.AFileDrop->SetEnableDropping(false);
  }
  ~TLoadScope() {
    f_.loading_ = false;
    f_.ZidorErMView1->MultiSelectionOptions = options_;
    f_.WindowDrop->SetEnableDropping(true);
    if (f_.AFileDrop) f_.AFileDrop->SetEnableDropping(true);
    f_.loadingLabel_->hide();
    f_.ZidorErMView1->CancelPrefetch();
  }
  TLoadScope(const TLoadScope&) = delete;
  TLoadScope& operator=(const TLoadScope&) = delete;

 private:
  TForm1& f_;
  const int options_;
};

void TForm1::DropOne(const QString& name) {
  if (!StripIsFile(name) && !IsFetchedName(StripNameBytes(name))) {
    ViewerRefresh(ZidorErMView1->SelectedImage());
    return;
  }
  const int frames = CountFrames(name);
  if (frames <= 0) {
    ShowWarning(Translated(kNoSupportedCaption), Translated(kNoSupportedText));
    return;
  }
  if (frames >= 2) {
    DropFrames(name, frames);
    return;
  }
  TZidorErMView& strip = *ZidorErMView1;
  int idx;
  {
    // A large image decodes on a worker while the window stays alive; closing the window ends the wait.
    TLoadScope load(*this);
    WaitCursor wait;
    strip.PrefetchImages({name});
    if (!strip.PrefetchReady(name)) ShowLoading(1, 1);
    if (!WaitUntil([&] { return strip.PrefetchReady(name); })) return;
    idx = strip.AppendImage(name);
  }
  if (strip.MIO().Aborting) {
    // The entry stays as the file's icon: it is captioned like any other, and the size and depth of the
    // image shown before are not left standing beside it.
    strip.SetImageBottomText(idx, FileNamePart(name));
    SetPanel(4, QString());
    SetPanel(5, QString());
    ShowWarning(Translated(kErrorOpeningCaption), ErrorOpeningText(name, strip.ImageWrongReason(idx), 0));
    return;
  }
  strip.SetImageBottomText(idx, FileNamePart(name));
  strip.SetImageInfoText(idx, SizeLabel(P(idx)));
  const bool keepPick = userMoved_ && strip.SelectedImage() >= 0;
  if (!keepPick) strip.SetSelectedImage(strip.ImageCount() - 1);
  const int sel = strip.SelectedImage();
  const TIOParams& p = P(sel);
  SetPanel(0, FolderOf(StripNameText(p.Filename)));
  SetPanel(1, FileNamePart(name));
  SetPanel(2, CountText(false, frames));
  SetPanel(3, PositionText(false, sel + 1));
  SetPanel(4, SizeLabel(p));
  SetPanel(5, BitDepthLabel(p));
  if (!keepPick) ViewerRefresh(sel);
}

void TForm1::DropFrames(const QString& name, int frames) {
  TZidorErMView& strip = *ZidorErMView1;
  int sel;
  bool keepPick;
  {
    WaitCursor wait;
    TLoadScope load(*this);
    strip.Clear();
    const QString part = FileNamePart(name);
    // An archive's entries are captioned with their own names beside the archive's.
    const std::vector<std::string> members = StripArchiveMemberNames(StripNameBytes(name));
    auto caption = [&](int i) {
      return members.size() == size_t(frames)
                 ? part + QStringLiteral(": ") + QString::fromStdString(members[size_t(i)])
                 : part;
    };
    for (int i = 0; i < frames; ++i) {
      if ((i & 255) == 0) ShowLoading(i + 1, frames);
      if (!KeepAlive()) return;
      strip.AppendImage(name + QStringLiteral("::") + QString::number(i));
      if (strip.MIO().Aborting) {
        ShowWarning(Translated(kErrorOpeningCaption),
                    ErrorOpeningText(name, strip.ImageWrongReason(i), frames - i - 1));
        return;
      }
      strip.SetImageBottomText(i, caption(i));
      strip.SetImageInfoText(i, PositionText(true, i + 1));
    }
    keepPick = userMoved_ && strip.SelectedImage() >= 0;
    if (!keepPick) strip.SetSelectedImage(0);
    sel = strip.SelectedImage();
    // The panels describe the selected frame, so it is decoded now.
    strip.ObtainImageNow(sel, true, false);
    const TIOParams& p = P(sel);
    SetPanel(0, FolderOf(StripNameText(p.Filename)));
    SetPanel(1, part);
    SetPanel(2, CountText(true, frames));
    SetPanel(3, PositionText(true, sel + 1));
    SetPanel(4, SizeLabel(p));
    SetPanel(5, BitDepthLabel(p));
  }
  if (!keepPick) ViewerRefresh(sel);
}

void TForm1::DropSeveral(const QStringList& names) {
  TZidorErMView& strip = *ZidorErMView1;
  int sel;
  bool keepPick;
  {
    WaitCursor wait;
    TLoadScope load(*this);
    QStringList trimmed;
    for (const QString& n : names) trimmed << n.trimmed();
    // The names are decoded ahead on the workers; they are still added one by one, in drop order.
    strip.PrefetchImages(trimmed);
    const int count = int(trimmed.size());
    for (int i = 0; i < count; ++i) {
      const QString& name = trimmed[i];
      ShowLoading(i + 1, count);
      if (!WaitUntil([&] { return strip.PrefetchReady(name); })) return;
      strip.InsertImage(i, name);
      strip.SetImageBottomText(i, FileNamePart(name));
      if (strip.MIO().Aborting) {
        strip.CancelPrefetch();
        SetPanel(4, QString());
        SetPanel(5, QString());
        ShowWarning(Translated(kErrorOpeningCaption),
                    ErrorOpeningText(name, strip.ImageWrongReason(i), count - i - 1));
        return;
      }
      strip.SetImageInfoText(i, SizeLabel(P(i)));
    }
    keepPick = userMoved_ && strip.SelectedImage() >= 0;
    if (!keepPick) strip.SetSelectedImage(0);
    sel = strip.SelectedImage();
    const TIOParams& p = P(sel);
    const QString file = StripNameText(p.Filename);
    SetPanel(0, FolderOf(file));
    SetPanel(1, FileNamePart(file));
    SetPanel(2, CountText(false, strip.ImageCount()));
    SetPanel(3, PositionText(false, sel + 1));
    SetPanel(4, SizeLabel(p));
    SetPanel(5, BitDepthLabel(p));
  }
  if (!keepPick) ViewerRefresh(sel);
}

void TForm1::ViewerRefresh(int k) {
  // With nothing selected there is nothing to show; copying entry -1 would only raise an index error.
  if (k < 0) return;
  InfoPanel1->ShowFile(ZidorErMView1->ImageFileName(k));
  ZidorErMView1->CopyToIEBitmap(k, ZidorErView1->IEBitmap(), false);
  ZidorErView1->IO().Params.Assign(P(k));
  ZidorErView1->Update();
  // A file that could not be read shows its icon at its own size, with the reason under it, not an icon
  // blown up to the window as if it were the picture.
  const bool wrong = ZidorErMView1->ImageSourceType(k) != iestDefault;
  ZidorErView1->SetMessage(wrong ? ZidorErMView1->model()->index(k, 0).data(Qt::ToolTipRole).toString()
                                 : QString());
  ZidorErView1->Fit(!wrong, 0);
}

void TForm1::ZidorErMView1ImageSelect(QObject*, int idx) {
  StopPlayback(false);
  if (loading_) UserMovedDuringLoad();
  ViewerRefresh(idx);
  const TIOParams& p = P(idx);
  const QString file = StripNameText(p.Filename);
  const int frames = CountFrames(file);
  // An entry that could not be read has no size or depth of its own to show.
  const bool wrong = ZidorErMView1->ImageSourceType(idx) != iestDefault;
  SetPanel(0, FolderOf(file));
  SetPanel(1, FileNamePart(file));
  SetPanel(3, PositionText(frames >= 2, idx + 1));
  SetPanel(4, wrong ? QString() : SizeLabel(p));
  SetPanel(5, wrong ? QString() : BitDepthLabel(p));
}

QStringList TForm1::FolderImages(const QString& folder) {
  QStringList files;
  // Through the file system's own names, so that a name that is not UTF-8 is listed and opens.
  for (const QString& f : StripFolderFiles(folder))
    if (StripIsImageFile(StripNameBytes(f))) files << f;
  return files;
}

QStringList TForm1::OpenDialogFilters() {
  QStringList patterns;
  for (const std::string& ext : StripReadableExtensions())
    patterns << QStringLiteral("*.") + QString::fromStdString(ext);
  return {tr("Images, documents and videos (%1)").arg(patterns.join(QLatin1Char(' '))), tr("All files (*)")};
}

QString TForm1::OpenDialogFolder() const {
  if (!lastFolder_.isEmpty() && QFileInfo(lastFolder_).isDir()) return lastFolder_;
  const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
  if (!pictures.isEmpty() && QFileInfo(pictures).isDir()) return pictures;
  return QDir::homePath();
}

void TForm1::OpenFiles(const QStringList& names) {
  QStringList files;
  if (!names.isEmpty() && !IsFetchedName(StripNameBytes(names.first()))) {
    const QString first = StripAbsoluteName(names.first());
    lastFolder_ = StripIsDir(first) ? first : FolderOf(first);
  }
  constexpr int kRecent = 10;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    const QString name = IsFetchedName(StripNameBytes(*it)) ? *it : StripAbsoluteName(*it);
    recent_.removeAll(name);
    recent_.prepend(name);
  }
  while (recent_.size() > kRecent) recent_.removeLast();
  for (const QString& n : names) {
    if (IsFetchedName(StripNameBytes(n)))
      files << n;  // a web address or a name inside an archive: the load resolves it
    else if (StripIsDir(n))
      files << FolderImages(StripAbsoluteName(n));
    else
      files << StripAbsoluteName(n);
  }
  if (files.isEmpty()) return;
  Qt::DropAction effect = Qt::CopyAction;
  try {
    AFileDropFileDrop(this, 0, 0, files, effect);
  } catch (const std::exception& e) {
    ShowApplicationError(e);
  }
}

}  // namespace lightbox
