// What Live leaves of the user's routing, on PulseAudio with the modules desktops load
// (stream-restore among them) and on PipeWire with WirePlumber: however Live ends, every stream is
// back on the output it asked for, the stored routing (stream-restore's entries, WirePlumber's
// saved state) is as it was, and the same programs started again go where they went before Live.
#include <gmock/gmock.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "coreaudio/backend.h"
#include "pulse_fixture.h"
#include "pulseaudio_backend/faults.h"

namespace pulsetest {
namespace {

using namespace ca;

constexpr const char* kCapturePrefix = "marlo_live_capture_";

enum class Ending {
  normal,
  failure,
  appKilled,
  appAndGuardKilled,
  guardKilledAlone,
  sinkUnloaded,
  serverKilledAppStays,
  serverKilledAppQuits,
};

struct Way {
  Ending ending;
  const char* name;
};

const Way kWays[] = {
    {Ending::normal, "Live turned off"},
    {Ending::failure, "the server refuses to remove the capture sink and the app quits: its guard gives the audio back"},
    {Ending::appKilled, "the app killed: its guard gives the audio back"},
    {Ending::appAndGuardKilled, "the app and its guard killed: the guard's reserve gives the audio back"},
    {Ending::guardKilledAlone,
     "the guard killed alone, Live turned off, a program saved on \"phones\" after Live, the app quits: its reserve leaves that choice"},
    {Ending::sinkUnloaded, "another client unloads the capture sink, then Live turns off"},
    {Ending::serverKilledAppStays, "the server killed and started again, then Live turns off: the app puts the routing back"},
    {Ending::serverKilledAppQuits,
     "the server killed, the app quits, the server started again: the guard puts the routing back"},
};

bool appInItsOwnProcess(Ending e) {
  return e == Ending::appKilled || e == Ending::appAndGuardKilled || e == Ending::guardKilledAlone;
}
bool serverKilled(Ending e) { return e == Ending::serverKilledAppStays || e == Ending::serverKilledAppQuits; }
// Whether the guard (or its reserve) gives the audio back, after the app's end.
bool guardGivesBack(Ending e) { return e != Ending::normal && e != Ending::sinkUnloaded && e != Ending::serverKilledAppStays; }

// A program: the output it asks for when it starts (empty: the default), whether the user moved
// it onto "other" before Live (which servers store as the program's choice), whether the user
// moves it onto "phones" during Live, whether it starts during Live; the output it plays on after
// Live, and the one it starts on again (no output asked), as with the same actions without Live.
struct Role {
  const char* name;
  const char* device;
  bool movedByUser;
  bool movedDuringLive;
  bool late;
  const char* after;
  const char* again;
};

const Role kRoles[] = {
    {"chosen", "other", false, false, false, "other", "speaker"},
    {"saved", "", true, false, false, "other", "other"},
    {"default", "", false, false, false, "speaker", "speaker"},
    {"moved", "", false, true, false, "phones", "phones"},
    {"late", "other", false, false, true, "other", "speaker"},
};
const Role& kDefaultRole = kRoles[2];
const Role& kLateRole = kRoles[4];

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// Ends the players as a user would (SIGTERM: each disconnects). PulseAudio 16 itself sometimes
// aborts when clients die in the middle of their shared-memory transfers, which is not what this
// test is about.
void endPlayers(std::map<std::string, std::unique_ptr<Child>>& players) {
  for (auto& [name, p] : players) p->signal(SIGTERM);
  for (auto& [name, p] : players) p->wait();
  players.clear();
}

class RoutingAsFound : public BothServersFixture {
 protected:
  bool desktopModules() const override { return true; }
  void SetUp() override {
    BothServersFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // What syncStored() changes (PipeWire).
    if (server_->kind() == ServerKind::pipewire) addOutput("marker");
  }

  // Another output, as a sound card is: on PipeWire a node of the daemon's own, which outlives its
  // pulse server as a card's does.
  void addOutput(const std::string& name) {
    if (server_->kind() == ServerKind::pipewire) {
      ASSERT_EQ(run({"pw-cli", "create-node", "adapter",
                     "{ factory.name=support.null-audio-sink node.name=" + name + " node.description=" + name +
                         " media.class=Audio/Sink object.linger=true audio.format=F32 audio.rate=48000 audio.channels=2"
                         " audio.position=[ FL FR ] }"},
                    server_->env(), nullptr, server_->folder() + "/server.log"),
                0);
    } else {
      ASSERT_EQ(server_->pactl({"load-module", "module-null-sink", "sink_name=" + name, "rate=48000", "format=float32le", "channels=2"}), 0);
    }
    ASSERT_TRUE(eventually([&] {
      const auto names = server_->sinkNames();
      return std::find(names.begin(), names.end(), name) != names.end();
    }));
  }

