// marlo-live-headless on a private sound server when Live fails: the run ends at the first
// failure (not after --seconds), still writes what it recorded, and says the cause in words. And
// when the server freezes as Live turns off: the off comes late, which the run says and passes.
#include <gmock/gmock.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "pulse_fixture.h"

namespace pulsetest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// Far longer than any failure may take to end the run: a run that waits out its seconds fails.
constexpr int kRunSeconds = 120;
constexpr auto kEndsAtOnce = 10s;  // from the failure to the runner's exit, on a busy machine

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The first snapshot line holding a failure code.
std::string failureLine(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line))
    if (line.find("\"failureCode\":") != std::string::npos) return line;
  return "";
}

// The runner as a program of its own, and when it ended.
class Runner {
 public:
  Runner(const PrivateServer& server, const std::string& dir, int seconds = kRunSeconds)
      : snapshots(dir + "/snapshots.jsonl"), speaker(dir + "/speaker.wav"), stderrPath(dir + "/runner.err") {
    process_ = Child::spawn({MARLO_LIVE_HEADLESS, "--backend", "pulse", "--session", "fake", "--model", "karaoke",
                             "--snapshots", snapshots, "--speaker", speaker, "--before", "0.5", "--seconds",
                             std::to_string(seconds), "--after", "0.5"},
                            server.env(), "", nullptr, stderrPath);
    if (process_) waiter_ = std::thread([this] {
      status_ = process_->wait();
      endedAt_ = std::chrono::steady_clock::now();
      ended_ = true;
    });
  }
  ~Runner() {
    if (process_ && !ended_) process_->signal(SIGKILL);
    if (waiter_.joinable()) waiter_.join();
  }
  bool started() const { return process_ != nullptr; }
  pid_t pid() const { return process_->pid(); }
  void signal(int number) { process_->signal(number); }
  bool ended() const { return ended_; }
  int status() const { return status_; }
  std::chrono::steady_clock::time_point endedAt() const { return endedAt_; }
  std::string errors() const { return readAll(stderrPath); }
  // Waits until the snapshots say live (or the run ended first); whether they did.
  bool reachedLive() const {
    return eventually([&] { return ended() || readAll(snapshots).find("\"phase\":\"live\"") != std::string::npos; }, 60s) &&
           !ended();
  }

  const std::string snapshots, speaker, stderrPath;

 private:
  std::unique_ptr<Child> process_;
  std::thread waiter_;
  std::atomic<bool> ended_{false};
  int status_ = -1;
  std::chrono::steady_clock::time_point endedAt_;
};

class RunnerEdges : public PulseFixture {
 protected:
  void SetUp() override {
    PulseFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Longer than the test: the other program plays throughout.
    longTone_ = server_->folder() + "/tone-long.wav";
    writeTone(longTone_, 440, 60, 0.3);
  }
  std::string longTone_;
};

TEST_F(RunnerEdges, ServerKilledWhileLiveEndsTheRunAtOnceNamingTheCauseAndKeepsWhatWasRecorded) {
  auto player = server_->paplay(longTone_);
  Runner run(*server_, server_->folder());
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.reachedLive()) << "Live never went live: " << run.errors();

  server_->kill(SIGKILL);
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return run.ended(); }, kRunSeconds * 1000ms)) << "the run waited out its seconds";
  EXPECT_LE(run.endedAt() - killed, kEndsAtOnce);
  EXPECT_EQ(run.status(), 2);

  EXPECT_THAT(run.errors(), HasSubstr("(the sound server is gone: "));

  // The snapshots up to the failure, whose off never claims a restoration that failed.
  const std::string failure = failureLine(readAll(run.snapshots));
  EXPECT_THAT(failure, HasSubstr("\"phase\":\"off\""));
  if (failure.find("audio_restoration_failed") != std::string::npos)
    EXPECT_THAT(failure, HasSubstr("normal system audio could not be restored"));
  else
    EXPECT_THAT(failure, Not(HasSubstr("could not be restored")));
  std::error_code ec;
  EXPECT_GT(fs::file_size(run.speaker, ec), 44u) << "the speaker recording made so far";
}

TEST_F(RunnerEdges, ASecondInstanceEndsTheRunAtOnceNamingTheInstanceThatHoldsTheCapture) {
  auto player = server_->paplay(longTone_);
  ASSERT_TRUE(eventually([&] { return server_->sinkInputSinks().size() == 1; }));
  HelperApp helper = startHelper(SV_PULSE_TAP_HELPER, *server_);
  ASSERT_NE(helper.process, nullptr);
  ASSERT_EQ(helper.word, "ready") << readText(helper.errors);
  const Child* first = helper.process.get();
  const std::string firstSink = helper.sink;

  const auto started = std::chrono::steady_clock::now();
  Runner run(*server_, server_->folder());
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(eventually([&] { return run.ended(); }, kRunSeconds * 1000ms)) << "the run waited out its seconds";
  EXPECT_LE(run.endedAt() - started, kEndsAtOnce);
  EXPECT_EQ(run.status(), 2);
  EXPECT_THAT(run.errors(), HasSubstr("failure audio_route_failed"));
  EXPECT_THAT(run.errors(), HasSubstr("another Live instance, process " + std::to_string(first->pid()) +
                                      ", holds the system audio capture"));
  // The first instance keeps its capture.
  const auto inputs = server_->sinkInputSinks();
  EXPECT_TRUE(std::any_of(inputs.begin(), inputs.end(), [&](const auto& in) { return in.second == firstSink; }));
}

