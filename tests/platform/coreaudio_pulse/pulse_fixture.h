// A private sound server for one test, and the programs around it.
//
// PrivateServer starts `pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no` in a
// temporary folder (its own HOME and XDG_RUNTIME_DIR) with module-native-protocol-unix on a
// socket there (auth-anonymous=1) and module-null-sink as the "speaker" (float32le, stereo,
// 48 kHz). Other programs talk to it with pactl, paplay and parec, each its own process; the
// speaker is heard by recording its monitor with parec into a file (SpeakerRecorder).
//
// The same server can be PipeWire's instead (ServerKind::pipewire): a session bus of its own
// (dbus-daemon --session), `pipewire` with a null sink "speaker" of the same format, WirePlumber
// for the session policy (its state under the private XDG_STATE_HOME) and `pipewire -c` with
// libpipewire-module-protocol-pulse on the same kind of socket, so the same clients work on both.
// Both PipeWire processes run their graph threads at real-time priority where the machine grants
// it (libpipewire-module-rt), as a desktop's do.
//
// With desktop modules, PulseAudio also loads module-stream-restore, module-device-restore,
// module-default-device-restore, module-suspend-on-idle and module-filter-apply, as desktops do.
//
// PulseAudio runs with memfd shared memory, as desktops run it. The tests' own players and
// recorders (paplay, parec, pulse_test_client) go without shared memory: PulseAudio 16 aborts now
// and then when a client disconnects while a sink's thread still holds audio blocks from that
// client's shared memory (a monitor being recorded keeps the last ones), whoever the client is.
// Live's own connections go without it for that reason; the tests' programs must not take the
// server down in Live's place.
//
// PulseFixture skips the test (with the reason) when the server's binaries are not installed.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "coreaudio/backend.h"
#include "coreaudio/hardware.h"
#include "pulseaudio_backend/backend.h"

namespace pulsetest {

using namespace std::chrono_literals;

// A child process; killed (SIGKILL) and reaped on destruction unless it ended already.
class Child {
 public:
  // `env` entries (KEY=VALUE) replace or extend this process's environment. `stdoutPath`: the
  // child's standard output goes to that file; `stdoutPipe`: to a pipe whose read end is stored.
  static std::unique_ptr<Child> spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                      const std::string& stdoutPath = "", int* stdoutPipe = nullptr,
                                      const std::string& stderrPath = "");
  ~Child();
  pid_t pid() const { return pid_; }
  void signal(int sig);
  // Waits for the end; the exit status (128 + signal when killed).
  int wait();

 private:
  explicit Child(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  bool reaped_ = false;
};

// Runs a program to its end; its exit status, its standard output in `*out`, its standard error
// appended to `stderrPath` when given.
int run(const std::vector<std::string>& argv, const std::vector<std::string>& env, std::string* out = nullptr,
        const std::string& stderrPath = "");

// The whole of a file, empty when it cannot be read (a process's file under /proc as it ends).
std::string readText(const std::string& path);

// Whether `pid` sleeps in a read of its standard input: for the guard, that it has handed every
// line the app wrote so far on to its reserve (it reads the next line only after forwarding the
// last), so a kill now loses nothing the reserve should know.
bool waitsOnStandardInput(pid_t pid);

// A descriptor naming process `pid` (pidfd_open(2): glibc 2.36's own declaration lacks C linkage);
// -1 on failure.
int pidfdOpen(pid_t pid);

// A child of `parent` (from /proc), or 0 when it has none.
pid_t childOf(pid_t parent);

// Polls `condition` every 10 ms until it holds or `timeout` passes; whether it held.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5000ms);

// A 48 kHz stereo float WAV holding a sine of `hz` at `amplitude`.
void writeTone(const std::string& path, double hz, double seconds, double amplitude);
// Amplitude of the `hz` component of the left channel of interleaved stereo frames (Goertzel).
double toneLevel(const float* frames, std::size_t count, double hz, double rate = 48000);
double rms(const float* frames, std::size_t count);

// The option of paplay and parec (pacat) that makes their connection go without shared memory
// (see the header comment).
inline constexpr const char* kWithoutSharedMemory = "--property=context.force.disable.shm=yes";

enum class ServerKind { pulseaudio, pipewire };
const char* serverKindName(ServerKind kind);
// For parameterised tests: "PulseAudio" / "PipeWire".
std::string serverKindParamName(const ::testing::TestParamInfo<ServerKind>& info);

// An installed program by name (PATH), or empty.
std::string findProgram(const std::string& name);

class PrivateServer {
 public:
  // The pulseaudio binary, or empty when it is not installed.
  static std::string binary();
  // Why a server of this kind cannot be started here (a binary missing); empty when it can.
  static std::string missing(ServerKind kind);
  // Null with `*error` set when it does not come up. `allowModuleLoading` false starts it with
  // --disallow-module-loading (clients are refused module loads; PulseAudio only).
  // `desktopModules`: PulseAudio also loads the modules desktops load beside it (above), their
  // state under the private XDG_CONFIG_HOME; PipeWire has WirePlumber for that anyway.
  static std::unique_ptr<PrivateServer> start(std::string* error, bool allowModuleLoading = true,
                                              ServerKind kind = ServerKind::pulseaudio, bool desktopModules = false);
  ~PrivateServer();