  bool markerMuted_ = false;

  std::unique_ptr<Child> player(const std::string& program, const std::string& device) {
    std::vector<std::string> argv = {SV_PULSE_TEST_CLIENT, server_->serverString(), "play", "440", "--name=" + program};
    if (!device.empty()) argv.push_back("--device=" + device);
    return Child::spawn(argv, server_->env(), "", nullptr, server_->folder() + "/client.log");
  }

  // The program each stream belongs to → the sink it plays on.
  std::map<std::string, std::string> outputs() const {
    std::map<std::string, std::string> sinkByIndex;
    std::string out;
    server_->pactl({"list", "short", "sinks"}, &out);
    for (const auto& line : lines(out)) {
      std::istringstream f(line);
      std::string index, name;
      if (f >> index >> name) sinkByIndex[index] = name;
    }
    out.clear();
    server_->pactl({"list", "sink-inputs"}, &out);
    std::map<std::string, std::string> result;
    std::string sink;
    for (const auto& line : lines(out)) {
      const auto text = line.substr(line.find_first_not_of(" \t"));
      if (text.rfind("Sink: ", 0) == 0) sink = sinkByIndex.count(text.substr(6)) ? sinkByIndex[text.substr(6)] : text.substr(6);
      if (text.rfind("application.name = \"", 0) == 0) result[text.substr(20, text.size() - 21)] = sink;
    }
    return result;
  }

  // The user's own move of the program's stream (found by its name in the long listing). A pulse
  // client that disconnects as its move is answered (pactl) sometimes loses the move on
  // PipeWire, and WirePlumber may still be linking a new stream as the move comes and link it
  // again where it was: moved until it is there.
  bool moveByUser(const std::string& program, const std::string& sink) {
    return eventually([&] {
      std::string out;
      server_->pactl({"list", "sink-inputs"}, &out);
      std::string index;
      for (const auto& line : lines(out)) {
        if (line.rfind("Sink Input #", 0) == 0) index = line.substr(12);
        if (line.find("application.name = \"" + program + "\"") != std::string::npos) break;
      }
      if (outputs()[program] == sink) return true;
      server_->pactl({"move-sink-input", index, sink});
      return false;
    }, 10s);
  }

  // The stored routing of the other programs, one line per item: stream-restore's entries
  // (PulseAudio) or WirePlumber's stored stream state (PipeWire, spaces written as "\s"). Live's
  // own streams (its capture's recording) are stored as any program's are.
  std::vector<std::string> stored() const {
    std::vector<std::string> all;
    if (server_->kind() == ServerKind::pipewire) {
      for (auto line : lines(server_->wireplumberStreamState())) {
        for (std::size_t at; (at = line.find("\\s")) != std::string::npos;) line.replace(at, 2, " ");
        if (line.front() != '[') all.push_back(line);
      }
    } else {
      std::string out;
      EXPECT_EQ(run({SV_PULSE_TEST_CLIENT, server_->serverString(), "entries"}, server_->env(), &out), 0);
      all = lines(out);
    }
    all.erase(std::remove_if(all.begin(), all.end(),
                             [](const std::string& l) {
                               return l.find("com.marlo.live") != std::string::npos || l.find("Marlo Live") != std::string::npos ||
                                      l.find("node.name:marker:") != std::string::npos;
                             }),
              all.end());
    return all;
  }

  // Once this returns, the stored routing read is what the servers hold now: WirePlumber writes its
  // state a second after the latest change, so a change of its own (the marker sink's mute) is
  // made and waited for.
  void syncStored() {
    if (server_->kind() != ServerKind::pipewire) return;
    markerMuted_ = !markerMuted_;
    ASSERT_EQ(server_->pactl({"set-sink-mute", "marker", markerMuted_ ? "1" : "0"}), 0);
    const std::string line = std::string("Audio/Sink:node.name:marker:mute=") + (markerMuted_ ? "true" : "false");
    ASSERT_TRUE(eventually([&] { return server_->wireplumberStreamState().find(line) != std::string::npos; }, 10s));
  }

