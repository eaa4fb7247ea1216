// MarloLiveMacOS's command line: the table of what is taken, what asks for help and what is a
// usage error; then the program itself, run with --help and with an unknown option, which must
// answer and end before it starts anything (no running copy is claimed in its runtime folder).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <string>
#include <variant>
#include <vector>

#include "App/Application/LiveCommandLine.h"

namespace marlo {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Rows pass through parseLiveCommandLine and are judged by which alternative of the result comes
// back: a null error expects a run, a string expects that exact message. The rows fix the spelling
// rules. In {"--autostart", "-autostart"} the first is taken and the message names the second, so
// one dash is not a short form of two. "-style=fusion" passes while "-reverse=1" is refused, and
// "Karaoke" fails because values are case-sensitive.
TEST(LiveCommandLineOptions, TakesItsOwnAndQtsOptionsAndNamesEverythingElse) {
  const struct {
    std::vector<std::string> arguments;
    const char* error;  // null: runs
  } runs[] = {
      {{}, nullptr},
      {{"--autostart", "--model", "karaoke", "--diagnostics"}, nullptr},
      {{"--model", "medium"}, nullptr},
      {{"-platform", "offscreen", "--platform", "xcb", "-style", "fusion", "-style=fusion", "-reverse"}, nullptr},
      {{"-qwindowgeometry", "640x480+0+0", "-display", ":1", "-qmljsdebugger=port:1234"}, nullptr},
      {{"--some-option"}, "unknown option '--some-option'"},
      {{"--autostart", "-autostart"}, "unknown option '-autostart'"},
      {{"--diagnostics=1"}, "unknown option '--diagnostics=1'"},
      {{"-reverse=1"}, "unknown option '-reverse=1'"},
      {{"-qmljsdebugger"}, "unknown option '-qmljsdebugger'"},
      {{"--model"}, "--model needs a value (medium or karaoke)"},
      {{"--model", "large"}, "--model large: expected medium or karaoke"},
      {{"--model", "Karaoke"}, "--model Karaoke: expected medium or karaoke"},
      {{"-platform"}, "-platform needs a value"},
      {{"setup"}, "unexpected argument 'setup'"},
      {{"-"}, "unexpected argument '-'"},
  };
  for (const auto& row : runs) {
    std::string joined;
    for (const auto& a : row.arguments) joined += a + " ";
    SCOPED_TRACE(joined);
    const LiveCommandLine parsed = parseLiveCommandLine(row.arguments);
    if (row.error == nullptr) {
      EXPECT_TRUE(std::holds_alternative<LiveCommandLineRun>(parsed));
    } else {
      // get_if yields null when the parse gave a run or help, so the assertion has to come before
      // the message is read.
      const auto* error = std::get_if<LiveCommandLineError>(&parsed);
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(error->message, row.error);
    }
  }
  // Help is recognised after other valid options too: "--autostart --help" and "--model karaoke
  // -h" both give help, not a run.
  for (const std::vector<std::string>& help :
       {std::vector<std::string>{"--help"}, {"-h"}, {"--autostart", "--help"}, {"--model", "karaoke", "-h"}}) {
    EXPECT_TRUE(std::holds_alternative<LiveCommandLineHelp>(parseLiveCommandLine(help))) << help.front();
  }
}

// The exit code stays -1 when the run gave no usable one, which matches neither the 0 nor the 2
// expected below.
struct Ran {
  int exitCode = -1;
  std::string out;
  std::string err;
  QStringList runtimeFolder;  // what the run left in its runtime folder
};

// Starts the built program in an empty runtime folder of its own, waits for it to end and collects
// what it printed and left behind. The folder is deleted when this function returns, so its
// listing is copied into the result first.
Ran runApplication(const QStringList& arguments) {
  QTemporaryDir runtime;
  Ran ran;
  if (!runtime.isValid()) return ran;
  QProcess process;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
  environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  process.setProcessEnvironment(environment);
  process.start(QStringLiteral(MARLO_LIVE_EXECUTABLE), arguments);
  // False on a timeout of 30 seconds and also when the program could not be started. The second
  // wait lets the killed process end before its QProcess is destroyed.
  if (!process.waitForFinished(30'000)) {
    process.kill();
    process.waitForFinished();
    return ran;
  }
  // After a crash exitCode() means nothing, so a crash is reported as -1.
  ran.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  ran.out = process.readAllStandardOutput().toStdString();
  ran.err = process.readAllStandardError().toStdString();
  // Without NoDotAndDotDot the list would hold "." and ".." and could not be empty; Hidden adds
  // names that begin with a dot.
  ran.runtimeFolder = QDir(runtime.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
  return ran;
}

TEST(LiveCommandLineProgram, HelpPrintsTheUsageAndAnUnknownOptionIsAUsageErrorBeforeAnythingStarts) {
  const Ran help = runApplication({QStringLiteral("--help")});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_THAT(help.out, StartsWith(liveUsageText()));
  EXPECT_THAT(help.out, HasSubstr("\noptions:\n"));
  EXPECT_EQ(help.err, "");
  EXPECT_TRUE(help.runtimeFolder.isEmpty()) << help.runtimeFolder.join(' ').toStdString();

  // The valid option comes first, so the program must check the whole line before acting on
  // --autostart.
  const Ran unknown = runApplication({QStringLiteral("--autostart"), QStringLiteral("--some-option")});
  EXPECT_EQ(unknown.exitCode, 2);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "MarloLiveMacOS: unknown option '--some-option'\n" + liveUsageText());
  EXPECT_TRUE(unknown.runtimeFolder.isEmpty()) << unknown.runtimeFolder.join(' ').toStdString();
}

}  // namespace
}  // namespace marlo
