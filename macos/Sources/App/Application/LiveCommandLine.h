// MarloLiveMacOS's command line, read before anything starts (before a running copy is asked to
// come to the front):
//
//   MarloLiveMacOS [--autostart] [--model medium|karaoke] [--diagnostics] [Qt's options]
//   MarloLiveMacOS --help | -h
//
// The application's options are taken where they are used (the store reads "--autostart" and
// "--model", the diagnostics file "--diagnostics"); here they are only checked. Qt's own options
// (-platform NAME, -style NAME, -reverse, ..., with one dash or two) are left to Qt. --help asks
// for the usage and what each option does, on standard output, exit status 0. Anything else (an
// unknown option, a model that does not exist, an option without its value, a word that is not
// an option) is a usage error: the program names it and prints the usage on standard error,
// exit status 2.
#pragma once

#include <string>
#include <variant>
#include <vector>

namespace marlo {

struct LiveCommandLineRun {};
struct LiveCommandLineHelp {};
struct LiveCommandLineError {
  std::string message;  // what was wrong, without the program's name
};
using LiveCommandLine = std::variant<LiveCommandLineRun, LiveCommandLineHelp, LiveCommandLineError>;

inline constexpr int kLiveUsageErrorExitCode = 2;

// `arguments` without the program's path.
LiveCommandLine parseLiveCommandLine(const std::vector<std::string>& arguments);

// The usage lines.
std::string liveUsageText();
// The usage and what each option does.
std::string liveHelpText();

}  // namespace marlo