  // The stored routing without the lines of these programs.
  std::vector<std::string> storedWithout(const std::vector<std::string>& programs) const {
    auto all = stored();
    all.erase(std::remove_if(all.begin(), all.end(),
                             [&](const std::string& l) {
                               return std::any_of(programs.begin(), programs.end(),
                                                  [&](const std::string& p) { return l.find(p) != std::string::npos; });
                             }),
              all.end());
    return all;
  }

  // Whether a stored line routes `program` (stream-restore: its entry names an output;
  // WirePlumber: a target), or any line names a capture sink.
  bool routes(const std::string& program) const {
    for (const auto& l : stored()) {
      if (l.find(kCapturePrefix) != std::string::npos) return true;
      if (l.find(program) == std::string::npos) continue;
      if (l.find(":target=") != std::string::npos || (l.find("\tdevice=") != std::string::npos && l.find("\tdevice=-") == std::string::npos))
        return true;
    }
    return false;
  }

  // Whether the stored routing sends `program` to `sink`.
  bool routesTo(const std::string& program, const std::string& sink) const {
    const auto all = stored();
    return std::any_of(all.begin(), all.end(), [&](const std::string& l) {
      return l.find(program) != std::string::npos &&
             (l.find(":target=" + sink) != std::string::npos || l.find("\tdevice=" + sink + "\t") != std::string::npos);
    });
  }

  // What one list of stored lines has that the other has not.
  static std::string difference(const std::vector<std::string>& before, const std::vector<std::string>& after) {
    std::string text;
    for (const auto& l : before)
      if (std::find(after.begin(), after.end(), l) == after.end()) text += "\n  only before: " + l;
    for (const auto& l : after)
      if (std::find(before.begin(), before.end(), l) == before.end()) text += "\n  only after: " + l;
    return text;
  }

  bool namesACaptureSink() const {
    const auto all = stored();
    return std::any_of(all.begin(), all.end(), [](const std::string& l) { return l.find(kCapturePrefix) != std::string::npos; });
  }

  // Waits until no guard (nor reserve) of the server runs, at most `timeout`, on a descriptor of
  // each rather than by looking again and again; whether none runs.
  bool guardsEnded(std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto pids = server_->guards();
      if (pids.empty()) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      const int fd = pidfdOpen(pids.front());
      if (fd < 0) continue;  // ended meanwhile
      pollfd ended{fd, POLLIN, 0};
      ::poll(&ended, 1, static_cast<int>(left.count()));
      ::close(fd);
    }
  }

  // The guards (and reserves) of the server still running: pid, state, parent and command line.
  std::string runningGuards() const {
    std::string text;
    for (const pid_t pid : server_->guards()) {
      std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
      const auto close = stat.rfind(')');
      std::string cmdline = readText("/proc/" + std::to_string(pid) + "/cmdline");
      std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
      text += "\n  still running: " + std::to_string(pid) + (close == std::string::npos ? "" : stat.substr(close + 1, 12)) + " " + cmdline;
    }
    return text;
  }

