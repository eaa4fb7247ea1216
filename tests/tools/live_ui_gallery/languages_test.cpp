// live_ui_gallery in each interface language: every page of the popover, the settings and the
// setup window renders with no text cut or elided, no text below 4.5:1 against what is behind it
// and no control that takes the keyboard focus without showing it (the gallery fails such a
// page), and an unknown language is a usage error.
#include <gtest/gtest.h>

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

namespace {

TEST(LiveUiGalleryLanguages, EveryPageShowsItsTextsWholeInEnglishFrenchAndSpanish) {
  for (const char* language : {"en", "fr", "es"}) {
    SCOPED_TRACE(language);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QProcess process;
    process.start(QStringLiteral(LIVE_UI_GALLERY),
                  {QStringLiteral("--out"), dir.path(), QStringLiteral("--language"), QString::fromLatin1(language)});
    ASSERT_TRUE(process.waitForFinished(60'000));
    const QString printed = QString::fromUtf8(process.readAllStandardOutput());
    const QString problems = QString::fromUtf8(process.readAllStandardError());
    EXPECT_EQ(process.exitCode(), 0) << problems.toStdString();
    EXPECT_FALSE(printed.contains(QStringLiteral("FAILED"))) << printed.toStdString();
    EXPECT_EQ(QDir(dir.path()).entryList({QStringLiteral("*.png")}).size(), 15) << printed.toStdString();
  }
}

TEST(LiveUiGalleryLanguages, AnUnknownLanguageIsAUsageError) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QProcess process;
  process.start(QStringLiteral(LIVE_UI_GALLERY),
                {QStringLiteral("--out"), dir.filePath(QStringLiteral("g")), QStringLiteral("--language"), QStringLiteral("de")});
  ASSERT_TRUE(process.waitForFinished(60'000));
  EXPECT_EQ(process.exitCode(), 2);
  EXPECT_FALSE(QDir(dir.filePath(QStringLiteral("g"))).exists());
}

}  // namespace
