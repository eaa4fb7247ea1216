/*
 * Runs a private PulseAudio or PipeWire server in a temporary folder, plays tones into it, records
 * what its speaker gets and measures the result, so that tests can drive the audio backend against
 * a real server. Child processes carry nearly all of it: the server's state is read by running
 * pactl with the server's own environment, and the recorder is a parec writing to a file that is
 * read again for each measurement. The fixture starts the server, then the recorder, then writes
 * the tones; a test next installs a backend with connect or connectBeforeServer. The server object
 * owns the folder with the socket, logs and recordings and removes it last, so backend and
 * recorder go before it.
 */
#include "pulse_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sndfile.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace pulsetest {

using namespace ca;

namespace {

// The map holds one value per name, so an override replaces the inherited value instead of
// standing beside it: HOME=/root inherited and HOME=/tmp/x/home given leave just the second.
// Entries without an equals sign are dropped, so an override can empty a variable but not unset
// it.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& overrides) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& entry : overrides) {
    const auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

// Keeps whole stereo frames of 8 bytes, since the recorder may be in the middle of a write: 20
// bytes give 2 frames (4 floats) and the last 4 bytes are left out. A file that does not exist yet
// gives an empty vector.
std::vector<float> readFloats(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t frames = bytes.size() / (2 * sizeof(float));
  std::vector<float> out(2 * frames);
  if (frames) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

}  // namespace

// --- processes ---

std::unique_ptr<Child> Child::spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                    const std::string& stdoutPath, int* stdoutPipe, const std::string& stderrPath) {
  // A pipe takes precedence over a path for standard output. On success the caller owns the pipe's
  // read end and must close it; on failure the result is null and *stdoutPipe is left as it was.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int fds[2] = {-1, -1};
  if (stdoutPipe) {
    // Close-on-exec keeps both ends out of other children. The dup2 in the child yields a
    // descriptor 1 without that flag, so the write end lives on there alone and the reader gets
    // its end of file when the child's output closes.
    if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  } else if (!stdoutPath.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  // Never the test's own output: ctest waits for its pipes to close, and a child that outlives
  // a crashed test would hold them.
  if (!stdoutPipe && stdoutPath.empty()) posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // Appending lets the several processes of one server share a log, and a restart add to it.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath.empty() ? "/dev/null" : stderrPath.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  // And none outlives the test: setpriv makes the kernel kill it when the test dies.
  std::vector<std::string> args;
  // setpriv replaces itself with the command, so the process ID stays the command's own and
  // signals reach it. With setpriv in front, a command that does not exist shows as a nonzero exit
  // status and not as a failed spawn.
  if (::access("/usr/bin/setpriv", X_OK) == 0) args = {"/usr/bin/setpriv", "--pdeathsig", "KILL", "--"};
  args.insert(args.end(), argv.begin(), argv.end());
  // These pointers refer into the strings of args, which must not change until the spawn is done.
  // The list ends with a null pointer, as exec requires.
  std::vector<char*> a;
  for (auto& s : args) a.push_back(s.data());
  a.push_back(nullptr);
  auto vars = mergedEnvironment(env);
  std::vector<char*> e;
  for (auto& s : vars) e.push_back(s.data());
  e.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to drop its copy of the write end, or its reads would wait for an end of file
  // that cannot come.
  if (stdoutPipe) {
    ::close(fds[1]);
    if (rc != 0) ::close(fds[0]);
    else *stdoutPipe = fds[0];
  }
  if (rc != 0) return nullptr;
  return std::unique_ptr<Child>(new Child(pid));
}

// A child still running is killed and then waited for, so that no zombie is left. Dropping the
// object is thus enough to end a player or a recorder.
Child::~Child() {
  if (reaped_) return;
  ::kill(pid_, SIGKILL);
  wait();
}

// Once the child is reaped its ID may belong to another process, hence the check.
void Child::signal(int sig) {
  if (!reaped_) ::kill(pid_, sig);
}

// Gives the exit status, or 128 plus the signal's number as shells do: a child ended by SIGKILL
// (9) gives 137. A second call gives -1, because a process can be reaped just once.
int Child::wait() {
  if (reaped_) return -1;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Reads the output to its end before waiting: a child with more to say than the pipe holds would
// otherwise block on its write while the parent blocks in wait. Returns the command's exit status,
// or -1 without touching *out if it could not be spawned.
int run(const std::vector<std::string>& argv, const std::vector<std::string>& env, std::string* out,
        const std::string& stderrPath) {
  int fd = -1;
  auto child = Child::spawn(argv, env, "", &fd, stderrPath);
  if (!child) return -1;
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (out) *out = text;
  return child->wait();
}

std::string readText(const std::string& path) {
  // A file under /proc of a process that ends while it is read fails the read (ESRCH), which
  // libstdc++'s file buffer throws.
  try {
    // An absent file gives an empty string too, so callers cannot tell it from an empty one.
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return {};
  }
}

// The kernel shows a blocked process's system call as its number and then its arguments in hex;
// read is number 0 on x86-64. A process that is not blocked shows the word running, and neither
// that nor an unreadable file matches.
bool waitsOnStandardInput(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  std::string line;
  return std::getline(in, line) && line.rfind("0 0x0 ", 0) == 0;  // read(2) on descriptor 0
}

// The descriptor goes on naming this very process even if its ID is used again. The caller closes
// it; -1 means it could not be opened.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Returns the first child met in /proc, whichever that is, or 0 if there is none; it suits a
// parent with a single child.
pid_t childOf(pid_t parent) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const std::string text = readText(entry.path() / "stat");
    // The program's name stands in parentheses and may itself hold spaces and parentheses, so the
    // fields are counted from the last one: "42 (a) b) S 7" leaves "S 7", state S and parent 7.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    if (rest >> state >> ppid && ppid == parent) return std::stoi(name);
  }
  return 0;
}

