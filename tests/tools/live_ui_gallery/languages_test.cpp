// live_ui_gallery in each interface language, in the light and the dark palette: every page of
// the popover, the settings and the setup window renders with no text cut or elided, no text
// below 4.5:1 against what is behind it and no Tab stop without a focus marker of 3:1, the
// scrolling windows' own stops included (the gallery fails such a page); an unknown language or
// palette is a usage error.
#include <gtest/gtest.h>

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <string>
#include <utility>

namespace {

TEST(LiveUiGalleryLanguages, EveryPagePassesInEnglishFrenchAndSpanishInLightAndDark) {
  for (const char* palette : {"light", "dark"}) {
    for (const char* language : {"en", "fr", "es"}) {
      SCOPED_TRACE(std::string(language) + ", " + palette);
      QTemporaryDir dir;
      ASSERT_TRUE(dir.isValid());
      QProcess process;
      process.start(QStringLiteral(LIVE_UI_GALLERY),
                    {QStringLiteral("--out"), dir.path(), QStringLiteral("--language"), QString::fromLatin1(language),
                     QStringLiteral("--palette"), QString::fromLatin1(palette)});
      ASSERT_TRUE(process.waitForFinished(60'000));
      const QString printed = QString::fromUtf8(process.readAllStandardOutput());
      const QString problems = QString::fromUtf8(process.readAllStandardError());
      EXPECT_EQ(process.exitCode(), 0) << problems.toStdString();
      EXPECT_FALSE(printed.contains(QStringLiteral("FAILED"))) << printed.toStdString();
      EXPECT_EQ(QDir(dir.path()).entryList({QStringLiteral("*.png")}).size(), 15) << printed.toStdString();
    }
  }
}

TEST(LiveUiGalleryLanguages, AnUnknownLanguageOrPaletteIsAUsageError) {
  for (const auto& [option, value] : {std::pair{"--language", "de"}, std::pair{"--palette", "sepia"}}) {
    SCOPED_TRACE(value);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QProcess process;
    process.start(QStringLiteral(LIVE_UI_GALLERY), {QStringLiteral("--out"), dir.filePath(QStringLiteral("g")),
                                                    QString::fromLatin1(option), QString::fromLatin1(value)});
    ASSERT_TRUE(process.waitForFinished(60'000));
    EXPECT_EQ(process.exitCode(), 2);
    EXPECT_FALSE(QDir(dir.filePath(QStringLiteral("g"))).exists());
  }
}

}  // namespace
