// live_ui_gallery --screen: the settings and setup windows on screens of 1280×720 and 800×600 in
// every interface language stay on the screen with every part of their content reachable and no
// text cut (the gallery fails such a page); a malformed size is a usage error.
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

namespace {

TEST(LiveUiGalleryScreens, SettingsAndSetupFitSmallScreensInEnglishFrenchAndSpanish) {
  for (const char* screen : {"1280x720", "800x600"}) {
    for (const char* language : {"en", "fr", "es"}) {
      SCOPED_TRACE(std::string(language) + " on " + screen);
      QTemporaryDir dir;
      ASSERT_TRUE(dir.isValid());
      QProcess process;
      process.start(QStringLiteral(LIVE_UI_GALLERY), {QStringLiteral("--out"), dir.path(), QStringLiteral("--language"),
                                                      QString::fromLatin1(language), QStringLiteral("--screen"),
                                                      QString::fromLatin1(screen)});
      ASSERT_TRUE(process.waitForFinished(60'000));
      const QString printed = QString::fromUtf8(process.readAllStandardOutput());
      EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
      EXPECT_FALSE(printed.contains(QStringLiteral("FAILED"))) << printed.toStdString();
      const QStringList shots = QDir(dir.path()).entryList({QStringLiteral("*.png")});
      EXPECT_EQ(shots.size(), 9) << printed.toStdString();  // three settings pages, six setup pages
      const int height = QString::fromLatin1(screen).section(QLatin1Char('x'), 1).toInt();
      for (const QString& shot : shots) {
        EXPECT_TRUE(shot.endsWith(QStringLiteral("_") + QString::fromLatin1(screen) + QStringLiteral(".png")))
            << shot.toStdString();
        EXPECT_LE(QImage(dir.filePath(shot)).height(), height) << shot.toStdString();
      }
    }
  }
}

TEST(LiveUiGalleryScreens, AMalformedScreenIsAUsageError) {
  for (const char* screen : {"800", "800x", "x600", "800x600x2", "10x10"}) {
    SCOPED_TRACE(screen);
    QTemporaryDir dir;
    QProcess process;
    process.start(QStringLiteral(LIVE_UI_GALLERY),
                  {QStringLiteral("--out"), dir.filePath(QStringLiteral("g")), QStringLiteral("--screen"), QString::fromLatin1(screen)});
    ASSERT_TRUE(process.waitForFinished(60'000));
    EXPECT_EQ(process.exitCode(), 2);
  }
}

}  // namespace