  // The module of a sink, from the server's list of modules (whose arguments name it).
  std::string moduleOf(const std::string& sink) const {
    std::string out;
    server_->pactl({"list", "short", "modules"}, &out);
    for (const auto& line : lines(out))
      if (line.find("sink_name=" + sink + " ") != std::string::npos) return line.substr(0, line.find_first_of(" \t"));
    return {};
  }
};

// For each way Live ends, in a round of its own: a program that asked for "other", one the user
// moved there (a stored choice), one on the default, one the user moves onto "phones" during Live
// and one that starts on "other" during Live. After Live each plays where it would have without
// Live, the stored routing is as it was but for the user's own choices, and the same programs
// started again go where they would have gone without Live.
TEST_P(RoutingAsFound, EveryStreamGoesBackToItsOutputAndTheStoredRoutingIsAsItWas) {
  addOutput("other");
  addOutput("phones");
  int round = 0;
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.name);
    // Names of their own in each round (with a space, as program names have): the servers store
    // routing per program.
    ++round;
    auto program = [&](const Role& r) { return std::string(r.name) + " player " + std::to_string(round); };
    // The user's choices: made during Live, and in one round after it; the rest is left as found.
    std::vector<std::string> choices;
    for (const Role& r : kRoles)
      if (r.movedDuringLive) choices.push_back(program(r));
    const bool choiceAfterLive = way.ending == Ending::guardKilledAlone;
    if (choiceAfterLive) choices.push_back(program(kDefaultRole));
    auto chosen = [&](const Role& r) { return r.movedDuringLive || (choiceAfterLive && &r == &kDefaultRole); };
    std::map<std::string, std::unique_ptr<Child>> players;
    for (const Role& r : kRoles)
      if (!r.late) players[program(r)] = player(program(r), r.device);
    // Each on the output it asked for before the user moves one.
    ASSERT_TRUE(eventually([&] {
      const auto now = outputs();
      return now.size() == 4 && std::all_of(std::begin(kRoles), std::end(kRoles), [&](const Role& r) {
               return r.late || (now.count(program(r)) && now.at(program(r)) == (*r.device ? r.device : "speaker"));
             });
    }, 10s)) << ::testing::PrintToString(outputs()) << "\nthe players said: " << readText(server_->folder() + "/client.log")
             << "\nthe server said: " << readText(server_->folder() + "/server.log");
    for (const Role& r : kRoles) {
      if (!r.movedByUser) continue;
      ASSERT_TRUE(moveByUser(program(r), "other")) << ::testing::PrintToString(outputs());
    }
    const std::map<std::string, std::string> expectedBefore = [&] {
      std::map<std::string, std::string> m;
      for (const Role& r : kRoles)
        if (!r.late) m[program(r)] = r.movedByUser ? "other" : *r.device ? r.device : "speaker";
      return m;
    }();
    ASSERT_TRUE(eventually([&] { return outputs() == expectedBefore; }, 10s)) << ::testing::PrintToString(outputs());
    // What the servers store of each program and of the user's own move (WirePlumber writes its
    // state a moment later).
    ASSERT_TRUE(eventually([&] {
      const auto all = stored();
      return routesTo(program(kRoles[1]), "other") && std::all_of(expectedBefore.begin(), expectedBefore.end(), [&](const auto& p) {
               return std::any_of(all.begin(), all.end(), [&](const std::string& l) { return l.find(p.first) != std::string::npos; });
             });
    }, 5s)) << ::testing::PrintToString(stored());
    const std::string late = program(kLateRole);
    std::vector<std::string> changed = choices;
    changed.push_back(late);
    syncStored();
    const auto before = storedWithout(changed);

    // Live, in this process or in the tap helper (the app that gets killed).
    HelperApp helper;
    std::shared_ptr<pulseaudio_backend::Backend> backend;
    std::unique_ptr<Capture> capture;
    std::unique_ptr<TapChain> chain;
    if (appInItsOwnProcess(way.ending)) {
      helper = startHelper(SV_PULSE_TAP_HELPER, *server_);
      ASSERT_NE(helper.process, nullptr);
      ASSERT_EQ(helper.word, "ready") << readText(helper.errors);
    } else {
      backend = connect();
      ASSERT_NE(backend, nullptr);
      capture = std::make_unique<Capture>();
      chain = std::make_unique<TapChain>();
      ASSERT_EQ(chain->build(true, captureProc, capture.get()), 0) << backend->failureCause();
    }
    // How many programs play, and how many of them on the capture sink.
    auto onCapture = [&](std::size_t playing, std::size_t captured) {
      const auto now = outputs();
      return now.size() == playing && static_cast<std::size_t>(std::count_if(now.begin(), now.end(), [](const auto& o) {
               return o.second.rfind(kCapturePrefix, 0) == 0;
             })) == captured;
    };
    ASSERT_TRUE(eventually([&] { return onCapture(4, 4); }, 10s)) << ::testing::PrintToString(outputs());
    // The user's move during Live, then the program that starts during Live: Live hears of the move
    // before it moves that program (the server tells it in that order), so once that program is on
    // the capture sink, Live (and its guard) knows of the move.
    for (const Role& r : kRoles) {
      if (!r.movedDuringLive) continue;
      ASSERT_TRUE(moveByUser(program(r), "phones")) << ::testing::PrintToString(outputs());
    }
    players[late] = player(late, kLateRole.device);
    ASSERT_TRUE(eventually([&] { return onCapture(5, 4) && outputs()[late].rfind(kCapturePrefix, 0) == 0; }, 10s))
        << ::testing::PrintToString(outputs());
    // The moves onto the capture sink are stored as the programs' choice meanwhile, and so is the
    // user's (WirePlumber: once it writes its state), so the checks below see them undone or kept.
    ASSERT_TRUE(eventually([&] {
      return namesACaptureSink() && std::all_of(std::begin(kRoles), std::end(kRoles), [&](const Role& r) {
               return !r.movedDuringLive || routesTo(program(r), "phones");
             });
    }, 5s)) << ::testing::PrintToString(stored());

