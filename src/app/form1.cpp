#include "app/form1.h"

#include <QApplication>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QVBoxLayout>

#include "app/status_texts.h"
#include "image/iebitmap.h"
#include "image/ioparams.h"
#include "platform/qt/error_display.h"
#include "platform/qt/file_drag_drop.h"
#include "platform/qt/strip_io.h"
#include "platform/qt/zidorer_mview.h"
#include "platform/qt/zidorer_view.h"

namespace lightbox {

const QString TForm1::kNoSupportedCaption = QStringLiteral("No Supported Image Types");
const QString TForm1::kNoSupportedText =
    QStringLiteral("The dropped file does not contain a supported image type.");
const QString TForm1::kErrorOpeningCaption = QStringLiteral("Error Opening Image");
const QString TForm1::kErrorOpeningText =
    QStringLiteral("There was an error opening the dropped image.  ZidorEr can not open the image.");

namespace {

constexpr int kPanelWidths[TForm1::kPanelCount] = {250, 200, 100, 100, 100, 50};

// The hourglass for the length of a scope, restored on every way out, errors included.
class WaitCursor {
 public:
  WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~WaitCursor() { QApplication::restoreOverrideCursor(); }
  WaitCursor(const WaitCursor&) = delete;
  WaitCursor& operator=(const WaitCursor&) = delete;
};

}  // namespace

TForm1::TForm1(QWidget* parent) : QWidget(parent) {
  setWindowTitle(QStringLiteral("Drag and Drop From Shell To TZidorErMView Using TIEFileDragDrop"));
  QFont f(QStringLiteral("Tahoma"));
  f.setPixelSize(11);
  setFont(f);
  resize(772, 544);

  Panel1 = new QWidget(this);
  Panel1->setFixedHeight(32);
  Clear1 = new QPushButton(QStringLiteral("Clear"), Panel1);
  Clear1->setGeometry(8, 3, 75, 25);
  Clear1->setToolTip(QStringLiteral("Clear images"));
  Clear1->setFocusPolicy(Qt::TabFocus);

  ZidorErMView1 = new TZidorErMView(this);
  ZidorErMView1->setFixedWidth(241);
  ZidorErView1 = new TZidorErView(this);
  ZidorErView1->setCursor(Qt::OpenHandCursor);

  StatusBar1 = new QStatusBar(this);
  StatusBar1->setFixedHeight(19);
  StatusBar1->setSizeGripEnabled(false);
  // Panels at fixed places from the left, as wide as given; a narrow window cuts the last ones off instead of
  // growing to hold them.
  for (int i = 0, x = 0; i < kPanelCount; x += kPanelWidths[i], ++i) {
    panels_[i] = new QLabel(StatusBar1);
    panels_[i]->setGeometry(x, 0, kPanelWidths[i] - 2, 19);
    panels_[i]->setFrameShape(QFrame::StyledPanel);
    panels_[i]->setFrameShadow(QFrame::Sunken);
    panels_[i]->setTextFormat(Qt::PlainText);
    panels_[i]->setIndent(3);
  }

  auto* middle = new QHBoxLayout;
  middle->setContentsMargins(0, 0, 0, 0);
  middle->setSpacing(0);
  middle->addWidget(ZidorErMView1);
  middle->addWidget(ZidorErView1, 1);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  outer->addWidget(Panel1);
  outer->addLayout(middle, 1);
  outer->addWidget(StatusBar1);

  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect avail = screen->availableGeometry();
    move(avail.center() - QPoint(width() / 2, height() / 2));
  }

  connect(Clear1, &QPushButton::clicked, this, [this] { Clear1Click(Clear1); });
  ZidorErMView1->OnImageSelect = [this](QObject* sender, int idx) { ZidorErMView1ImageSelect(sender, idx); };
  CountFrames = [](const QString& name) { return StripCountFrames(name.toStdString()); };
  FormCreate(this);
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
  ZidorErMView1->SetModernStyling(false, 200, 150, true, false);
  ZidorErMView1->SetPanGestures(true);
  ZidorErView1->SetPanGestures(true);
  ZidorErView1->SetZoomGestures(true);
  ZidorErView1->Blank();
  ZidorErMView1->setFocus();
}

void TForm1::FormDestroy(QObject*) {
  AFileDrop = nullptr;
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
  ZidorErMView1->Clear();
  for (int i = 0; i < kPanelCount; ++i) SetPanel(i, QString());
}

void TForm1::AFileDropFileDrop(QObject*, int, int, const QStringList& ssFiles, Qt::DropAction&) {
  if (ssFiles.isEmpty()) return;
  if (ssFiles.size() == 1) {
    DropOne(ssFiles.join(QLatin1Char('\n')).trimmed());
  } else {
    DropSeveral(ssFiles);
  }
}

