// marlo-live-headless as a terminal user runs it: --help, the paths it refuses before Live, Ctrl+C
// and the other stop signals in the middle of a run on the simulated server (real time, the fake
// session), and a run whose --seconds is far longer than it actually lasts, whose memory must not
// depend on it. The runner is a process of its own here; each one is killed if a test ends early.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "HeadlessAudio.h"
#include "HeadlessRun.h"
#include "Verify.h"
#include "pulse_fixture.h"

extern char** environ;

namespace headless {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::string readAll(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string lastLine(const std::string& text) {
  std::istringstream lines(text);
  std::string line, last;
  while (std::getline(lines, line))
    if (!line.empty()) last = line;
  return last;
}

// The runner as a child process, its standard output and error in files.
class Runner {
 public:
  struct Ended {
    int status = -1;      // the exit status, or 128 + the signal that killed it
    long peakRssKb = 0;   // its largest resident set (from wait4)
  };

  Runner(const std::vector<std::string>& args, const fs::path& dir, const std::vector<std::string>& env = {})
      : out_(dir / "runner.out"), err_(dir / "runner.err") {
    std::vector<std::string> argv{MARLO_LIVE_HEADLESS};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    // The inherited environment, with the entries given here replacing those of the same name.
    std::vector<std::string> envStrings = env;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const auto name = entry.substr(0, entry.find('=') + 1);
      if (std::none_of(env.begin(), env.end(), [&](const std::string& g) { return g.rfind(name, 0) == 0; }))
        envStrings.push_back(entry);
    }
    std::vector<char*> cenv;
    for (auto& e : envStrings) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (::posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), cenv.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Runner() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool started() const { return pid_ > 0; }
  void signal(int sig) const { ::kill(pid_, sig); }
  // The end, when it comes within `timeout`.
  std::optional<Ended> waitFor(std::chrono::milliseconds timeout) {
    if (ended_) return ended_;
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      rusage usage{};
      const pid_t got = ::wait4(pid_, &status, WNOHANG, &usage);
      if (got == pid_) {
        ended_ = Ended{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), usage.ru_maxrss};
        return ended_;
      }
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
  }
  std::string out() const { return readAll(out_); }
  std::string err() const { return readAll(err_); }

 private:
  fs::path out_, err_;
  pid_t pid_ = -1;
  std::optional<Ended> ended_;
};

// Polls `done` every 10 ms for up to `timeout`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

class HeadlessCli : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("headless-cli-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A short clip the simulated server loops as the system's audio.
  std::string clip() {
    const auto path = (dir_ / "clip.wav").string();
    std::string error;
    EXPECT_TRUE(writeAudio(path, makeDemoClip(48000, 4, 3), &error)) << error;
    return path;
  }
  // A real-time run on the simulated server with the fake session, long unless stopped.
  std::vector<std::string> runArgs(const std::string& seconds = "600", const std::string& after = "0.5") {
    return {"--input",   clip(),         "--speaker", speaker(), "--snapshots", snapshots(), "--session", "fake",
            "--model",   "karaoke",      "--before",  "0.5",     "--seconds",   seconds,     "--after",   after};
  }
  std::string speaker() const { return (dir_ / "speaker.wav").string(); }
  std::string snapshots() const { return (dir_ / "snapshots.jsonl").string(); }
  bool isLive() const { return readAll(snapshots()).find("\"phase\":\"live\"") != std::string::npos; }

  fs::path dir_;
};

// Far longer than any of these runs should take to end on a loaded machine; a run that waits out
// its --seconds or --after (600 s) fails.
constexpr auto kEnds = 60s;

TEST_F(HeadlessCli, HelpAndRefusedPathsEndBeforeLiveWithoutBlocking) {
  const fs::path kept = dir_ / "kept.jsonl";
  std::ofstream(kept) << "keep\n";
  fs::create_symlink(kept, dir_ / "link-to-kept");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0644), 0);
  const std::string input = clip();
  const auto d = [&](const char* name) { return (dir_ / name).string(); };
  // If a refusal were missed, the run is short: it ends by itself.
  const std::vector<std::string> quick{"--session", "fake", "--before", "0", "--seconds", "0.2", "--after", "0"};
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    bool toStdout;        // the message on standard output (else standard error)
    std::vector<std::string> says;
  };
  const std::vector<Case> cases{
      {"--help", {"--help"}, 0, true, {"usage: marlo-live-headless", "--seconds N", "[6]", "--rate HZ", "[48000]",
                                       "--model karaoke|medium", "[medium]", "--session core|fake", "[core]", "Ctrl+C",
                                       "0 Live was live for at least half of --seconds", "how many recoveries it made"}},
      {"-h among other options", {"--demo", d("never.wav"), "-h"}, 0, true, {"usage: marlo-live-headless", "[512]"}},
      {"speaker and snapshots on one file",
       {"--input", input, "--speaker", d("same"), "--snapshots", d("same")}, 1, false,
       {"cannot write the snapshots to " + d("same") + ": it is the same file as the speaker recording"}},
      {"snapshots through a link to the speaker",
       {"--input", input, "--speaker", kept.string(), "--snapshots", d("link-to-kept")}, 1, false,
       {"it is the same file as the speaker recording (" + kept.string() + ")"}},
      {"the demo clip on the speaker", {"--demo", d("same"), "--speaker", d("same"), "--snapshots", d("s.jsonl")}, 1,
       false, {"cannot write the demo clip to " + d("same") + ": it is the same file as the speaker recording"}},
      {"the speaker on the input", {"--input", input, "--speaker", input, "--snapshots", d("s.jsonl")}, 1, false,
       {"cannot write the speaker recording to " + input + ": it is the input"}},
      {"a FIFO as the snapshots", {"--input", input, "--speaker", d("s.wav"), "--snapshots", d("fifo")}, 1, false,
       {"cannot write the snapshots to " + d("fifo") + ": not a regular file"}},
      {"a FIFO as the demo clip", {"--demo", d("fifo"), "--demo-only"}, 1, false,
       {"cannot write the demo clip to " + d("fifo") + ": not a regular file"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto args = c.args;
    if (c.status != 0 && std::find(args.begin(), args.end(), "--demo-only") == args.end())
      args.insert(args.end(), quick.begin(), quick.end());
    Runner run(args, dir_);
    ASSERT_TRUE(run.started());
    const auto ended = run.waitFor(kEnds);
    ASSERT_TRUE(ended) << "still running: blocked";
    EXPECT_EQ(ended->status, c.status) << run.err();
    const std::string text = c.toStdout ? run.out() : run.err();
    for (const auto& s : c.says) EXPECT_THAT(text, HasSubstr(s));
    if (c.toStdout) {
      EXPECT_EQ(run.err(), "");
    } else {
      EXPECT_EQ(run.out(), "");
    }
    // Nothing written or made: the kept file as it was, the FIFO still one, no stray outputs.
    EXPECT_EQ(readAll(kept), "keep\n");
    EXPECT_TRUE(fs::is_fifo(dir_ / "fifo"));
    for (const char* made : {"same", "s.wav", "s.jsonl", "never.wav"}) EXPECT_FALSE(fs::exists(dir_ / made)) << made;
  }
}

// Ctrl+C, SIGTERM and SIGHUP while live: Live turns off as at the end of --seconds, the recording
// and the snapshots are written, and the status is 128 + the signal.
TEST_F(HeadlessCli, AStopSignalWhileLiveTurnsLiveOffWritesEverythingAndExitsWith128PlusTheSignal) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    fs::remove(snapshots());
    fs::remove(speaker());
    Runner run(runArgs(), dir_);
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(eventually([&] { return isLive() || run.waitFor(0ms); }, kEnds)) << run.err();
    ASSERT_FALSE(run.waitFor(0ms)) << run.err();
    std::this_thread::sleep_for(300ms);  // some of the mix on the recording
    run.signal(sig);
    const auto ended = run.waitFor(kEnds);
    ASSERT_TRUE(ended) << "the run did not end";
    EXPECT_EQ(ended->status, 128 + sig) << run.err();
    EXPECT_THAT(run.err(), HasSubstr("stopped by "));

    // The snapshots: Live stopped normally, and the last one is off.
    const std::string text = readAll(snapshots());
    EXPECT_THAT(text, HasSubstr("\"phase\":\"stopping\""));
    EXPECT_THAT(lastLine(text), HasSubstr("\"phase\":\"off\""));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("\"failureCode\"")));
    // The recording: a WAV holding at least the time before Live and some live.
    Audio recorded;
    std::string error;
    ASSERT_TRUE(readAudio(speaker(), &recorded, &error)) << error;
    EXPECT_EQ(recorded.rate, 48000);
    EXPECT_GT(recorded.frames(), 48000u * 8 / 10);
  }
}

