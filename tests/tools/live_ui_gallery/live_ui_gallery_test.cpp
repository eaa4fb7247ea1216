// live_ui_gallery run as a program: it writes the six popover pages, each 330 pixels wide, and
// says "ok" for each; a bad command line is a usage error that writes nothing; --help prints the
// usage and writes nothing.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QImageReader>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

namespace {

// Each test starts the gallery as a child process through runGallery and judges it by its exit
// code, its standard output and what it leaves on disk. The output directory is a child "g" of a
// temporary directory and the tests never create it themselves, so whether it exists afterwards
// tells if the program wrote anything. An exitCode of -1 matches neither 0 nor 2, so a run that
// did not end normally fails whichever code a test expects.
struct GalleryRun {
  int exitCode = -1;
  QString out;
};

// A failed start, a crash or a run over 60 seconds returns early with the defaults, so out is then
// empty too. Standard error is not kept.
GalleryRun runGallery(const QStringList& arguments) {
  QProcess process;
  process.start(QStringLiteral(LIVE_UI_GALLERY), arguments);
  GalleryRun r;
  if (!process.waitForFinished(60'000) || process.exitStatus() != QProcess::NormalExit) return r;
  r.exitCode = process.exitCode();
  r.out = QString::fromUtf8(process.readAllStandardOutput());
  return r;
}

TEST(LiveUiGallery, WritesEveryPopoverPageAtItsWidth) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString out = dir.filePath(QStringLiteral("g"));
  const GalleryRun r = runGallery({QStringLiteral("--out"), out});
  EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
  for (const char* page : {"popover_off", "popover_live", "popover_failed_permission", "popover_karaoke",
                           "popover_all_hidden", "popover_developer"}) {
    SCOPED_TRACE(page);
    const QString file = QString::fromLatin1(page) + QStringLiteral(".png");
    QImageReader reader(QDir(out).filePath(file));
    // A missing or unreadable file gives an empty format and an invalid size, so these
    // expectations fail without a separate existence check.
    EXPECT_EQ(reader.format(), QByteArray("png"));
    EXPECT_EQ(reader.size().width(), 330);
    EXPECT_GT(reader.size().height(), 0);
    // The first page looks for "popover_off.png 330x"; the height after the x is left open.
    EXPECT_TRUE(r.out.contains(file + QStringLiteral(" 330x"))) << r.out.toStdString();
  }
  EXPECT_FALSE(r.out.contains(QStringLiteral("FAILED"))) << r.out.toStdString();
}

TEST(LiveUiGallery, ABadCommandLineIsAUsageErrorAndWritesNothing) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString out = dir.filePath(QStringLiteral("g"));
  // Only the third case names a directory, so it is the one that the existence check after the
  // loop bears on.
  for (const QStringList& arguments : {QStringList{}, QStringList{QStringLiteral("--out")},
                                       QStringList{QStringLiteral("--out"), out, QStringLiteral("--extra")}}) {
    SCOPED_TRACE(arguments.join(' ').toStdString());
    EXPECT_EQ(runGallery(arguments).exitCode, 2);
  }
  EXPECT_FALSE(QDir(out).exists());
}

TEST(LiveUiGallery, HelpPrintsTheUsageAndWritesNothing) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString out = dir.filePath(QStringLiteral("g"));
  // The second case adds -h to an otherwise complete command line, so help has to win over writing
  // the pages.
  for (const QStringList& arguments : {QStringList{QStringLiteral("--help")},
                                       QStringList{QStringLiteral("--out"), out, QStringLiteral("-h")}}) {
    SCOPED_TRACE(arguments.join(' ').toStdString());
    const GalleryRun r = runGallery(arguments);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.out.startsWith(QStringLiteral("usage: live_ui_gallery --out DIR"))) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("--screen WxH"))) << r.out.toStdString();
  }
  EXPECT_FALSE(QDir(out).exists());
}

}  // namespace
