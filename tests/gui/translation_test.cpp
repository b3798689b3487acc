// Every text the browser shows goes through the translation tables: under a translator that marks what it
// translates, no unmarked text is left on the window's controls, menus, panels and messages.
#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QTranslator>

#include "app/form1.h"
#include "gui_support.h"
#include "widgets/zidorer_mview.h"
#include "widgets/zidorer_view.h"

namespace lightbox {
namespace {

// Translates every text to itself in brackets.
class Marking : public QTranslator {
 public:
  QString translate(const char*, const char* source, const char*, int) const override {
    return QStringLiteral("[") + QString::fromUtf8(source) + QStringLiteral("]");
  }
  bool isEmpty() const override { return false; }
};

bool Marked(const QString& text) {
  return text.startsWith('[') && text.endsWith(']');
}

TEST(Translation, NoUntranslatedTextOnTheWindow) {
  Marking marking;
  QCoreApplication::installTranslator(&marking);
  QStringList unmarked;
  auto check = [&](const QString& where, const QString& text) {
    if (!text.isEmpty() && !Marked(text)) unmarked << where + ": " + text;
  };
  {
    QTemporaryDir dir;
    TForm1 form;
    QStringList messages;
    form.SetMessageSink([&](const QString& c, const QString& t) { messages << c << t; });
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    check("caption", form.windowTitle());
    for (QPushButton* b : form.findChildren<QPushButton*>()) {
      check("button", b->text());
      check("tooltip", b->toolTip());
    }
    std::function<void(const QList<QAction*>&)> actions = [&](const QList<QAction*>& list) {
      for (QAction* a : list) {
        if (a->isSeparator()) continue;
        check("menu", a->text());
        if (a->menu()) actions(a->menu()->actions());
      }
    };
    actions(form.ZidorErMView1->actions());
    actions(form.ZidorErView1->actions());
    for (const QString& filter : TForm1::OpenDialogFilters()) check("open dialog", filter);

    // A picture: the panels that say what it is; a damaged file: the message and the entry's tooltip.
    QImage image(12, 8, QImage::Format_RGB32);
    image.fill(Qt::gray);
    const QString good = dir.filePath("good.png"), bad = testing::WriteFile(dir, "bad.png", "\x89PNG\r\n");
    ASSERT_TRUE(image.save(good));
    form.OpenFiles({good, bad});
    for (int i : {2, 3, 5}) check(QString("panel %1").arg(i), form.PanelText(i));
    ASSERT_EQ(messages.size(), 2);
    check("message caption", messages[0]);
    EXPECT_TRUE(messages[1].startsWith("[There was an error")) << messages[1].toStdString();
    const int wrong = form.ZidorErMView1->ImageCount() - 1;
    const QString tip = form.ZidorErMView1->model()->index(wrong, 0).data(Qt::ToolTipRole).toString();
    EXPECT_TRUE(tip.startsWith("[")) << tip.toStdString();
  }
  QCoreApplication::removeTranslator(&marking);
  EXPECT_TRUE(unmarked.isEmpty()) << unmarked.join('\n').toStdString();
}

}  // namespace
}  // namespace lightbox
