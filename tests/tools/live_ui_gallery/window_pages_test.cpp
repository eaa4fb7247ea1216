// live_ui_gallery run as a program writes the settings form's three pages 400 pixels wide and
// the setup window's six pages 640 pixels wide, each with its named parts ("ok").
#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QImageReader>
#include <QProcess>
#include <QTemporaryDir>

namespace {

// A single run of the gallery fills a fresh directory, and each settings and setup image is then
// read back and compared with a table of page names and widths. The images and the printed text
// are looked at only once the child has finished, because before that either could be incomplete.
TEST(LiveUiGalleryWindows, WritesTheSettingsAndSetupPagesAtTheirWidths) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString out = dir.filePath(QStringLiteral("g"));
  QProcess process;
  process.start(QStringLiteral(LIVE_UI_GALLERY), {QStringLiteral("--out"), out});
  ASSERT_TRUE(process.waitForFinished(60'000));
  const QString printed = QString::fromUtf8(process.readAllStandardOutput());
  EXPECT_EQ(process.exitCode(), 0) << printed.toStdString();

  // One width per row serves both the check of the image and the check of the printed line.
  const std::pair<const char*, int> pages[] = {
      {"settings_karaoke", 400},  {"settings_four_stems", 400}, {"settings_reset_note", 400},
      {"setup_ready", 640},       {"setup_requesting", 640},    {"setup_denied", 640},
      {"setup_completed", 640},   {"setup_failed", 640},        {"setup_consent", 640},
  };
  for (const auto& [page, width] : pages) {
    SCOPED_TRACE(page);
    const QString file = QString::fromLatin1(page) + QStringLiteral(".png");
    QImageReader reader(QDir(out).filePath(file));
    EXPECT_EQ(reader.format(), QByteArray("png"));
    EXPECT_EQ(reader.size().width(), width);
    // For the first row this looks for "settings_karaoke.png 400x", leaving the height open.
    EXPECT_TRUE(printed.contains(QStringLiteral("%1 %2x").arg(file).arg(width))) << printed.toStdString();
  }
  EXPECT_FALSE(printed.contains(QStringLiteral("FAILED"))) << printed.toStdString();
}

}  // namespace