// A second Ctrl+C while the run stops (here in a long --after) exits at once; the recording made
// so far is still a valid WAV, since its header follows every write.
TEST_F(HeadlessCli, ASecondCtrlCWhileStoppingExitsAtOnceLeavingAValidRecording) {
  Runner run(runArgs("600", "600"), dir_);
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(eventually([&] { return isLive() || run.waitFor(0ms); }, kEnds)) << run.err();
  run.signal(SIGINT);
  // Live off: the run is now in its --after.
  ASSERT_TRUE(eventually([&] { return lastLine(readAll(snapshots())).find("\"phase\":\"off\"") != std::string::npos; },
                         kEnds))
      << run.err();
  ASSERT_FALSE(run.waitFor(0ms)) << run.err();
  run.signal(SIGINT);
  const auto ended = run.waitFor(kEnds);
  ASSERT_TRUE(ended) << "the second Ctrl+C did not end the run";
  EXPECT_EQ(ended->status, 128 + SIGINT);
  Audio recorded;
  std::string error;
  ASSERT_TRUE(readAudio(speaker(), &recorded, &error)) << error;
  EXPECT_GT(recorded.frames(), 48000u / 2);
}

// --seconds far longer than the run actually lasts (Ctrl+C ends it): the peak resident size is
// the same as for a shorter --seconds. Were the recording or the played clip held for the whole
// --seconds, the long run would need (3600 − the shorter) s × 48 kHz × 8 bytes, over a GB, more;
// the tolerance is half the shorter run's own peak, measured, far above how identical runs
// differ and far below that.
class HeadlessCliMemory : public HeadlessCli {
 protected:
  long peakRssKb(std::vector<std::string> args, const std::vector<std::string>& env) {
    fs::remove(snapshots());
    Runner run(args, dir_, env);
    EXPECT_TRUE(run.started());
    EXPECT_TRUE(eventually([&] { return isLive() || run.waitFor(0ms); }, kEnds))
        << run.err() << "\nlast snapshot: " << lastLine(readAll(snapshots()));
    std::this_thread::sleep_for(1s);
    run.signal(SIGINT);
    const auto ended = run.waitFor(kEnds);
    EXPECT_TRUE(ended) << "the run did not end: " << run.err() << "\nlast snapshot: " << lastLine(readAll(snapshots()));
    if (!ended) return 0;
    EXPECT_EQ(ended->status, 128 + SIGINT) << run.err();
    return ended->peakRssKb;
  }
  // `shortSeconds` must outlast the second before Ctrl+C too.
  void expectFlat(const std::function<std::vector<std::string>(const std::string& seconds)>& args, int shortSeconds,
                  const std::vector<std::string>& env = {}) {
    const long shortRun = peakRssKb(args(std::to_string(shortSeconds)), env);
    const long longRun = peakRssKb(args("3600"), env);
    ASSERT_GT(shortRun, 0);
    const double faultKb = (3600.0 - shortSeconds) * 48000 * 8 / 1024;
    ASSERT_GT(faultKb, shortRun / 2.0) << "the test can no longer tell a held recording from noise";
    EXPECT_LE(longRun, shortRun + shortRun / 2)
        << "peak resident size " << longRun / 1024 << " MB with --seconds 3600, " << shortRun / 1024
        << " MB with --seconds " << shortSeconds;
  }
};