  ServerKind kind() const { return kind_; }
  // PipeWire: WirePlumber's stored stream state ("restore-stream" under XDG_STATE_HOME), empty
  // until it wrote some.
  std::string wireplumberStreamState() const;

  const std::string& folder() const { return dir_; }
  std::string serverString() const { return "unix:" + dir_ + "/native"; }
  // The process that answers the clients (PipeWire: the pulse server's process).
  pid_t pid() const { return server_->pid(); }
  // The environment the helper programs get (private HOME, XDG_RUNTIME_DIR and XDG_CONFIG_HOME;
  // PipeWire also XDG_STATE_HOME and the session bus).
  std::vector<std::string> env() const;
  void kill(int sig) { server_->signal(sig); }
  // Ends the server (SIGKILL: it leaves nothing of its own) and waits; its folder stays. On
  // PipeWire, the pulse server alone (the daemon and WirePlumber run on, as when pipewire-pulse
  // dies on a desktop).
  void stop();
  // Starts it again as before, on the same socket; false with `*error` set when it does not come
  // up. Nothing of the earlier run (modules, streams) is there; what it stores is (stream-restore's
  // database, WirePlumber's state).
  bool restart(std::string* error);

  // The guard processes of this server: every marlo-pulse-guard (a guard, or a guard's reserve)
  // whose server argument names it, whoever started it (an app the test ran, a backend of the
  // test's own).
  std::vector<pid_t> guards() const;
  // Ends them (SIGKILL) and waits for their end. The destructor does it before it stops the
  // server: a test ends what it started, and a guard left to a server that is gone would try
  // for minutes. A test that checks a guard ends by itself checks it before.
  void endGuards();

  // pactl --server=… args…: its exit status, its output in `*out`.
  int pactl(const std::vector<std::string>& args, std::string* out = nullptr) const;
  // Sink names by index, and the sink (by name) each sink input plays on, from pactl.
  std::vector<std::string> sinkNames() const;
  std::vector<std::pair<unsigned, std::string>> sinkInputSinks() const;
  std::string defaultSink() const;
  std::unique_ptr<Child> paplay(const std::string& file) const;

 private:
  PrivateServer() = default;
  bool startPipeWire(std::string* error);
  ServerKind kind_ = ServerKind::pulseaudio;
  std::string dir_;
  // PipeWire: the session bus, the daemon and WirePlumber (stopped after the pulse server).
  std::vector<std::unique_ptr<Child>> around_;
  std::unique_ptr<Child> server_;
  std::vector<std::string> argv_;  // how it was started
};

// parec on the speaker's monitor, raw float32 stereo at 48 kHz, into a file. It asks the monitor
// for `latencyMsec` (20 by default), which makes its sink run at that latency too; 0 asks for
// none (the file then grows in blocks of about two seconds).
class SpeakerRecorder {
 public:
  explicit SpeakerRecorder(const PrivateServer& server, const std::string& monitor = "speaker.monitor",
                           int latencyMsec = 20);
  ~SpeakerRecorder();
  std::vector<float> frames() const;
  // The last `count` frames recorded (fewer at the start).
  std::vector<float> recent(std::size_t count = 4800) const;
  // The 440 Hz tone is audible in the last 100 ms / the last 100 ms are silent.
  bool hears(double hz, double minimum = 0.1) const;
  bool silent() const;

