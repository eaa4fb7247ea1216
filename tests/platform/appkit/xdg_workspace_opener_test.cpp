// The desktop workspace over a fake xdg-open (tests/platform/appkit/fake-xdg, put first on the
// PATH by the test's environment): what reaches the program, how each ending is reported however
// late it comes, that the handler runs once, and the desktop's sound settings found and started
// in place of the sound-settings pane. Nothing is ever really opened. The executor's clock is a
// manual one, moved far past any time-out while a program still runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "appkit/xdg_workspace_opener.h"
#include "dispatch/clock.h"
#include "qtdispatch/qt_main_executor.h"

using ::testing::ElementsAre;

namespace appkit {

void PrintTo(const OpenError& e, std::ostream* os) {
  *os << "{" << e.domain << ", " << e.code << ", " << e.typeName << ", \"" << e.message << "\"}";
}

namespace {

class XdgWorkspaceOpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("xdg-open-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    ::setenv("FAKE_XDG_OPEN_LOG", (dir_ / "args").c_str(), 1);
    ::setenv("FAKE_XDG_OPEN_RELEASE", (dir_ / "release").c_str(), 1);
  }
  void TearDown() override {
    release();
    std::filesystem::remove_all(dir_);
  }

  void release() { std::ofstream(dir_ / "release").put('x'); }