// On virtual time, which runs as fast as it can and cannot fall behind on a busy machine: within
// the second before Ctrl+C the recording gets longer than in real time, and still nothing grows.
TEST_F(HeadlessCliMemory, OnTheSimulatedServerWithTheDemoClip) {
  expectFlat([&](const std::string& seconds) {
    return std::vector<std::string>{"--demo",  (dir_ / "demo.wav").string(), "--speaker", speaker(), "--snapshots",
                                    snapshots(), "--session", "fake", "--clock", "virtual", "--model", "karaoke",
                                    "--before", "0.5", "--seconds", seconds, "--after", "0"};
  }, 600);
}

// On a private sound server (a daemon of the test's own): the speaker recording is the default
// sink's monitor, recorded by the runner itself.
TEST_F(HeadlessCliMemory, OnASoundServerRecordingTheSpeaker) {
  if (pulsetest::PrivateServer::binary().empty()) GTEST_SKIP() << "pulseaudio is not installed";
  std::string error;
  auto server = pulsetest::PrivateServer::start(&error);
  ASSERT_TRUE(server) << error;
  const std::string tone = server->folder() + "/tone.wav";
  pulsetest::writeTone(tone, 440, 120, 0.3);
  auto player = server->paplay(tone);
  const auto env = server->env();
  expectFlat(
      [&](const std::string& seconds) {
        return std::vector<std::string>{"--backend", "pulse", "--speaker", speaker(), "--snapshots", snapshots(),
                                        "--session", "fake", "--model", "karaoke", "--before", "0.5", "--seconds",
                                        seconds, "--after", "0"};
      },
      10, env);
}