 private:
  std::string path_;
  std::unique_ptr<Child> parec_;
};

// What an aggregate's IO procedure received: interleaved stereo, preallocated.
struct Capture {
  explicit Capture(std::size_t capacityFrames = 48000 * 30) : frames(2 * capacityFrames) {}
  std::vector<float> frames;
  std::atomic<std::size_t> count{0};  // frames written (release after the samples)
  std::atomic<int> calls{0};
  std::atomic<int> failures{0};       // calls whose buffer held less than one frame
  std::atomic<bool> hostTimeSeen{false};
  // The last `n` frames captured.
  std::vector<float> recent(std::size_t n = 4800) const;
};
ca::OSStatus captureProc(ca::AudioObjectID, const ca::AudioTimeStamp*, const ca::AudioBufferList* in,
                         const ca::AudioTimeStamp* inTime, ca::AudioBufferList*, const ca::AudioTimeStamp*, void* client);

// A muting (or unmuted) tap over everything but this process, an aggregate over it and an IO
// procedure on the aggregate that fills a Capture; torn down in reverse on destruction.
struct TapChain {
  ca::AudioObjectID tap = 0;
  ca::AudioObjectID aggregate = 0;
  ca::AudioDeviceIOProcID proc = nullptr;
  ca::OSStatus build(bool muted, ca::AudioDeviceIOProc fn, void* client);
  void teardown();
  ~TapChain() { teardown(); }
};

class PulseFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // A backend on the private server, installed as the HAL backend.
  std::shared_ptr<pulseaudio_backend::Backend> connect();
  // The server stopped, then a backend for it made as an app started before its sound server
  // makes it, installed as the HAL backend.
  std::shared_ptr<pulseaudio_backend::Backend> connectBeforeServer();
  virtual bool allowModuleLoading() const { return true; }
  virtual bool desktopModules() const { return false; }
  virtual ServerKind serverKind() const { return ServerKind::pulseaudio; }

  std::unique_ptr<PrivateServer> server_;
  // Started first: a null sink nobody reads renders in two-second blocks, and a reader that
  // comes later waits for the block to end.
  std::unique_ptr<SpeakerRecorder> speaker_;
  std::shared_ptr<pulseaudio_backend::Backend> backend_;
  std::string tone440_;
  std::string tone1000_;

 private:
  std::shared_ptr<pulseaudio_backend::Backend> install(const pulseaudio_backend::Config& config);
};

// The app under test in its own process (the tap helper at `helper`, muting Live's way on
// `server`): its process, the first word it said ("ready" once it holds the capture), its
// capture sink and its guard's pid. The standard error of the app, its guard and the guard's
// reserve goes to `errors`, a file in the server's folder. nextLine() waits for the app's next
// line ("off" once SIGUSR1 turned Live off); empty when it ended.
struct HelperApp {
  std::unique_ptr<Child> process;
  std::string word;
  std::string sink;
  pid_t guard = 0;
  std::string errors;
  std::shared_ptr<std::FILE> output;
  std::string nextLine();
};
HelperApp startHelper(const std::string& helper, const PrivateServer& server);

// The same test on PulseAudio and on PipeWire: INSTANTIATE_TEST_SUITE_P(Servers, Suite,
// ::testing::Values(ServerKind::pulseaudio, ServerKind::pipewire), serverKindParamName).
class BothServersFixture : public PulseFixture, public ::testing::WithParamInterface<ServerKind> {
 protected:
  ServerKind serverKind() const override { return GetParam(); }
};

}  // namespace pulsetest
