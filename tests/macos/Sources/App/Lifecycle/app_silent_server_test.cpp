// The application on a sound server that accepts the connection and never answers (a unix socket
// this test opens and only accepts on): the audio backend installed as main() installs it, the
// whole graph over the scripted engine, offscreen. Setup's window shows while the server is still
// being connected to, and Space on "Allow Access" leaves the main thread serving events while the
// check waits on the server, the window saying that it waits, until the denial shows.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QTest>
#include <QTimer>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "App/Application/LiveAudioBackend.h"
#include "App/Application/MarloLiveMacOSApp.h"
#include "Engine/ScriptedLiveEngine.h"
#include "Localization/LiveStrings.h"
#include "Setup/LiveSetupCoordinator.h"
#include "Support/LiveTelemetry.h"
#include "Views/Setup/LiveSetupRequirementRow.h"
#include "Views/Setup/LiveSetupView.h"
#include "Views/Setup/LiveSetupWindowController.h"
#include "app_test_support.h"
#include "crashreporter/noop_reporter.h"
#include "qtdispatch/qt_main_executor.h"

namespace marlo {
namespace {

using app_test::pumpUntil;
using app_test::SilentPolicyLoader;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long one request to the server (or a connection attempt) waits for its answer here. Every
// wait of the backend on this server lasts that long; the interface must serve events throughout.
constexpr milliseconds kRequestTimeout{3000};

// Listens on a unix socket in a folder of its own and accepts every connection, then never reads
// or writes a byte.
class SilentSoundServer {
 public:
  SilentSoundServer() {
    char folder[] = "/tmp/marlo-silent-server-XXXXXX";
    if (::mkdtemp(folder) == nullptr) return;
    folder_ = folder;
    path_ = folder_ + "/native";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd_ < 0 || path_.size() >= sizeof address.sun_path) return;
    std::copy(path_.begin(), path_.end(), address.sun_path);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 16) != 0) return;
    listening_ = true;
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) held_.push_back(client);
      }
    });
  }
  ~SilentSoundServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (const int client : held_) ::close(client);
    if (fd_ >= 0) ::close(fd_);
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }

  bool listening() const { return listening_; }
  std::string address() const { return "unix:" + path_; }

 private:
  std::string folder_;
  std::string path_;
  int fd_ = -1;
  bool listening_ = false;
  std::atomic<bool> stop_{false};
  std::vector<int> held_;  // the accept thread's only
  std::thread thread_;
};

class AppOnASilentSoundServer : public app_test::QtApplicationSuite {
 protected:

  void build() {
    MarloLiveMacOSApp::Environment env;
    env.application = &application_;
    env.mainExecutor = &main_;
    env.userDefaults = defaults_.get();
    env.bundle = &foundation::Bundle::main();
    env.arguments = {"MarloLiveMacOS"};
    env.telemetry = &telemetry_;
    env.analyticsPolicyLoader = std::make_shared<SilentPolicyLoader>();
    env.notificationCenter = &center_;
    env.makeEngine = [](std::shared_ptr<LiveChunkPreferencesRepository>, LivePitchShiftProviderFactoryRef) {
      return std::make_unique<fakes::ScriptedLiveEngine>();
    };
    graph_ = std::make_unique<MarloLiveMacOSApp>(std::move(env));
    application_.setDelegate(&graph_->delegate());
  }

  void TearDown() override {
    application_.setDelegate(nullptr);
    graph_.reset();
    audio_.reset();
  }

  SilentSoundServer server_;
  std::unique_ptr<LiveAudioBackendInstallation> audio_;
  dispatch::QtMainExecutor main_;
  appkit::LiveApplication application_{[](int) {}};
  std::shared_ptr<foundation::UserDefaults> defaults_ = foundation::UserDefaults::inMemory();
  crashreporter::NoopReporter reporter_;
  LiveTelemetry telemetry_{reporter_};
  foundation::NotificationCenter center_;
  std::unique_ptr<MarloLiveMacOSApp> graph_;
};


