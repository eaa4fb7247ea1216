// The desktop workspace over a fake xdg-open (tests/platform/appkit/fake-xdg, put first on the
// PATH by the test's environment): what reaches the program, how each ending is reported, and
// that the handler runs once. Nothing is ever really opened. The time-out runs on a manual clock.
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
    XdgWorkspaceOpener opener(main_, {c.program, std::chrono::seconds(5)});
    Reports reports;
    opener.open(c.url, {}, reports.handler());
    if (c.expected.domain == kWorkspaceErrorDomain) {
      EXPECT_EQ(opener.runningCount(), 0u) << "refused: nothing starts";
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

// xdg-open may wait for the browser: past the time-out the open counts as done, and the
// program's later failure reports nothing.
TEST_F(XdgWorkspaceOpenerTest, AProgramStillRunningAfterTheTimeOutReportsSuccessOnce) {
  XdgWorkspaceOpener opener(main_, {"xdg-open", std::chrono::seconds(5)});
  Reports reports;
  opener.open("https://sleep.example/", {}, reports.handler());
  ASSERT_TRUE(pumpUntil([&] { return runs().size() == 1; }));
  QCoreApplication::processEvents();
  EXPECT_TRUE(reports.errors.empty());
  clock_.advance(std::chrono::milliseconds(4999));
  main_.post([] {});  // wakes the loop, which looks at the moved clock
  QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  EXPECT_TRUE(reports.errors.empty());
  clock_.advance(std::chrono::milliseconds(1));
  main_.post([] {});
  ASSERT_TRUE(pumpUntil([&] { return !reports.errors.empty(); }));
  EXPECT_EQ(opener.runningCount(), 1u);
  release();  // the fake now exits with status 3
  ASSERT_TRUE(pumpUntil([&] { return opener.runningCount() == 0; }));
  QCoreApplication::processEvents();
  EXPECT_THAT(reports.errors, ElementsAre(std::nullopt));
}

// Quitting never waits for xdg-open: the opener goes at once, the pending handler reports the
// hand-over, and the program finishes on its own.
TEST_F(XdgWorkspaceOpenerTest, DestroyingTheOpenerLeavesARunningProgramAndReportsOnce) {
  Reports reports;
  {
    XdgWorkspaceOpener opener(main_, {"xdg-open", std::chrono::seconds(5)});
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