// The condition is tried before the clock is looked at, so it runs at least once even with a
// timeout of zero, and once more after the sleep that passes the deadline. A slow condition can
// make the call last longer than the timeout.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// --- signals ---

void writeTone(const std::string& path, double hz, double seconds, double amplitude) {
  SF_INFO info{};
  info.samplerate = 48000;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  // A fatal assertion leaves just this function, which is why it returns void; the caller goes on
  // unless it checks for the failure.
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  // Both channels carry the same sample: 12 seconds make 576000 frames, or 1152000 floats.
  const auto frames = static_cast<std::size_t>(seconds * 48000);
  std::vector<float> data(2 * frames);
  for (std::size_t i = 0; i < frames; ++i)
    data[2 * i] = data[2 * i + 1] = static_cast<float>(amplitude * std::sin(2 * M_PI * hz * static_cast<double>(i) / 48000));
  sf_writef_float(f, data.data(), static_cast<sf_count_t>(frames));
  sf_close(f);
}

// The Goertzel algorithm on the left channel of interleaved stereo: one frequency's share of the
// signal, returned as its amplitude. For 4800 frames at 48000 Hz a 440 Hz tone makes 44 whole
// cycles, so a tone of amplitude 0.3 sums to a magnitude of 720 and 2 * 720 / 4800 gives back 0.3.
double toneLevel(const float* frames, std::size_t count, double hz, double rate) {
  if (count == 0) return 0;
  const double w = 2 * M_PI * hz / rate;
  const double coeff = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const double s = frames[2 * i] + coeff * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  // Rounding can leave the power slightly below zero, which would turn the square root into NaN.
  return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(count);
}

// The count is in frames, so twice as many samples are summed, both channels together. A sine of
// amplitude 0.3 on both comes to about 0.21.
double rms(const float* frames, std::size_t count) {
  if (count == 0) return 0;
  double sum = 0;
  for (std::size_t i = 0; i < 2 * count; ++i) sum += static_cast<double>(frames[i]) * frames[i];
  return std::sqrt(sum / static_cast<double>(2 * count));
}

// --- the server ---

const char* serverKindName(ServerKind kind) { return kind == ServerKind::pipewire ? "PipeWire" : "PulseAudio"; }

// GoogleTest puts this into the test's name, so a kind's name must consist of letters, digits and
// underscores and differ from the other's.
std::string serverKindParamName(const ::testing::TestParamInfo<ServerKind>& info) { return serverKindName(info.param); }

// The first executable match in the order of PATH wins, as in a shell; an empty result means that
// none was found.
std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

std::string PrivateServer::binary() { return findProgram("pulseaudio"); }

// Names the first program that is missing, or returns an empty string if all are there. Both kinds
// need pactl, since the server's state is asked through it.
std::string PrivateServer::missing(ServerKind kind) {
  const std::vector<std::string> needed = kind == ServerKind::pipewire
                                              ? std::vector<std::string>{"pipewire", "wireplumber", "dbus-daemon", "pactl"}
                                              : std::vector<std::string>{"pulseaudio", "pactl"};
  for (const auto& program : needed)
    if (findProgram(program).empty()) return program + " is not installed (scripts/setup.sh installs it)";
  return {};
}

