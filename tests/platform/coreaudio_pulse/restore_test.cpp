// What Live leaves of the user's routing, on PulseAudio with the modules desktops load
// (stream-restore among them) and on PipeWire with WirePlumber: however Live ends, every stream is
// back on the output it asked for, the stored routing (stream-restore's entries, WirePlumber's
// saved state) is as it was, and the same programs started again go where they went before Live.
#include <gmock/gmock.h>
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

enum class Ending { normal, failure, appKilled, appAndGuardKilled };

struct Way {
  Ending ending;
  const char* name;
};

const Way kWays[] = {
    {Ending::normal, "Live turned off"},
    {Ending::failure, "the server refuses to remove the capture sink and the app quits: its guard gives the audio back"},
    {Ending::appKilled, "the app killed: its guard gives the audio back"},
    {Ending::appAndGuardKilled, "the app and its guard killed: the guard's reserve gives the audio back"},
};

// A program: the output it asks for when it starts (empty: the default), whether the user moved
// it onto "other" before Live (which servers store as the program's choice), whether it starts
// during Live; the output it plays on after Live, and the one it starts on again (no output asked).
struct Role {
  const char* name;
  const char* device;
  bool movedByUser;
  bool late;
  const char* after;
  const char* again;
};

const Role kRoles[] = {
    {"chosen", "other", false, false, "other", "speaker"},
    {"saved", "", true, false, "other", "other"},
    {"default", "", false, false, "speaker", "speaker"},
    {"late", "other", false, true, "other", "speaker"},
};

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
                             [](const std::string& l) { return l.find("com.marlo.live") != std::string::npos || l.find("Marlo Live") != std::string::npos; }),
              all.end());
    return all;
  }

  // The stored routing without the lines of `program`.
  std::vector<std::string> storedWithout(const std::string& program) const {
    auto all = stored();
    all.erase(std::remove_if(all.begin(), all.end(), [&](const std::string& l) { return l.find(program) != std::string::npos; }),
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

  bool namesACaptureSink() const {
    const auto all = stored();
    return std::any_of(all.begin(), all.end(), [](const std::string& l) { return l.find(kCapturePrefix) != std::string::npos; });
  }
};

// For each way Live ends, in a round of its own: a program that asked for "other", one the user
// moved there (a stored choice), one on the default and one that starts on "other" during Live.
TEST_P(RoutingAsFound, EveryStreamGoesBackToItsOutputAndTheStoredRoutingIsAsItWas) {
  ASSERT_EQ(server_->pactl({"load-module", "module-null-sink", "sink_name=other", "rate=48000", "format=float32le", "channels=2"}), 0);
  ASSERT_TRUE(eventually([&] { return server_->sinkNames().size() >= 2; }));
  int round = 0;
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.name);
    // Names of their own in each round (with a space, as program names have): the servers store
    // routing per program.
    ++round;
    auto program = [&](const Role& r) { return std::string(r.name) + " player " + std::to_string(round); };
    std::map<std::string, std::unique_ptr<Child>> players;
    for (const Role& r : kRoles)
      if (!r.late) players[program(r)] = player(program(r), r.device);
    // Each on the output it asked for before the user moves one.
    ASSERT_TRUE(eventually([&] {
      const auto now = outputs();
      return now.size() == 3 && std::all_of(std::begin(kRoles), std::end(kRoles), [&](const Role& r) {
               return r.late || (now.count(program(r)) && now.at(program(r)) == (*r.device ? r.device : "speaker"));
             });
    }, 10s)) << ::testing::PrintToString(outputs()) << "\nthe players said: " << readText(server_->folder() + "/client.log")
             << "\nthe server said: " << readText(server_->folder() + "/server.log");
    // The user's own move: found by its program's name in the long listing. (WirePlumber may
    // still be linking the stream as the move comes and link it again where it was: moved until
    // it stays.)
    for (const Role& r : kRoles) {
      if (!r.movedByUser) continue;
      ASSERT_TRUE(eventually([&] {
        std::string out;
        server_->pactl({"list", "sink-inputs"}, &out);
        std::string index;
        for (const auto& line : lines(out)) {
          if (line.rfind("Sink Input #", 0) == 0) index = line.substr(12);
          if (line.find("application.name = \"" + program(r) + "\"") != std::string::npos) break;
        }
        if (outputs()[program(r)] == "other") return true;
        server_->pactl({"move-sink-input", index, "other"});
        return false;
      }, 10s));
    }
    const std::map<std::string, std::string> expectedBefore = [&] {
      std::map<std::string, std::string> m;
      for (const Role& r : kRoles)
        if (!r.late) m[program(r)] = r.after;
      return m;
    }();
    ASSERT_TRUE(eventually([&] { return outputs() == expectedBefore; }, 10s)) << ::testing::PrintToString(outputs());
    // What the servers store of each program and of the user's own move (WirePlumber writes its
    // state a moment later).
    ASSERT_TRUE(eventually([&] {
      const auto all = stored();
      return routes(program(kRoles[1])) && std::all_of(expectedBefore.begin(), expectedBefore.end(), [&](const auto& p) {
               return std::any_of(all.begin(), all.end(), [&](const std::string& l) { return l.find(p.first) != std::string::npos; });
             });
    }, 5s)) << ::testing::PrintToString(stored());
    const std::string late = program(kRoles[3]);
    const auto before = storedWithout(late);

    // Live, in this process or in the tap helper (the app that gets killed).
    HelperApp helper;
    std::shared_ptr<pulseaudio_backend::Backend> backend;
    std::unique_ptr<Capture> capture;
    std::unique_ptr<TapChain> chain;
    const bool killed = way.ending == Ending::appKilled || way.ending == Ending::appAndGuardKilled;
    if (killed) {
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
    players[late] = player(late, kRoles[3].device);
    auto onCapture = [&] {
      const auto now = outputs();
      return now.size() == 4 &&
             std::all_of(now.begin(), now.end(), [](const auto& o) { return o.second.rfind(kCapturePrefix, 0) == 0; });
    };
    ASSERT_TRUE(eventually(onCapture, 10s)) << ::testing::PrintToString(outputs());
    // The moves onto the capture sink are stored as the programs' choice meanwhile (WirePlumber:
    // once it writes its state), so the checks below see them undone.
    ASSERT_TRUE(eventually([&] { return namesACaptureSink(); }, 5s)) << ::testing::PrintToString(stored());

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
    }
    std::map<std::string, std::string> expectedAfter;
    for (const Role& r : kRoles) expectedAfter[program(r)] = r.after;
    EXPECT_TRUE(eventually([&] { return outputs() == expectedAfter; }, 10s))
        << ::testing::PrintToString(outputs()) << "\n" << (killed ? readText(helper.errors) : "");
    EXPECT_TRUE(eventually([&] { return storedWithout(late) == before && !routes(late); }, 5s))
        << "before Live:\n" << ::testing::PrintToString(before) << "\nafter:\n" << ::testing::PrintToString(stored());
    ca::installBackend(nullptr);
    backend.reset();
    backend_.reset();

    // The same programs again, none asking for an output: where they went before Live.
    endPlayers(players);
    ASSERT_TRUE(eventually([&] { return outputs().empty(); }, 10s));
    std::map<std::string, std::string> expectedAgain;
    for (const Role& r : kRoles) {
      players[program(r)] = player(program(r), "");
      expectedAgain[program(r)] = r.again;
    }
    EXPECT_TRUE(eventually([&] { return outputs() == expectedAgain; }, 10s)) << ::testing::PrintToString(outputs());
    endPlayers(players);
    ASSERT_TRUE(eventually([&] { return outputs().empty(); }, 10s));
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, RoutingAsFound, ::testing::Values(ServerKind::pulseaudio, ServerKind::pipewire),
                         serverKindParamName);

}  // namespace
}  // namespace pulsetest