TEST_F(AppOnASilentSoundServer, SetupShowsAtOnceAndItsCheckWaitsOffTheMainThreadUntilTheDenial) {
  ASSERT_TRUE(server_.listening());
  pulseaudio_backend::Config config;
  config.server = server_.address();
  config.startWithoutServer = true;
  config.requestTimeout = kRequestTimeout;
  std::string error;
  audio_ = LiveAudioBackendInstallation::install(pulseaudio_backend::BackendKind::pulse, config, &error);
  ASSERT_NE(audio_, nullptr) << error;
  ASSERT_NE(audio_->connecting(), nullptr);

  // Start-up: the setup window shows while the server has not answered the connection.
  build();
  QTimer::singleShot(0, [this] { application_.finishLaunching(); });
  ASSERT_TRUE(pumpUntil([this] { return graph_->setupWindow().window() && graph_->setupWindow().window()->isVisible(); }));
  EXPECT_FALSE(audio_->connecting()->waitUntilMade(milliseconds(0))) << "the window waited for the sound server";

  // Space on "Allow Access".
  LiveSetupCoordinator& setup = graph_->setupCoordinator();
  LiveSetupRequirementRow& row = *graph_->setupWindow().view()->systemAudioRow();
  ASSERT_NE(row.primaryButton(), nullptr);
  graph_->setupWindow().window()->activateWindow();
  row.primaryButton()->setFocus(Qt::TabFocusReason);
  const QString waiting = QString::fromStdString(LiveStrings::current().text(LiveStringKey::setupSystemAudioEnabling));
  const Clock::time_point pressed = Clock::now();
  QTest::keyClick(row.primaryButton(), Qt::Key_Space);

  // The main thread's turns while the check waits: the longest time between two of them, and
  // whether the window said that it waits at one of them. A main thread inside the server's call
  // would stall for a whole request timeout.
  Clock::time_point lastTurn = pressed;
  Clock::duration longestStall{};
  bool saidItWaits = false;
  QTimer turns;
  turns.setInterval(10);
  QObject::connect(&turns, &QTimer::timeout, [&] {
    const Clock::time_point now = Clock::now();
    longestStall = std::max(longestStall, now - lastTurn);
    lastTurn = now;
    const QLabel* text = row.accessoryText();
    if (setup.systemAudioState() == LiveSetupSystemAudioState::requesting && text && text->isVisible() &&
        text->text() == waiting) {
      saidItWaits = true;
    }
  });
  turns.start();
  const bool answered = pumpUntil(
      [&] { return setup.systemAudioState() != LiveSetupSystemAudioState::requesting; },
      static_cast<int>(4 * kRequestTimeout.count() + 20'000));
  turns.stop();
  longestStall = std::max(longestStall, Clock::now() - lastTurn);  // up to the turn that saw the answer
  const auto waited = std::chrono::duration_cast<milliseconds>(Clock::now() - pressed);
  const auto stall = std::chrono::duration_cast<milliseconds>(longestStall);
  ASSERT_TRUE(answered) << "no answer after " << waited.count() << " ms";

  EXPECT_TRUE(saidItWaits) << "\"" << waiting.toStdString() << "\" never showed while the check waited";
  EXPECT_LT(stall, kRequestTimeout / 2) << "the main thread stalled for " << stall.count() << " ms";
  EXPECT_GE(waited, kRequestTimeout) << "the check did not wait on the server";
  EXPECT_EQ(setup.systemAudioState(), LiveSetupSystemAudioState::denied);
  ASSERT_NE(row.accessoryText(), nullptr);
  EXPECT_EQ(row.accessoryText()->text().toStdString(), LiveStrings::current().text(LiveStringKey::setupSystemAudioDenied));
}

}  // namespace
}  // namespace marlo