// A server frozen as Live turns off answers once it continues: the audio comes back late, and
// the run ends as it would have, saying how late the off came. The server then hands the
// speaker's monitor over everything it missed at once, which the recording takes whole.
TEST_F(RunnerEdges, AServerFrozenAsLiveTurnsOffMakesTheOffLateWhichTheRunSaysAndPasses) {
  constexpr auto kFrozen = 7s;  // longer than an off may take before it is late, and than the monitor's ring
  auto player = server_->paplay(longTone_);
  Runner run(*server_, server_->folder());
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.reachedLive()) << "Live never went live: " << run.errors();

  server_->kill(SIGSTOP);
  run.signal(SIGINT);  // Live off, as at the end of --seconds
  std::this_thread::sleep_for(kFrozen);  // the freeze itself; nothing is waited for here
  EXPECT_FALSE(run.ended()) << run.errors();
  server_->kill(SIGCONT);
  ASSERT_TRUE(eventually([&] { return run.ended(); }, 60s)) << run.errors();
  EXPECT_EQ(run.status(), 128 + SIGINT) << run.errors();
  EXPECT_THAT(run.errors(), ::testing::ContainsRegex("Live turned off late: its off came [0-9.]+ s after Live was turned off"));
  EXPECT_THAT(run.errors(), Not(HasSubstr("did not turn off")));
  EXPECT_THAT(run.errors(), Not(HasSubstr("dropped")));
  const std::string text = readAll(run.snapshots);
  const auto last = text.rfind("{\"");
  EXPECT_THAT(text.substr(last), HasSubstr("\"phase\":\"off\""));
  EXPECT_THAT(text.substr(last), HasSubstr("\"audioDisposition\":\"system\""));
  EXPECT_EQ(failureLine(text), "");
}

// A run whose speaker heard nothing while Live was live (here the user muted it) does not pass,
// though Live was live for most of it: the run says how long Live was live, and that the speaker
// recording held nothing but digital silence from the first live snapshot to the off.
TEST_F(RunnerEdges, ASpeakerThatHeardNothingWhileLiveFailsTheRun) {
  auto player = server_->paplay(longTone_);
  ASSERT_EQ(server_->pactl({"set-sink-mute", "speaker", "1"}), 0);
  Runner run(*server_, server_->folder(), 4);
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(eventually([&] { return run.ended(); }, 60s)) << run.errors();
  EXPECT_EQ(run.status(), 2) << run.errors();
  EXPECT_THAT(run.errors(), ::testing::ContainsRegex("Live was live for [2-4]\\.[0-9] s of the 4 s asked"));
  EXPECT_THAT(run.errors(), HasSubstr("the speaker heard nothing while Live was live"));
}

// The memory a process shares with the sound server: the lines of its maps naming libpulse's
// shared pools (memfd, or POSIX shared memory where the server has no memfd).
std::string sharedWithTheServer(pid_t pid) {
  std::istringstream maps(readText("/proc/" + std::to_string(pid) + "/maps"));
  std::string shared;
  for (std::string line; std::getline(maps, line);)
    if (line.find("/memfd:pulseaudio") != std::string::npos || line.find("/dev/shm/pulse-shm-") != std::string::npos)
      shared += line + "\n";
  return shared;
}

// Live's connections share no memory with the sound server, on a PulseAudio that offers memfd
// as desktops run it: PulseAudio 16 aborts now and then when a client disconnects while a sink's
// thread still holds audio blocks from that client's shared memory (a monitor being recorded
// keeps the last ones), and every program's sound goes with it. A plain client in the same
// environment does map the server's shared memory, so the runner maps none by its own choice.
TEST_F(RunnerEdges, LiveSharesNoMemoryWithTheSoundServer) {
  auto plain = Child::spawn({"pactl", "--server=" + server_->serverString(), "subscribe"}, server_->env(), "/dev/null");
  ASSERT_NE(plain, nullptr);
  ASSERT_TRUE(eventually([&] { return !sharedWithTheServer(plain->pid()).empty(); }))
      << "a plain client maps none of the server's shared memory here, so the runner's lack of it would prove nothing";
  auto player = server_->paplay(longTone_);
  Runner run(*server_, server_->folder());
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.reachedLive()) << "Live never went live: " << run.errors();
  EXPECT_EQ(sharedWithTheServer(run.pid()), "");
}

}  // namespace
}  // namespace pulsetest
