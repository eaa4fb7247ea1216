/*
 * Checks the arguments in one pass from left to right and answers with help, an error and its
 * text, or run. The program's own options are matched first and exactly; anything else must be in
 * a table of Qt's options, so those pass and a misspelt one is refused. Values are checked or
 * skipped, not stored. The check, the error texts and the help take the model ids from the same
 * profile list, so they agree when it changes.
 */
#include "App/Application/LiveCommandLine.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "Models/LiveModelProfile.h"

namespace marlo {
namespace {

// The two flags give four forms: "-platform xcb" (value only), "-style x" or "-style=x" (both),
// "-qmljsdebugger=x" (equals only) and "-reverse" (neither).
struct QtOption {
  std::string_view name;  // without its dash
  bool takesValue;
  bool takesEqualsValue;  // also written "-name=value"
};

// The options QGuiApplication, QApplication and the X11 platform take from the command line.
constexpr std::array<QtOption, 21> kQtOptions{{
    {"platform", true, false},         {"platformpluginpath", true, false}, {"platformtheme", true, false},
    {"plugin", true, false},           {"qwindowgeometry", true, false},    {"geometry", true, false},
    {"qwindowicon", true, false},      {"icon", true, false},               {"qwindowtitle", true, false},
    {"title", true, false},            {"session", true, false},            {"display", true, false},
    {"name", true, false},             {"style", true, true},               {"stylesheet", true, true},
    {"qmljsdebugger", false, true},    {"reverse", false, false},           {"widgetcount", false, false},
    {"nograb", false, false},          {"dograb", false, false},            {"sync", false, false},
}};

// "medium or karaoke" in a sentence, "medium|karaoke" in the usage.
std::string modelIds(bool inUsage = false) {
  std::string ids;
  const auto profiles = LiveModelProfile::all();
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    // Three ids a, b and c give "a, b or c" in a sentence and "a|b|c" in the usage.
    if (i > 0) ids += inUsage ? "|" : i + 1 == profiles.size() ? " or " : ", ";
    ids += profiles[i].id;
  }
  return ids;
}

}  // namespace

// The first argument that decides ends the pass: "--help --bogus" is help, "--bogus --help" is an
// error.
LiveCommandLine parseLiveCommandLine(const std::vector<std::string>& arguments) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    const bool hasValue = i + 1 < arguments.size();
    if (a == "--help" || a == "-h") return LiveCommandLineHelp{};
    if (a == "--autostart" || a == "--diagnostics") continue;
    if (a == "--model") {
      if (!hasValue) return LiveCommandLineError{"--model needs a value (" + modelIds() + ")"};
      // Advancing `i` consumes the id, which the next turn would otherwise refuse as an unexpected
      // argument.
      const std::string& id = arguments[++i];
      const auto profiles = LiveModelProfile::all();
      if (std::none_of(profiles.begin(), profiles.end(), [&id](const LiveModelProfile& p) { return p.id == id; })) {
        return LiveCommandLineError{"--model " + id + ": expected " + modelIds()};
      }
      continue;
    }
    // The size test comes first so that a[0] is not read from an empty argument; it also refuses a
    // lone "-".
    if (a.size() < 2 || a[0] != '-') return LiveCommandLineError{"unexpected argument '" + a + "'"};
    // Qt takes its options with one dash or two.
    std::string_view name(a);
    name.remove_prefix(name.starts_with("--") ? 2 : 1);
    const std::size_t equals = name.find('=');
    // For "--style=fusion" the name is "style=fusion", `equals` is 5 and `bare` is "style".
    // Without "=", `equals` is npos and `bare` is the whole name.
    const std::string_view bare = name.substr(0, equals);
    const auto qt = std::find_if(kQtOptions.begin(), kQtOptions.end(), [bare](const QtOption& o) { return o.name == bare; });
    // Refuses a form the option does not have: "-platform=xcb", "-reverse=1", or "-qmljsdebugger"
    // with no "=".
    if (qt == kQtOptions.end() || (equals != std::string_view::npos && !qt->takesEqualsValue) ||
        (equals == std::string_view::npos && !qt->takesValue && qt->takesEqualsValue)) {
      return LiveCommandLineError{"unknown option '" + a + "'"};
    }
    // The next argument is skipped whatever it looks like, so in "-title --help" the second word
    // is the title and no help is shown.
    if (equals == std::string_view::npos && qt->takesValue) {
      if (!hasValue) return LiveCommandLineError{a + " needs a value"};
      ++i;
    }
  }
  return LiveCommandLineRun{};
}

std::string liveUsageText() {
  return "usage: MarloLiveMacOS [--autostart] [--model " + modelIds(true) +
         "] [--diagnostics] [Qt's options]\n"
         "       MarloLiveMacOS --help | -h\n";
}

// Starts with the usage text, so the synopsis is written in one place only.
std::string liveHelpText() {
  return liveUsageText() +
         "\nMarlo Live in the system tray: it captures what the computer plays, separates it into stems\n"
         "and plays them back through its own mixer. One copy runs per user: a later launch brings the\n"
         "running copy to the front (its options apply only when Marlo Live starts).\n"
         "\noptions:\n"
         "  --autostart        turn Live on once started (after setup is complete)\n"
         "  --model ID         the separation model for this run: " + modelIds() + "\n"
         "  --diagnostics      keep the engine's status in MarloLiveMacOS/status.json under\n"
         "                     $XDG_DATA_HOME (else ~/.local/share)\n"
         "  -h, --help         this text\n"
         "  Qt's options       -platform NAME, -style NAME, -reverse, ... (see the Qt documentation)\n"
         "\nexit status: 0 once Marlo Live quits, or when a running copy came to the front; 1 when a\n"
         "running copy did not answer or could not be reached; 2 a usage error.\n";
}

}  // namespace marlo
