// The external URL opener over a fake workspace: the error line, the telemetry report and the
// completion on the main executor; success stays silent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Fakes/RecordingLiveTelemetry.h"
#include "Support/LiveExternalURLOpener.h"
#include "dispatch/manual_executor.h"

using ::testing::ElementsAre;

namespace marlo {
namespace {

// Drives LiveExternalURLOpener with no real workspace behind it. SetUp installs a recording sink
// as the process-wide log and keeps the sink it replaced, which TearDown puts back so later tests
// log as before. makeOpener passes in an open function that only stores the URL and the handler,
// so a test plays the workspace's answer by calling handlers_[n] with an error or std::nullopt.
// Failures are then read from log_ and telemetry_, while completions show up only after
// main_.runPending().
class ExternalURLOpenerTest : public ::testing::Test {
 protected:
  void SetUp() override { previousSink_ = foundation::setProcessLogSink(log_); }
  void TearDown() override { foundation::setProcessLogSink(previousSink_); }

  // The lambda captures this, so the opener must not outlive the fixture. Each open call appends
  // to opened_ and handlers_ together, so handlers_[1] answers the URL in opened_[1].
  LiveExternalURLOpener makeOpener() {
    return LiveExternalURLOpener(
        main_,
        [this](const std::string& url, const appkit::OpenConfiguration&, appkit::OpenHandler handler) {
          opened_.push_back(url);
          handlers_.push_back(std::move(handler));
        },
        telemetry_);
  }

  dispatch::ManualExecutor main_;
  std::shared_ptr<foundation::RecordingLogSink> log_ = std::make_shared<foundation::RecordingLogSink>();
  std::shared_ptr<foundation::LogSink> previousSink_;
  std::vector<std::string> opened_;
  std::vector<appkit::OpenHandler> handlers_;
  std::shared_ptr<fakes::RecordingLiveTelemetry> telemetry_ = std::make_shared<fakes::RecordingLiveTelemetry>();
};

// The domain, type name and message are all different, so a mix-up shows in the assertions:
// PlatformError takes the type name first and the domain second, the reverse of the order here.
const appkit::OpenError kExitFour{"xdg-open", 4, "appkit::XdgOpenExitStatus", "xdg-open exited with status 4"};

TEST_F(ExternalURLOpenerTest, AFailureLogsOneRedactedLineReportsOnceThenCompletesOnMain) {
  LiveExternalURLOpener opener = makeOpener();
  std::vector<bool> completions;
  opener.open("https://site.example/x", "open-support", [&](bool ok) { completions.push_back(ok); });
  ASSERT_THAT(opened_, ElementsAre("https://site.example/x"));
  EXPECT_TRUE(log_->entries().empty()) << "nothing is logged when the request is made";

  handlers_[0](kExitFour);
  const auto entries = log_->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].subsystem, "com.marlo.live");
  EXPECT_EQ(entries[0].category, "external-url");
  EXPECT_EQ(entries[0].level, foundation::LogLevel::error);
  // The operation and the error type stay readable, but the error's own text is replaced by
  // <private>; the telemetry event below still carries that text.
  EXPECT_EQ(entries[0].message,
            "External URL open failed operation=open-support error_type=appkit::XdgOpenExitStatus error_message=<private>");
  EXPECT_THAT(telemetry_->events(),
              ElementsAre(LiveTelemetryEvent::externalURLOpenFailure(
                  "open-support", PlatformError("appkit::XdgOpenExitStatus", "xdg-open", 4, "xdg-open exited with status 4"))));
  ASSERT_EQ(telemetry_->events().size(), 1u);
  // Domain and code are joined with an underscore, so "xdg-open" and 4 give "xdg-open_4".
  EXPECT_EQ(telemetry_->events()[0].context.at("error_code"), "xdg-open_4");
  EXPECT_TRUE(completions.empty()) << "the completion waits for the main executor";
  main_.runPending();
  EXPECT_THAT(completions, ElementsAre(false));
}

TEST_F(ExternalURLOpenerTest, AFailureWithoutCompletionStillLogsAndReports) {
  LiveExternalURLOpener opener = makeOpener();
  opener.open("x-apple.systempreferences:com.apple.Sound-Settings.extension", "open-sound-settings");
  handlers_[0](appkit::OpenError{appkit::kWorkspaceErrorDomain, 1, appkit::kWorkspaceErrorTypeName, "no handler"});
  EXPECT_EQ(log_->entries().size(), 1u);
  ASSERT_EQ(telemetry_->events().size(), 1u);
  EXPECT_EQ(telemetry_->events()[0].context.at("operation"), "open-sound-settings");
  // Draining the executor here shows that a missing completion does no harm on the main side
  // either.
  main_.runPending();
}

TEST_F(ExternalURLOpenerTest, SuccessIsSilentAndCompletesTrue) {
  LiveExternalURLOpener opener = makeOpener();
  std::vector<bool> completions;
  opener.open("https://site.example/", "open-latest-download", [&](bool ok) { completions.push_back(ok); });
  // The second request has no completion, so two successful answers must leave exactly one entry
  // in completions.
  opener.open("https://site.example/", "open-latest-download");
  handlers_[0](std::nullopt);
  handlers_[1](std::nullopt);
  EXPECT_TRUE(completions.empty());
  main_.runPending();
  EXPECT_THAT(completions, ElementsAre(true));
  EXPECT_TRUE(log_->entries().empty());
  EXPECT_TRUE(telemetry_->events().empty());
}

}  // namespace
}  // namespace marlo