std::unique_ptr<PrivateServer> PrivateServer::start(std::string* error, bool allowModuleLoading, ServerKind kind,
                                                    bool desktopModules) {
  // The object owns the folder and the processes from here on, so an early return with an error
  // also ends what was started and removes the folder. error must not be null.
  std::unique_ptr<PrivateServer> s(new PrivateServer());
  s->kind_ = kind;
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
  char pattern[] = "/tmp/marlo-pulse-XXXXXX";
  if (!::mkdtemp(pattern)) {
    *error = "mkdtemp failed";
    return nullptr;
  }
  s->dir_ = pattern;
  std::filesystem::create_directories(s->dir_ + "/home");
  // This becomes XDG_RUNTIME_DIR, which the XDG specification wants accessible to its user alone.
  std::filesystem::create_directories(s->dir_ + "/run");
  ::chmod((s->dir_ + "/run").c_str(), 0700);
  if (kind == ServerKind::pipewire) {
    if (!allowModuleLoading) {
      *error = "PipeWire's pulse server cannot refuse module loads";
      return nullptr;
    }
    if (!s->startPipeWire(error)) return nullptr;
    return s;
  }
  if (::geteuid() == 0) std::fprintf(stderr, "note: running pulseaudio as root (it warns, and works)\n");
  // -n skips the default startup script, so the server has just the modules listed here and does
  // not touch real sound hardware. Staying in the foreground keeps its process ID the child's, and
  // the negative idle time keeps it up while no client is connected.
  std::vector<std::string> argv = {
      binary(), "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--log-target=stderr",
      "-L", "module-native-protocol-unix socket=" + s->dir_ + "/native auth-anonymous=1",
      "-L", "module-null-sink sink_name=speaker rate=48000 format=float32le channels=2"};
  if (desktopModules)
    for (const char* module : {"module-stream-restore", "module-device-restore", "module-default-device-restore",
                               "module-suspend-on-idle", "module-filter-apply"})
      argv.insert(argv.end(), {"-L", module});
  // This forbids loading after startup; the modules given with -L are loaded all the same, so the
  // speaker exists and just a client's load-module is refused.
  if (!allowModuleLoading) argv.push_back("--disallow-module-loading");
  // Kept so that restart can bring up the same server on the same socket.
  s->argv_ = argv;
  s->server_ = Child::spawn(argv, s->env(), "", nullptr, s->dir_ + "/server.log");
  if (!s->server_) {
    *error = "cannot start pulseaudio";
    return nullptr;
  }
  // A successful spawn says nothing about the socket, so the server counts as up once pactl gets
  // an answer. If it does not, its log goes into the error before the folder is removed.
  const std::vector<std::string> probe = {"pactl", "--server=" + s->serverString(), "info"};
  if (!eventually([&] { return run(probe, s->env(), nullptr, "/dev/null") == 0; }, 10s)) {
    *error = "pulseaudio did not come up: " + readText(s->dir_ + "/server.log");
    return nullptr;
  }
  return s;
}

// SIGKILL gives the server no chance to say goodbye or tidy up, as in a crash. On PipeWire this
// ends the pulse server alone; the daemon, WirePlumber and the bus run on.
void PrivateServer::stop() {
  if (!server_) return;
  server_->signal(SIGKILL);
  server_->wait();
  server_.reset();
}

// The same command on the same socket keeps the server string valid for existing clients. Up means
// here that pactl info is answered; unlike the first start on PipeWire, it does not wait for the
// default sink.
bool PrivateServer::restart(std::string* error) {
  stop();
  std::error_code ec;
  std::filesystem::remove(dir_ + "/native", ec);  // the killed server's socket
  server_ = Child::spawn(argv_, env(), "", nullptr, dir_ + "/server.log");
  if (!server_) {
    *error = "cannot start the server again";
    return false;
  }
  const std::vector<std::string> probe = {"pactl", "--server=" + serverString(), "info"};
  if (!eventually([&] { return run(probe, env(), nullptr, "/dev/null") == 0; }, 10s)) {
    *error = "the server did not come up again: " + readText(dir_ + "/server.log");
    return false;
  }
  return true;
}