    switch (way.ending) {
      case Ending::normal:
        chain.reset();
        break;
      case Ending::failure:
        // Refused as Live turns off and again as the app quits: the guard undoes it at the app's end.
        pulseaudio_backend::faults::failNextModuleUnloads(2);
        chain.reset();
        ca::installBackend(nullptr);
        backend.reset();
        backend_.reset();
        pulseaudio_backend::faults::failNextModuleUnloads(0);
        break;
      case Ending::appKilled:
      case Ending::appAndGuardKilled:
        if (way.ending == Ending::appAndGuardKilled) {
          ASSERT_TRUE(eventually([&] { return waitsOnStandardInput(helper.guard); }));
          ASSERT_EQ(::kill(helper.guard, SIGKILL), 0);
        }
        helper.process->signal(SIGKILL);
        helper.process->wait();
        break;
      case Ending::guardKilledAlone: {
        pid_t reserve = 0;
        ASSERT_TRUE(eventually([&] { return (reserve = childOf(helper.guard)) != 0; }));
        const int reserveEnd = pidfdOpen(reserve);
        ASSERT_GE(reserveEnd, 0);
        // Every line so far handed on to the reserve, then the guard killed.
        ASSERT_TRUE(eventually([&] { return waitsOnStandardInput(helper.guard); }));
        ASSERT_EQ(::kill(helper.guard, SIGKILL), 0);
        // Live off, as the app turns it off; then the user's own choice, stored.
        helper.process->signal(SIGUSR1);
        ASSERT_EQ(helper.nextLine(), "off") << readText(helper.errors);
        ASSERT_TRUE(moveByUser(program(kDefaultRole), "phones")) << ::testing::PrintToString(outputs());
        ASSERT_TRUE(eventually([&] { return routesTo(program(kDefaultRole), "phones"); }, 5s)) << ::testing::PrintToString(stored());
        // The app quits; its reserve acts and ends.
        helper.process->signal(SIGTERM);
        EXPECT_EQ(helper.process->wait(), 0) << readText(helper.errors);
        pollfd end{reserveEnd, POLLIN, 0};
        EXPECT_EQ(::poll(&end, 1, 20000), 1) << readText(helper.errors);
        ::close(reserveEnd);
        break;
      }
      case Ending::sinkUnloaded: {
        const std::string module = moduleOf(backend->captureSinkName(chain->tap));
        ASSERT_FALSE(module.empty());
        ASSERT_EQ(server_->pactl({"unload-module", module}), 0);
        ASSERT_TRUE(eventually([&] { return moduleOf(backend->captureSinkName(chain->tap)).empty(); }));
        chain.reset();
        break;
      }
      case Ending::serverKilledAppStays:
      case Ending::serverKilledAppQuits: {
        server_->stop();
        ASSERT_TRUE(eventually([&] { return !backend->connected(); }));
        if (way.ending == Ending::serverKilledAppQuits) {
          // Live off and the app gone while no server runs: its guard waits for one.
          chain.reset();
          ca::installBackend(nullptr);
          backend.reset();
          backend_.reset();
        }
        std::string error;
        ASSERT_TRUE(server_->restart(&error)) << error;
        // A sound card's outputs come back with the server (on PipeWire they never left).
        if (server_->kind() == ServerKind::pulseaudio) {
          addOutput("other");
          addOutput("phones");
        }
        chain.reset();
        break;
      }
    }
    std::map<std::string, std::string> expectedAfter, expectedAgain;
    for (const Role& r : kRoles) {
      expectedAfter[program(r)] = chosen(r) ? "phones" : r.after;
      expectedAgain[program(r)] = chosen(r) ? "phones" : r.again;
    }
    // The players went with a killed server.
    if (serverKilled(way.ending)) expectedAfter.clear();
    // What the guard gives back is all given back once it (and its reserve) ended. That is waited
    // for without asking the server meanwhile: a pulse server slowed by load refuses connections
    // once its queue of them is full, the guard's too, which then tries again a second later. The
    // bound is the guard's own: a wait of it that libpulse never ends is ended by its watchdog
    // (libpulse's 30 s and 5 s more), then its reserve's may take as long.
    if (guardGivesBack(way.ending)) {
      EXPECT_TRUE(guardsEnded(90s)) << runningGuards() << "\n" << readText(helper.errors);
    }
    const std::string errors = appInItsOwnProcess(way.ending) ? readText(helper.errors) : "";
    EXPECT_TRUE(eventually([&] { return outputs() == expectedAfter; }, 10s)) << ::testing::PrintToString(outputs()) << "\n" << errors;
    // As found, but for the user's choices.
    auto storedAsFound = [&] {
      return storedWithout(changed) == before && !routes(late) &&
             std::all_of(choices.begin(), choices.end(), [&](const std::string& p) { return routesTo(p, "phones"); });
    };
    EXPECT_TRUE(eventually(storedAsFound, 15s)) << difference(before, storedWithout(changed)) << "\n" << errors;
    syncStored();
    EXPECT_TRUE(storedAsFound()) << difference(before, storedWithout(changed)) << "\n" << errors;
    ca::installBackend(nullptr);
    backend.reset();
    backend_.reset();
    // Whatever the guards still do is done before the programs start again.
    EXPECT_TRUE(guardsEnded(20s)) << runningGuards() << "\n" << readText(helper.errors);

