// An output the run cannot write is found before Live starts: one line naming it, exit status 1,
// and nothing connected to the sound server (so nothing muted).
#include <gmock/gmock.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "HeadlessRun.h"

namespace headless {
namespace {

namespace fs = std::filesystem;

TEST(HeadlessOutputPaths, AnUnwritableOutputEndsTheRunBeforeLiveWithOneLineNamingIt) {
  const fs::path dir = fs::temp_directory_path() / ("headless-output-paths-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "folder");
  std::ofstream(dir / "file") << "x";
  // No sound server answers here: a run that got past the check would end with exit status 2.
  ::setenv("PULSE_SERVER", ("unix:" + (dir / "no-server").string()).c_str(), 1);

  const std::string good = (dir / "good.out").string();
  struct Case {
    const char* name;
    std::string speaker, snapshots;
    int exitCode;
    std::string message;  // the start of the outcome's message
  };
  const std::string missing = (dir / "missing" / "speaker.wav").string();
  const std::string underFile = (dir / "file" / "snapshots.jsonl").string();
  const Case cases[] = {
      {"speaker in a missing folder", missing, good, 1,
       "cannot write the speaker recording to " + missing + ": No such file or directory"},
      {"snapshots a folder", good, (dir / "folder").string(), 1,
       "cannot write the snapshots to " + (dir / "folder").string() + ": Is a directory"},
      {"snapshots under a file", "", underFile, 1, "cannot write the snapshots to " + underFile + ": Not a directory"},
      {"both writable: on to the sound server", good, (dir / "snapshots.jsonl").string(), 2,
       "the sound server is unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions o;
    o.backend = BackendKind::pulse;
    o.session = SessionKind::fake;
    o.speakerPath = c.speaker;
    o.snapshotsPath = c.snapshots;
    const RunOutcome outcome = runHeadless(o, "");
    EXPECT_EQ(outcome.exitCode, c.exitCode);
    EXPECT_THAT(outcome.message, ::testing::StartsWith(c.message));
    EXPECT_EQ(outcome.message.find('\n'), std::string::npos);
    // The check leaves no file behind it made.
    EXPECT_FALSE(fs::exists(good));
  }
  ::unsetenv("PULSE_SERVER");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace headless