namespace {

// The daemon: a null sink as the speaker (an output of its own, as a sound card is) and the
// drivers that clock it when no hardware does.
std::string pipewireDaemonConfig() {
  // The flags on the rt module let the daemon start where real-time scheduling is not to be had.
  // The node name speaker is the one startPipeWire waits for as the default sink, and the clock
  // rate matches the tones, which are written at 48000 Hz.
  return R"(context.properties = {
  core.daemon = true
  core.name = pipewire-0
  default.clock.rate = 48000
  support.dbus = false
  mem.mlock-all = false
}
context.spa-libs = {
  audio.convert.* = audioconvert/libspa-audioconvert
  support.* = support/libspa-support
}
context.modules = [
  { name = libpipewire-module-rt args = { nice.level = -11 rt.prio = 88 } flags = [ ifexists nofail ] }
  { name = libpipewire-module-protocol-native }
  { name = libpipewire-module-metadata }
  { name = libpipewire-module-access }
  { name = libpipewire-module-spa-node-factory }
  { name = libpipewire-module-client-node }
  { name = libpipewire-module-client-device }
  { name = libpipewire-module-adapter }
  { name = libpipewire-module-link-factory }
  { name = libpipewire-module-session-manager }
]
context.objects = [
  { factory = spa-node-factory
    args = { factory.name = support.node.driver node.name = Dummy-Driver node.group = pipewire.dummy priority.driver = 20000 } }
  { factory = spa-node-factory
    args = { factory.name = support.node.driver node.name = Freewheel-Driver priority.driver = 19000
             node.group = pipewire.freewheel node.freewheel = true } }
  { factory = adapter
    args = { factory.name = support.null-audio-sink node.name = speaker node.description = Speaker
             media.class = Audio/Sink audio.format = F32 audio.rate = 48000 audio.channels = 2
             audio.position = [ FL FR ] object.linger = true monitor.channel-volumes = true } }
]
)";
}

// PipeWire's pulse server: what the pipewire-pulse program runs, on a socket of our own.
std::string pipewirePulseConfig(const std::string& socket) {
  // The raw string is broken off inside the quoted address to splice in the socket: for
  // /tmp/x/native the line reads server.address = [ "unix:/tmp/x/native" ].
  return R"(context.properties = { mem.mlock-all = false }
context.spa-libs = {
  audio.convert.* = audioconvert/libspa-audioconvert
  support.* = support/libspa-support
}
context.modules = [
  { name = libpipewire-module-rt args = { nice.level = -11 rt.prio = 88 } flags = [ ifexists nofail ] }
  { name = libpipewire-module-protocol-native }
  { name = libpipewire-module-client-node }
  { name = libpipewire-module-adapter }
  { name = libpipewire-module-metadata }
  { name = libpipewire-module-protocol-pulse args = { server.address = [ "unix:)" +
         socket + R"(" ] } }
]
)";
}

// The stream is closed on return, so the text is in the file before the program that reads it is
// started.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
}

}  // namespace

// Starts the bus, the daemon, WirePlumber and the pulse server in that order, as each needs those
// before it. A process joins around_ once it has come up; one that fails to is killed by its Child
// going out of scope.
bool PrivateServer::startPipeWire(std::string* error) {
  for (const char* sub : {"/state", "/config"}) std::filesystem::create_directories(dir_ + sub);
  writeFile(dir_ + "/pipewire.conf", pipewireDaemonConfig());
  writeFile(dir_ + "/pipewire-pulse.conf", pipewirePulseConfig(dir_ + "/native"));
  const auto environment = env();
  const std::string log = dir_ + "/server.log";
  auto bus = Child::spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + dir_ + "/bus"},
                          environment, "", nullptr, log);
  // The socket's appearance is the sign that the bus is up; the address is the one env() hands to
  // the other programs.
  if (!bus || !eventually([&] { return std::filesystem::exists(dir_ + "/bus"); }, 5s)) {
    *error = "the session bus did not come up: " + readText(log);
    return false;
  }
  around_.push_back(std::move(bus));
  auto daemon = Child::spawn({"pipewire", "-c", dir_ + "/pipewire.conf"}, environment, "", nullptr, log);
  // The file name is the core.name from the configuration, and its folder is PIPEWIRE_RUNTIME_DIR
  // from env().
  if (!daemon || !eventually([&] { return std::filesystem::exists(dir_ + "/run/pipewire-0"); }, 5s)) {
    *error = "pipewire did not come up: " + readText(log);
    return false;
  }
  around_.push_back(std::move(daemon));
  // WirePlumber has no socket to wait for here, so whether it is at work is checked at the end,
  // through the pulse server's list of clients.
  auto session = Child::spawn({"wireplumber"}, environment, "", nullptr, log);
  if (!session) {
    *error = "cannot start wireplumber";
    return false;
  }
  around_.push_back(std::move(session));
  argv_ = {"pipewire", "-c", dir_ + "/pipewire-pulse.conf"};  // the pulse server alone is restarted
  server_ = Child::spawn(argv_, environment, "", nullptr, log);
  if (!server_) {
    *error = "cannot start PipeWire's pulse server";
    return false;
  }
  // Up once the pulse server answers and WirePlumber, the session policy, has made the speaker
  // the default: before that a new stream would wait for a link.
  const bool up = eventually(
      [&] {
        std::string clients;
        if (pactl({"list", "short", "clients"}, &clients) != 0 || clients.find("wireplumber") == std::string::npos) return false;
        return defaultSink() == "speaker";
      },
      15s);
  if (!up) {
    *error = "PipeWire did not come up: " + readText(log);
    return false;
  }
  return true;
}