    // The same programs again, none asking for an output: where they went before Live.
    endPlayers(players);
    ASSERT_TRUE(eventually([&] { return outputs().empty(); }, 10s));
    for (const Role& r : kRoles) players[program(r)] = player(program(r), "");
    EXPECT_TRUE(eventually([&] { return outputs() == expectedAgain; }, 10s)) << ::testing::PrintToString(outputs());
    endPlayers(players);
    ASSERT_TRUE(eventually([&] { return outputs().empty(); }, 10s));
  }
}

// Live's app, its guard and the guard's reserve killed, and the sound server too: nobody is left
// to put back what Live's moves stored, which names a capture sink that no longer exists. The next
// start of Live's backend sweeps it away (the program then follows the default, as it did).
TEST_P(RoutingAsFound, ALaterStartSweepsStoredRoutingThatNamesACaptureSinkNoLongerThere) {
  const std::string program = "swept player";
  std::map<std::string, std::unique_ptr<Child>> players;
  players[program] = player(program, "");
  ASSERT_TRUE(eventually([&] { return outputs()[program] == "speaker"; }, 10s)) << ::testing::PrintToString(outputs());
  HelperApp helper = startHelper(SV_PULSE_TAP_HELPER, *server_);
  ASSERT_NE(helper.process, nullptr);
  ASSERT_EQ(helper.word, "ready") << readText(helper.errors);
  ASSERT_TRUE(eventually([&] { return outputs()[program] == helper.sink; }, 10s)) << ::testing::PrintToString(outputs());
  ASSERT_TRUE(eventually([&] { return routesTo(program, helper.sink); }, 5s)) << ::testing::PrintToString(stored());
  pid_t reserve = 0;
  ASSERT_TRUE(eventually([&] { return (reserve = childOf(helper.guard)) != 0; }));
  ASSERT_EQ(::kill(reserve, SIGKILL), 0);
  ASSERT_EQ(::kill(helper.guard, SIGKILL), 0);
  helper.process->signal(SIGKILL);
  helper.process->wait();
  server_->stop();
  endPlayers(players);  // gone with the server
  std::string error;
  ASSERT_TRUE(server_->restart(&error)) << error;
  syncStored();
  ASSERT_TRUE(routesTo(program, helper.sink)) << ::testing::PrintToString(stored());

  ASSERT_NE(connect(), nullptr);
  EXPECT_TRUE(eventually([&] { return !namesACaptureSink(); }, 10s)) << ::testing::PrintToString(stored());
  syncStored();
  EXPECT_FALSE(namesACaptureSink()) << ::testing::PrintToString(stored());
  players[program] = player(program, "");
  EXPECT_TRUE(eventually([&] { return outputs()[program] == "speaker"; }, 10s)) << ::testing::PrintToString(outputs());
  endPlayers(players);
}

INSTANTIATE_TEST_SUITE_P(Servers, RoutingAsFound, ::testing::Values(ServerKind::pulseaudio, ServerKind::pipewire),
                         serverKindParamName);

}  // namespace
}  // namespace pulsetest
