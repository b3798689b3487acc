// The information panel: toggled by I and by the viewer's context menu, it lists the selected file's
// metadata with the same fields the probe tool prints, follows the selection, and says why a file it cannot
// read has none.
#include "app/info_panel.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QProcess>
#include <QTest>
#include <nlohmann/json.hpp>

#include "app/form1.h"
#include "gui_support.h"
#include "widgets/zidorer_mview.h"
#include "widgets/zidorer_view.h"

namespace lightbox {
namespace {

// The probe's "info --params-only" output for a file.
nlohmann::json ProbeInfo(const QString& path) {
  QProcess p;
  p.start(QStringLiteral(LB_PROBE_PATH), {"info", "--params-only", path});
  EXPECT_TRUE(p.waitForFinished(30000));
  return nlohmann::json::parse(p.readAllStandardOutput().toStdString(), nullptr, false);
}

QString JsonText(const nlohmann::json& v) {
  return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString::fromStdString(v.dump());
}

class InfoPanel : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    form.SetMessageSink([this](const QString& c, const QString&) { messages << c; });
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  }
  QAction* MenuAction(const QString& text) {
    for (QAction* a : form.ZidorErView1->actions())
      if (a->text() == text) return a;
    return nullptr;
  }
  QTemporaryDir dir;
  TForm1 form;
  QStringList messages;
};

TEST_F(InfoPanel, KeyAndMenuToggleItAndItListsTheProbesFieldsForTheSelection) {
  const QString photo = dir.filePath("sideways.jpg");
  QImage picture(60, 40, QImage::Format_RGB32);
  picture.fill(Qt::darkCyan);
  ASSERT_TRUE(testing::WriteJpeg(photo, picture, 6));
  const QString plain =
      testing::WriteFile(dir, "plain.pgm", QByteArray("P5\n3 2\n255\n") + QByteArray(6, 'x'));
  form.OpenFiles({photo, plain});
  ASSERT_TRUE(messages.isEmpty()) << messages.join(",").toStdString();
  ASSERT_EQ(form.ZidorErMView1->ImageCount(), 2);
  EXPECT_TRUE(form.InfoPanel1->isHidden());

  QTest::keyClick(&form, Qt::Key_I);
  ASSERT_TRUE(form.InfoPanel1->isVisible());
  QAction* menu = MenuAction("Show Information");
  ASSERT_NE(menu, nullptr);
  EXPECT_TRUE(menu->isChecked());

  // Every field the probe prints for the file (its summary and each metadata group) is in the panel.
  const QString text = form.InfoPanel1->Text();
  const nlohmann::json probe = ProbeInfo(photo);
  ASSERT_TRUE(probe.is_object());
  for (const char* key : {"file_type_name", "width", "height", "bits_per_sample", "samples_per_pixel"})
    EXPECT_TRUE(text.contains(QStringLiteral("file/%1: %2").arg(key, JsonText(probe[key])))) << key;
  ASSERT_TRUE(probe.contains("exif"));
  for (auto it = probe["exif"].begin(); it != probe["exif"].end(); ++it)
    EXPECT_TRUE(text.contains(
        QStringLiteral("exif/%1: %2").arg(QString::fromStdString(it.key()), JsonText(it.value()))))
        << it.key() << "\n"
        << text.toStdString();
  EXPECT_TRUE(text.contains("exif/orientation: 6")) << text.toStdString();

  // It follows the selection.
  QTest::keyClick(&form, Qt::Key_Right);
  EXPECT_EQ(form.InfoPanel1->FileName(), plain);
  EXPECT_TRUE(form.InfoPanel1->Text().contains("file/width: 3"));
  EXPECT_FALSE(form.InfoPanel1->Text().contains("exif/orientation: 6"));

  // The menu entry hides it again, and the check mark follows.
  menu->trigger();
  EXPECT_TRUE(form.InfoPanel1->isHidden());
  EXPECT_FALSE(menu->isChecked());
}

TEST_F(InfoPanel, AFileThatCannotBeReadSaysWhy) {
  TInfoPanel panel;
  panel.show();
  panel.ShowFile(dir.filePath("gone.jpg"));
  const QString text = panel.Text();
  EXPECT_TRUE(text.contains("file/name: " + dir.filePath("gone.jpg")));
  EXPECT_TRUE(text.contains(QRegularExpression("file/reason: \\S"))) << text.toStdString();
  panel.ShowFile(QString());
  EXPECT_TRUE(panel.Text().isEmpty());
}

}  // namespace
}  // namespace lightbox