// Empty as long as WirePlumber has not written the file; the folder follows XDG_STATE_HOME in
// env().
std::string PrivateServer::wireplumberStreamState() const { return readText(dir_ + "/state/wireplumber/restore-stream"); }

namespace {

// Whether process `pid` is marlo-pulse-guard started for `server` (its first argument).
bool isGuardOf(pid_t pid, const std::string& server) {
  // The arguments are separated by NUL bytes: "/opt/marlo-pulse-guard", NUL, the server, NUL. The
  // program is compared without its folder, the first argument as a whole. A process that has
  // ended but is not yet reaped has an empty command line and so does not count.
  const std::string cmdline = readText("/proc/" + std::to_string(pid) + "/cmdline");
  const auto end0 = cmdline.find('\0');
  if (end0 == std::string::npos) return false;
  const std::string program = cmdline.substr(0, end0);
  const auto slash = program.rfind('/');
  if ((slash == std::string::npos ? program : program.substr(slash + 1)) != "marlo-pulse-guard") return false;
  const auto end1 = cmdline.find('\0', end0 + 1);
  return end1 != std::string::npos && cmdline.substr(end0 + 1, end1 - end0 - 1) == server;
}

}  // namespace

// Looks through all of /proc and not just this process's children, so guards started by helper
// programs are found as well. Matching on the server string leaves the guards of other servers
// alone.
std::vector<pid_t> PrivateServer::guards() const {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const pid_t pid = std::stoi(name);
    if (isGuardOf(pid, serverString())) found.push_back(pid);
  }
  return found;
}

void PrivateServer::endGuards() {
  // A reserve forked while its guard is being ended would be missed: look again until none is left.
  for (int round = 0; round < 5; ++round) {
    // A round that finds nothing ends the search; after five rounds it gives up without an error.
    const auto pids = guards();
    if (pids.empty()) return;
    for (const pid_t pid : pids) {
      // The descriptor names this very process; checked again after opening it, in case the
      // process ended and its ID went to another meanwhile.
      const int fd = pidfdOpen(pid);
      // The process ended between the listing and here; the next round looks again.
      if (fd < 0) continue;
      if (isGuardOf(pid, serverString()) && ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) == 0) {
        // A pidfd becomes readable when its process ends, so this waits for the death itself, for
        // up to 5 seconds.
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, 5000) < 0 && errno == EINTR) {
        }
        // A guard of a backend in this process is its child: reap it (no child: nothing to do).
        siginfo_t info{};
        ::waitid(P_PIDFD, static_cast<id_t>(fd), &info, WEXITED | WNOHANG);
      }
      ::close(fd);
    }
  }
}

