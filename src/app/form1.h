// TForm1: the browser's only window. Files dropped on the strip are listed (one thumbnail per image, or per
// frame of a multi-frame file), the selected one is shown fitted in the viewer and described in the status
// bar.
#pragma once

#include <QStringList>
#include <QWidget>
#include <functional>

class QLabel;
class QPushButton;
class QStatusBar;

namespace lightbox {

class TIEFileDragDrop;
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

  // Opens names from the command line as if they had been dropped; errors go to the error display.
  void OpenFiles(const QStringList& names);

  // Components.
  QWidget* Panel1 = nullptr;
  QPushButton* Clear1 = nullptr;
  TZidorErMView* ZidorErMView1 = nullptr;
  TZidorErView* ZidorErView1 = nullptr;
  QStatusBar* StatusBar1 = nullptr;
  TIEFileDragDrop* AFileDrop = nullptr;

  static constexpr int kPanelCount = 6;
  QString PanelText(int i) const;

  // Where the warning boxes go (tests install a recorder); the default shows a modal box with no owner.
  using TMessageSink = std::function<void(const QString& caption, const QString& text)>;
  void SetMessageSink(TMessageSink sink) { messageSink_ = std::move(sink); }
  // How frames are counted; replaceable for tests.
  std::function<int(const QString& fileName)> CountFrames;

  static const QString kNoSupportedCaption, kNoSupportedText, kErrorOpeningCaption, kErrorOpeningText;

 private:
  void SetPanel(int i, const QString& text);
  void ShowWarning(const QString& caption, const QString& text);
  void ViewerRefresh(int k);
  TIOParams& P(int k);
  void DropOne(const QString& name);
  void DropFrames(const QString& name, int frames);
  void DropSeveral(const QStringList& names);

  QLabel* panels_[kPanelCount] = {};
  TMessageSink messageSink_;
};

}  // namespace lightbox