  // Every run's arguments, as the fake wrote them: the count, then each argument.
  std::vector<std::vector<std::string>> runs() const {
    std::ifstream in(dir_ / "args", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> fields;
    std::string field;
    for (char c : bytes) {
      if (c == '\0') {
        fields.push_back(field);
        field.clear();
      } else {
        field.push_back(c);
      }
    }
    std::vector<std::vector<std::string>> out;
    for (std::size_t i = 0; i < fields.size();) {
      const std::size_t count = std::stoul(fields[i++]);
      out.emplace_back(fields.begin() + i, fields.begin() + std::min(fields.size(), i + count));
      i += count;
    }
    return out;
  }

  // Runs the event loop until `done` holds; the real-time limit only ends a hung test.
  template <class F>
  static bool pumpUntil(F done) {
    QElapsedTimer guard;
    guard.start();
    while (!done()) {
      if (guard.elapsed() > 10000) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
  }

  struct Reports {
    std::vector<std::optional<OpenError>> errors;
    OpenHandler handler() {
      return [this](std::optional<OpenError> e) { errors.push_back(std::move(e)); };
    }
  };

  std::filesystem::path dir_;
  int argc_ = 1;
  char name_[5] = "test";
  char* argv_[2] = {name_, nullptr};
  QCoreApplication app_{argc_, argv_};
  dispatch::ManualClock clock_;
  dispatch::QtMainExecutor main_{clock_};
};

TEST_F(XdgWorkspaceOpenerTest, TheAddressIsOneArgumentAndSuccessIsReportedOnceOnTheLoop) {
  XdgWorkspaceOpener opener(main_);
  Reports reports;
  const std::string url = "https://site.example/a b;$(x)`y`&z=\"q\"";
  opener.open(url, {}, reports.handler());
  EXPECT_TRUE(reports.errors.empty()) << "never inside open()";
  ASSERT_TRUE(pumpUntil([&] { return !reports.errors.empty() && opener.runningCount() == 0; }));
  EXPECT_THAT(reports.errors, ElementsAre(std::nullopt));
  EXPECT_THAT(runs(), ElementsAre(ElementsAre(url)));
}

TEST_F(XdgWorkspaceOpenerTest, FailuresCarryTheirDomainAndCode) {
  struct Case {
    const char* name;
    QString program;
    std::string url;
    OpenError expected;  // message not compared
    bool runsProgram;
  };
  const std::vector<Case> cases = {
      {"exit status", "xdg-open", "https://exit.example/4", {"xdg-open", 4, "appkit::XdgOpenExitStatus", ""}, true},
      {"no such program", "xdg-open-not-installed", "https://site.example/", {"QProcess", QProcess::FailedToStart, "QProcess::ProcessError", ""}, false},
      {"privacy pane", "xdg-open",
       "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_ScreenCapture",
       {kWorkspaceErrorDomain, 1, kWorkspaceErrorTypeName, ""}, false},
      {"sound pane", "xdg-open", "x-apple.systempreferences:com.apple.Sound-Settings.extension",
       {kWorkspaceErrorDomain, 1, kWorkspaceErrorTypeName, ""}, false},
      {"plain http", "xdg-open", "http://site.example/", {kWorkspaceErrorDomain, 2, kWorkspaceErrorTypeName, ""}, false},
      {"a file", "xdg-open", "file:///etc/passwd", {kWorkspaceErrorDomain, 2, kWorkspaceErrorTypeName, ""}, false},
      {"an option", "xdg-open", "--help", {kWorkspaceErrorDomain, 2, kWorkspaceErrorTypeName, ""}, false},
      {"no host", "xdg-open", "https:///path", {kWorkspaceErrorDomain, 3, kWorkspaceErrorTypeName, ""}, false},
      {"a line break", "xdg-open", "https://site.example/\nx", {kWorkspaceErrorDomain, 3, kWorkspaceErrorTypeName, ""}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_ / "args");
    XdgWorkspaceOpener opener(main_, {c.program, std::nullopt});
    Reports reports;
    opener.open(c.url, {}, reports.handler());
    if (c.expected.domain == kWorkspaceErrorDomain) {
      EXPECT_EQ(opener.runningCount(), 0u) << "refused: nothing starts";
      EXPECT_FALSE(opener.canOpen(c.url)) << "nothing offers what is refused";
    }
    ASSERT_TRUE(pumpUntil([&] { return !reports.errors.empty() && opener.runningCount() == 0; }));
    ASSERT_EQ(reports.errors.size(), 1u);
    ASSERT_TRUE(reports.errors[0].has_value());
    OpenError got = *reports.errors[0];
    EXPECT_FALSE(got.message.empty());
    got.message.clear();
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(runs().size(), c.runsProgram ? 1u : 0u);
  }
}

// However long the opener runs, its ending is what is reported: a failure after the browser (or
// whatever xdg-open started) has gone is a failure, never a success guessed from a time-out.
TEST_F(XdgWorkspaceOpenerTest, EveryEndingIsReportedByTheProgramsStatusWhenItComes) {
  struct Case {
    const char* name;
    QString program;
    std::string url;
    bool slow;                          // runs until the test releases it
    std::optional<OpenError> expected;  // message not compared
  };
  const std::vector<Case> cases = {
      {"quick failure", "xdg-open", "https://exit.example/4", false, OpenError{"xdg-open", 4, "appkit::XdgOpenExitStatus", ""}},
      {"slow failure", "xdg-open", "https://slow.example/4", true, OpenError{"xdg-open", 4, "appkit::XdgOpenExitStatus", ""}},
      {"slow success", "xdg-open", "https://slow.example/0", true, std::nullopt},
      {"none installed", "xdg-open-not-installed", "https://site.example/", false,
       OpenError{"QProcess", QProcess::FailedToStart, "QProcess::ProcessError", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_ / "args");
    std::filesystem::remove(dir_ / "release");
    XdgWorkspaceOpener opener(main_, {c.program, std::nullopt});
    Reports reports;
    opener.open(c.url, {}, reports.handler());
    if (c.slow) {
      ASSERT_TRUE(pumpUntil([&] { return runs().size() == 1; }));
      // Far past any time-out, on the executor's clock and for a while on the real one.
      clock_.advance(std::chrono::minutes(10));
      main_.post([] {});
      QElapsedTimer waited;
      waited.start();
      while (waited.elapsed() < 200) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      EXPECT_TRUE(reports.errors.empty()) << "nothing is known while the program runs";
      EXPECT_EQ(opener.runningCount(), 1u);
      release();
    }
    ASSERT_TRUE(pumpUntil([&] { return !reports.errors.empty() && opener.runningCount() == 0; }));
    QCoreApplication::processEvents();
    ASSERT_EQ(reports.errors.size(), 1u);
    std::optional<OpenError> got = reports.errors[0];
    if (got) {
      EXPECT_FALSE(got->message.empty());
      got->message.clear();
    }
    EXPECT_EQ(got, c.expected);
  }
}

// The sound-settings pane starts the desktop's sound settings: the program found, with its fixed
// arguments and nothing of the address; without one it is refused, and canOpen() says so first.
TEST_F(XdgWorkspaceOpenerTest, TheSoundSettingsPaneRunsTheDesktopsSoundSettings) {
  const std::filesystem::path program = dir_ / "fake-sound-settings";
  {
    std::ofstream script(program);
    script << "#!/bin/sh\nprintf '%s\\0' \"$#\" \"$@\" >> \"$FAKE_XDG_OPEN_LOG\"\nexit \"${FAKE_SOUND_STATUS:-0}\"\n";
  }
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  const DesktopCommand command{QString::fromStdString(program.string()), {QStringLiteral("sound")}};

  for (const int status : {0, 2}) {
    SCOPED_TRACE(status);
    std::filesystem::remove(dir_ / "args");
    ::setenv("FAKE_SOUND_STATUS", std::to_string(status).c_str(), 1);
    XdgWorkspaceOpener opener(main_, {QStringLiteral("xdg-open"), command});
    EXPECT_TRUE(opener.canOpen(kSoundSettingsDestination));
    EXPECT_FALSE(opener.canOpen("x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension"))
        << "only the sound pane has a counterpart";
    Reports reports;
    opener.open(kSoundSettingsDestination, {}, reports.handler());
    ASSERT_TRUE(pumpUntil([&] { return !reports.errors.empty() && opener.runningCount() == 0; }));
    EXPECT_THAT(runs(), ElementsAre(ElementsAre("sound")));
    ASSERT_EQ(reports.errors.size(), 1u);
    EXPECT_EQ(reports.errors[0].has_value(), status != 0);
    if (reports.errors[0]) {
      EXPECT_EQ(reports.errors[0]->domain, "fake-sound-settings");
    }
  }
  ::unsetenv("FAKE_SOUND_STATUS");

  XdgWorkspaceOpener none(main_, {QStringLiteral("xdg-open"), std::nullopt});
  EXPECT_FALSE(none.canOpen(kSoundSettingsDestination));
  EXPECT_TRUE(none.canOpen("https://site.example/"));
}

// Which sound settings are found: a fixed list searched on the PATH's directories only, the
// running desktop's own first.
TEST_F(XdgWorkspaceOpenerTest, SoundSettingsAreFoundFromAFixedListTheDesktopsOwnFirst) {
  const auto install = [&](const std::filesystem::path& directory, const char* name) {
    std::filesystem::create_directories(directory);
    std::ofstream(directory / name) << "#!/bin/sh\nexit 0\n";
    std::filesystem::permissions(directory / name, std::filesystem::perms::owner_all);
  };
  const std::filesystem::path a = dir_ / "a", b = dir_ / "b", other = dir_ / "other";
  install(a, "pavucontrol");
  install(b, "gnome-control-center");
  install(b, "systemsettings");
  install(other, "kcmshell6");
  std::ofstream(a / "mate-volume-control") << "not executable\n";
  const QStringList path{QString::fromStdString(a.string()), QString::fromStdString(b.string())};
  const auto at = [](const std::filesystem::path& d, const char* name) { return QString::fromStdString((d / name).string()); };

  struct Case {
    const char* name;
    QString desktop;
    QStringList path;
    std::optional<DesktopCommand> expected;
  };
  const std::vector<Case> cases = {
      {"GNOME", "ubuntu:GNOME", path, DesktopCommand{at(b, "gnome-control-center"), {"sound"}}},
      {"KDE", "KDE", path, DesktopCommand{at(b, "systemsettings"), {"kcm_pulseaudio"}}},
      {"case apart", "kde", path, DesktopCommand{at(b, "systemsettings"), {"kcm_pulseaudio"}}},
      {"MATE, its program not executable", "MATE", path, DesktopCommand{at(b, "gnome-control-center"), {"sound"}}},
      {"no desktop named", "", path, DesktopCommand{at(b, "gnome-control-center"), {"sound"}}},
      {"only a volume control", "XFCE", {QString::fromStdString(a.string())}, DesktopCommand{at(a, "pavucontrol"), {}}},
      {"none installed", "GNOME", {QString::fromStdString((dir_ / "empty").string())}, std::nullopt},
      {"an empty PATH entry is not the working directory", "KDE", {QString()}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(findSoundSettingsCommand(c.desktop, c.path), c.expected) << c.name;
  }
}

// Quitting never waits for xdg-open: the opener goes at once, the pending handler reports the
// hand-over, and the program finishes on its own.
TEST_F(XdgWorkspaceOpenerTest, DestroyingTheOpenerLeavesARunningProgramAndReportsOnce) {
  Reports reports;
  {
    XdgWorkspaceOpener opener(main_, {"xdg-open", std::nullopt});
    opener.open("https://sleep.example/", {}, reports.handler());
    ASSERT_TRUE(pumpUntil([&] { return runs().size() == 1; }));
  }
  ASSERT_TRUE(pumpUntil([&] { return !reports.errors.empty(); }));
  EXPECT_THAT(reports.errors, ElementsAre(std::nullopt));
  clock_.advance(std::chrono::seconds(10));
  QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  EXPECT_EQ(reports.errors.size(), 1u);
}

}  // namespace
}  // namespace appkit