// The guards go first, while their server is still there, then the pulse server, then the rest in
// the reverse of their start: WirePlumber, the daemon, the bus. The folder goes last, because
// these processes hold sockets and logs in it.
PrivateServer::~PrivateServer() {
  endGuards();
  if (server_) {
    server_->signal(SIGTERM);
    server_->wait();
  }
  for (auto it = around_.rbegin(); it != around_.rend(); ++it) {
    (*it)->signal(SIGTERM);
    (*it)->wait();
  }
  // The folder's name is empty if it could not be created, and then there is nothing to remove.
  // The error code keeps a failed removal from throwing out of a destructor.
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::vector<std::string> PrivateServer::env() const {
  // XDG_CONFIG_HOME: where PulseAudio's restore modules keep their databases.
  std::vector<std::string> vars = {"HOME=" + dir_ + "/home", "XDG_RUNTIME_DIR=" + dir_ + "/run", "PULSE_SERVER=" + serverString(),
                                   "XDG_CONFIG_HOME=" + dir_ + "/config"};
  // These paths have to agree with the ones startPipeWire creates and waits for; they also keep
  // the programs off the user's own session bus and PipeWire.
  if (kind_ == ServerKind::pipewire) {
    vars.insert(vars.end(), {"XDG_STATE_HOME=" + dir_ + "/state",
                             "DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir_ + "/bus", "PIPEWIRE_RUNTIME_DIR=" + dir_ + "/run",
                             "PIPEWIRE_REMOTE=" + dir_ + "/run/pipewire-0"});
  }
  return vars;
}

// An empty string means that the question failed, for instance because the server is down. The
// trailing newline is cut, so "speaker\n" compares equal to "speaker".
std::string PrivateServer::defaultSink() const {
  std::string out;
  if (pactl({"get-default-sink"}, &out) != 0) return {};
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Returns pactl's exit status, or -1 if it could not be started. With a null out its output is
// still read, then dropped.
int PrivateServer::pactl(const std::vector<std::string>& args, std::string* out) const {
  std::vector<std::string> argv = {"pactl", "--server=" + serverString()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, env(), out);
}

// Each line of the short listing begins with the index and the name: "0 speaker
// module-null-sink.c" gives speaker. If pactl fails, the list is empty.
std::vector<std::string> PrivateServer::sinkNames() const {
  std::string out;
  pactl({"list", "short", "sinks"}, &out);
  std::vector<std::string> names;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string index, name;
    if (f >> index >> name) names.push_back(name);
  }
  return names;
}

// The short listing of streams gives the sink by index, so the sinks are listed first to translate
// it: with sink 0 named speaker, a stream line "7 0 12" becomes (7, "speaker"). A sink created
// between the two calls is not in the map yet, and its index stands in as text.
std::vector<std::pair<unsigned, std::string>> PrivateServer::sinkInputSinks() const {
  std::map<std::string, std::string> sinkByIndex;
  {
    std::string out;
    pactl({"list", "short", "sinks"}, &out);
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream f(line);
      std::string index, name;
      if (f >> index >> name) sinkByIndex[index] = name;
    }
  }
  std::string out;
  pactl({"list", "short", "sink-inputs"}, &out);
  std::vector<std::pair<unsigned, std::string>> inputs;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    unsigned index = 0;
    std::string sink;
    if (f >> index >> sink) inputs.emplace_back(index, sinkByIndex.count(sink) ? sinkByIndex[sink] : sink);
  }
  return inputs;
}

// The tone plays for as long as the caller keeps the returned object; dropping it kills the
// player.
std::unique_ptr<Child> PrivateServer::paplay(const std::string& file) const {
  return Child::spawn({"paplay", "--server=" + serverString(), kWithoutSharedMemory, file}, env());
}

// --- the speaker ---

SpeakerRecorder::SpeakerRecorder(const PrivateServer& server, const std::string& monitor, int latencyMsec)
    : path_(server.folder() + "/speaker-" + monitor + ".raw") {
  // node.dont-reconnect: PipeWire's session manager would otherwise move the recording to the
  // new default sink's monitor whenever a test changes the default (PulseAudio ignores it).
  std::vector<std::string> argv = {"parec", "--server=" + server.serverString(), "--device=" + monitor, "--format=float32le",
                                   "--rate=48000", "--channels=2", "--raw", "--property=node.dont-reconnect=true",
                                   kWithoutSharedMemory};
  // Zero leaves the latency unasked for, so the recording comes in blocks of the server's
  // choosing.
  if (latencyMsec > 0) argv.push_back("--latency-msec=" + std::to_string(latencyMsec));
  // The raw samples go straight to the file. Its name comes from the monitor and opening it
  // empties it, so a new recorder on the same monitor starts from nothing, and two at once would
  // share one file.
  parec_ = Child::spawn(argv, server.env(), path_);
}

SpeakerRecorder::~SpeakerRecorder() = default;

std::vector<float> SpeakerRecorder::frames() const { return readFloats(path_); }

// Returns fewer frames than asked for if the recording is still shorter, so callers check the
// size. The whole file is read again on each call.
std::vector<float> SpeakerRecorder::recent(std::size_t count) const {
  auto all = frames();
  const std::size_t have = all.size() / 2;
  if (have <= count) return all;
  return std::vector<float>(all.end() - static_cast<std::ptrdiff_t>(2 * count), all.end());
}

// Wants a full 100 ms (4800 stereo frames, 9600 floats) before it judges, which relies on that
// being the default count of recent. A recording that has barely begun therefore hears nothing.
bool SpeakerRecorder::hears(double hz, double minimum) const {
  auto r = recent();
  return r.size() == 2 * 4800 && toneLevel(r.data(), r.size() / 2, hz) > minimum;
}