// Stationary white noise at 48 kHz, energy up to 24 kHz, through the whole pipeline (the fake
// session, virtual time, four stems with drums and bass at 0): the separation runs at 44.1 kHz,
// so nothing above 22.05 kHz comes back, and the verifier compares in the band that does.
TEST_F(HeadlessCli, BroadbandNoiseThroughTheFakeSessionPassesEveryCheck) {
  Audio noise;
  noise.rate = 48000;
  noise.samples.resize(2 * 48000 * 12);
  std::mt19937 random(5);
  std::uniform_real_distribution<float> uniform(-0.3f, 0.3f);
  for (auto& x : noise.samples) x = uniform(random);
  std::string error;
  const std::string input = (dir_ / "noise.wav").string();
  ASSERT_TRUE(writeAudio(input, noise, &error)) << error;
  RunOptions o;
  o.input = input;
  o.speakerPath = speaker();
  o.snapshotsPath = snapshots();
  o.session = SessionKind::fake;
  o.clock = ClockKind::virtualTime;
  o.gains = {{marlo::LiveStem::drums, 0.0f}, {marlo::LiveStem::bass, 0.0f}};
  o.aggregateBufferFrames = 64;
  o.seconds = 3;
  const RunOutcome outcome = runHeadless(o, input);
  ASSERT_EQ(outcome.exitCode, 0) << outcome.message;
  Verdict verdict;
  ASSERT_TRUE(verifyFiles(input, speaker(), snapshots(), &verdict, &error)) << error;
  EXPECT_TRUE(verdict.passed()) << verdict.text();
  std::printf("%s", verdict.text().c_str());
}

}  // namespace
}  // namespace headless