void TForm1::DropOne(const QString& name) {
  if (!QFileInfo(name).isFile()) {
    ViewerRefresh(ZidorErMView1->SelectedImage());
    return;
  }
  const int frames = CountFrames(name);
  if (frames <= 0) {
    ShowWarning(kNoSupportedCaption, kNoSupportedText);
    return;
  }
  if (frames >= 2) {
    DropFrames(name, frames);
    return;
  }
  TZidorErMView& strip = *ZidorErMView1;
  const int idx = strip.AppendImage(name);
  if (strip.MIO().Aborting) {
    ShowWarning(kErrorOpeningCaption, kErrorOpeningText);
    return;
  }
  strip.SetImageBottomText(idx, FileNamePart(name));
  strip.SetImageInfoText(idx, SizeLabel(P(idx)));
  strip.SetSelectedImage(strip.ImageCount() - 1);
  const int sel = strip.SelectedImage();
  const TIOParams& p = P(sel);
  SetPanel(0, FolderOf(QString::fromStdString(p.Filename)));
  SetPanel(1, FileNamePart(name));
  SetPanel(2, CountText(false, frames));
  SetPanel(3, PositionText(false, sel + 1));
  SetPanel(4, SizeLabel(p));
  SetPanel(5, BitDepthLabel(p));
  ViewerRefresh(sel);
}

void TForm1::DropFrames(const QString& name, int frames) {
  TZidorErMView& strip = *ZidorErMView1;
  int sel;
  {
    WaitCursor wait;
    strip.Clear();
    const QString part = FileNamePart(name);
    for (int i = 0; i < frames; ++i) {
      strip.AppendImage(name + QStringLiteral("::") + QString::number(i));
      if (strip.MIO().Aborting) {
        ShowWarning(kErrorOpeningCaption, kErrorOpeningText);
        return;
      }
      strip.SetImageBottomText(i, part);
      strip.SetImageInfoText(i, PositionText(true, i + 1));
    }
    strip.SetSelectedImage(0);
    sel = strip.SelectedImage();
    // The panels describe the selected frame, so it is decoded now.
    strip.ObtainImageNow(sel, true, false);
    const TIOParams& p = P(sel);
    SetPanel(0, FolderOf(QString::fromStdString(p.Filename)));
    SetPanel(1, part);
    SetPanel(2, CountText(true, frames));
    SetPanel(3, PositionText(true, sel + 1));
    SetPanel(4, SizeLabel(p));
    SetPanel(5, BitDepthLabel(p));
  }
  ViewerRefresh(sel);
}

void TForm1::DropSeveral(const QStringList& names) {
  TZidorErMView& strip = *ZidorErMView1;
  int sel;
  {
    WaitCursor wait;
    for (int i = 0; i < names.size(); ++i) {
      const QString name = names[i].trimmed();
      strip.InsertImage(i, name);
      if (strip.MIO().Aborting) {
        ShowWarning(kErrorOpeningCaption, kErrorOpeningText);
        return;
      }
      strip.SetImageBottomText(i, FileNamePart(name));
      strip.SetImageInfoText(i, SizeLabel(P(i)));
    }
    strip.SetSelectedImage(0);
    sel = strip.SelectedImage();
    const TIOParams& p = P(sel);
    const QString file = QString::fromStdString(p.Filename);
    SetPanel(0, FolderOf(file));
    SetPanel(1, FileNamePart(file));
    SetPanel(2, CountText(false, strip.ImageCount()));
    SetPanel(3, PositionText(false, sel + 1));
    SetPanel(4, SizeLabel(p));
    SetPanel(5, BitDepthLabel(p));
  }
  ViewerRefresh(sel);
}

void TForm1::ViewerRefresh(int k) {
  // With nothing selected there is nothing to show; copying entry -1 would only raise an index error.
  if (k < 0) return;
  ZidorErMView1->CopyToIEBitmap(k, ZidorErView1->IEBitmap(), false);
  ZidorErView1->IO().Params.Assign(P(k));
  ZidorErView1->Update();
  ZidorErView1->Fit(true, 0);
}

void TForm1::ZidorErMView1ImageSelect(QObject*, int idx) {
  ViewerRefresh(idx);
  const TIOParams& p = P(idx);
  const QString file = QString::fromStdString(p.Filename);
  const int frames = CountFrames(file);
  SetPanel(0, FolderOf(file));
  SetPanel(1, FileNamePart(file));
  SetPanel(3, PositionText(frames >= 2, idx + 1));
  SetPanel(4, SizeLabel(p));
  SetPanel(5, BitDepthLabel(p));
}

void TForm1::OpenFiles(const QStringList& names) {
  QStringList files;
  for (const QString& n : names) files << QFileInfo(n).absoluteFilePath();
  if (files.isEmpty()) return;
  Qt::DropAction effect = Qt::CopyAction;
  try {
    AFileDropFileDrop(this, 0, 0, files, effect);
  } catch (const std::exception& e) {
    ShowApplicationError(e);
  }
}

}  // namespace lightbox