// Too short a recording is not silence, so a recorder that has delivered nothing cannot pass for a
// quiet speaker; hears and silent can both be false. The limit of 1e-4 is 80 dB below full scale.
bool SpeakerRecorder::silent() const {
  auto r = recent();
  return r.size() == 2 * 4800 && rms(r.data(), r.size() / 2) < 1e-4;
}

// --- capture ---

std::vector<float> Capture::recent(std::size_t n) const {
  // Pairs with the release store in captureProc: the frames below this count are completely
  // written and can be copied while the capture goes on.
  const std::size_t have = count.load(std::memory_order_acquire);
  const std::size_t from = have > n ? have - n : 0;
  return std::vector<float>(frames.begin() + static_cast<std::ptrdiff_t>(2 * from),
                            frames.begin() + static_cast<std::ptrdiff_t>(2 * have));
}

// Appends the input to a buffer sized beforehand, without locks or allocation, as suits an IO
// callback. It must be the sole writer of a Capture's count, and frames must not be resized while
// it runs.
OSStatus captureProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp* inTime,
                     AudioBufferList*, const AudioTimeStamp*, void* client) {
  auto& c = *static_cast<Capture*>(client);
  c.calls.fetch_add(1, std::memory_order_relaxed);
  if (!in || in->mNumberBuffers == 0) return 0;
  const AudioBuffer& b = in->mBuffers[0];
  // A stereo frame of floats takes 8 bytes; a buffer of another shape is counted as a failure and
  // skipped.
  if (b.mNumberChannels != 2 || b.mDataByteSize < 8 || !b.mData) {
    c.failures.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  if (inTime && (inTime->mFlags & kAudioTimeStampHostTimeValid)) c.hostTimeSeen.store(true, std::memory_order_relaxed);
  const std::size_t n = b.mDataByteSize / 8;
  const std::size_t at = c.count.load(std::memory_order_relaxed);
  // A full buffer stops the recording but not the count of calls. With room for 48000 frames and
  // 47900 taken, a block of 480 is cut to 100, and the blocks after it to 0.
  const std::size_t fit = std::min(n, c.frames.size() / 2 - at);
  std::memcpy(c.frames.data() + 2 * at, b.mData, fit * 8);
  // Published after the copy, so a reader that sees the new count also sees the samples.
  c.count.store(at + fit, std::memory_order_release);
  return 0;
}

// Each step needs the object made before it: tap, aggregate device, IO proc, start. The first
// failing status is returned at once, and what was made until then stays in the fields for
// teardown to release.
OSStatus TapChain::build(bool muted, AudioDeviceIOProc fn, void* client) {
  AudioObjectPropertyAddress id2p{kAudioHardwarePropertyTranslatePIDToProcessObject, kAudioObjectPropertyScopeGlobal,
                                  kAudioObjectPropertyElementMain};
  const std::int32_t pid = static_cast<std::int32_t>(::getpid());
  AudioObjectID self = 0;
  std::uint32_t size = sizeof(self);
  if (OSStatus st = AudioObjectGetPropertyData(kAudioObjectSystemObject, &id2p, sizeof(pid), &pid, &size, &self)) return st;
  // The test's own process is left out so that the tap does not pick up what the test itself
  // plays. An ID of 0 means the process has no audio object, and then nothing is excluded.
  auto d = CATapDescription::stereoGlobalTapButExcludeProcesses(self ? std::vector<AudioObjectID>{self} : std::vector<AudioObjectID>{});
  d.name = "test tap";
  d.isPrivate = true;
  d.muteBehavior = muted ? CATapMuteBehavior::CATapMuted : CATapMuteBehavior::CATapUnmuted;
  if (OSStatus st = AudioHardwareCreateProcessTap(d, &tap)) return st;
  // The aggregate refers to the tap by its UUID, so its input is the tap's audio. A fresh UUID in
  // its own uid keeps it from clashing with another chain's device.
  AggregateDeviceDescription agg = {{"name", "test capture"}, {"uid", "test." + makeUUIDString()}, {"private", true},
                                    {"tapautostart", true}, {"taps", {{{"uid", d.uuid}, {"drift", true}}}}};
  if (OSStatus st = AudioHardwareCreateAggregateDevice(agg, &aggregate)) return st;
  if (OSStatus st = AudioDeviceCreateIOProcID(aggregate, fn, client, &proc)) return st;
  return AudioDeviceStart(aggregate, proc);
}

// Undoes build in reverse, stopping the device before its proc is destroyed. Each field is tested
// and cleared, so it also works after a build that failed halfway and when called twice.
void TapChain::teardown() {
  if (proc) {
    AudioDeviceStop(aggregate, proc);
    AudioDeviceDestroyIOProcID(aggregate, proc);
    proc = nullptr;
  }
  if (aggregate) AudioHardwareDestroyAggregateDevice(aggregate);
  aggregate = 0;
  if (tap) AudioHardwareDestroyProcessTap(tap);
  tap = 0;
}

// --- fixture ---

void PulseFixture::SetUp() {
  // Skipping, like the fatal assertion below, returns from this function alone, so a derived SetUp
  // has to check for both before it uses the server.
  if (const std::string why = PrivateServer::missing(serverKind()); !why.empty()) GTEST_SKIP() << why;
  std::string error;
  server_ = PrivateServer::start(&error, allowModuleLoading(), serverKind(), desktopModules());
  ASSERT_NE(server_, nullptr) << error;
  speaker_ = std::make_unique<SpeakerRecorder>(*server_);
  tone440_ = server_->folder() + "/tone440.wav";
  tone1000_ = server_->folder() + "/tone1000.wav";
  // Twelve seconds of sound; a test that listens for longer needs a file of its own.
  writeTone(tone440_, 440, 12, 0.3);
  writeTone(tone1000_, 1000, 12, 0.3);
}

// The backend is uninstalled and released while its server still runs, and the recorder ends
// before the server deletes the folder it writes to. The pointers may be null, as after a skipped
// SetUp.
void PulseFixture::TearDown() {
  ca::installBackend(nullptr);
  backend_.reset();
  speaker_.reset();
  server_.reset();
}

std::shared_ptr<pulseaudio_backend::Backend> PulseFixture::connect() {
  pulseaudio_backend::Config config;
  config.server = server_->serverString();
  // The backend reaches PipeWire itself too (stream targets), and reads WirePlumber's state, as on
  // a desktop: through the environment.
  if (server_->kind() == ServerKind::pipewire) {
    ::setenv("PIPEWIRE_REMOTE", (server_->folder() + "/run/pipewire-0").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (server_->folder() + "/state").c_str(), 1);
  }
  return install(config);
}

// SetUp has already started a server, so it is stopped first. Calling restart on it later brings
// it back under the same server string the backend was given.
std::shared_ptr<pulseaudio_backend::Backend> PulseFixture::connectBeforeServer() {
  pulseaudio_backend::Config config;
  config.server = server_->serverString();
  config.startWithoutServer = true;
  server_->stop();
  return install(config);
}

// A failure is recorded without leaving the function, as a fatal assertion cannot be used where a
// value is returned; the caller checks for null. The fixture keeps a reference of its own until
// TearDown.
std::shared_ptr<pulseaudio_backend::Backend> PulseFixture::install(const pulseaudio_backend::Config& config) {
  std::string error;
  backend_ = pulseaudio_backend::Backend::create(config, &error);
  EXPECT_NE(backend_, nullptr) << error;
  ca::installBackend(backend_);
  return backend_;
}

HelperApp startHelper(const std::string& helper, const PrivateServer& server) {
  HelperApp app;
  int out = -1;
  // Numbers the helpers of this test process, so that two on one server write to separate error
  // files.
  static std::atomic<int> started{0};
  app.errors = server.folder() + "/helper-" + std::to_string(++started) + ".stderr";
  app.process = Child::spawn({helper, server.serverString()}, server.env(), "", &out, app.errors);
  if (!app.process) return app;
  // A shared_ptr with a deleter of its own calls it even for a null pointer, so the deleter has to
  // check. Closing the stream also closes the pipe's read end.
  app.output = std::shared_ptr<std::FILE>(::fdopen(out, "r"), [](std::FILE* f) {
    if (f) std::fclose(f);
  });
  if (!app.output) return app;
  // Blocks until the helper has printed its first line or closed its output, so the helper has
  // reported before the caller goes on. The line holds three fields separated by spaces.
  std::istringstream(app.nextLine()) >> app.word >> app.sink >> app.guard;
  return app;
}

// Waits for a line. An empty result stands for an empty line as well as for the end of the output,
// and a line of more than 255 bytes comes back in pieces over several calls.
std::string HelperApp::nextLine() {
  char line[256] = {};
  if (!output || !std::fgets(line, sizeof line, output.get())) return {};
  std::string text = line;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace pulsetest
