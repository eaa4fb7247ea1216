// What a launch that found Marlo Live already running tells the person who started it, and how
// it ends. The running copy takes the hand-over ("come to the front") and nothing else: the
// options of this launch are not passed on.
//
//   the copy answered              exit 0; silent without options, otherwise one line naming the
//                                  options it did not take
//   the request waits in the copy's socket (the copy did not answer in time)
//                                  exit 1; says so, that the copy may still come to the front
//                                  once it answers, and names the options
//   the request did not reach it   exit 1; says so (with the reason), names the options
//
// Each message is one line of plain English for a terminal, ending in a newline.
#pragma once

#include <string>
#include <vector>

namespace appkit {
class SingleInstance;
}

namespace marlo {

struct LiveHandOverReport {
  int exitCode = 0;
  std::string message;  // empty: nothing to say
};

enum class LiveHandOverOutcome { answered, unanswered, undelivered };

// `options`: this launch's arguments after the program's name.
LiveHandOverReport makeLiveHandOverReport(LiveHandOverOutcome outcome, const std::vector<std::string>& options,
                                          const std::string& reason);
// For a launch whose claim handed over.
LiveHandOverReport makeLiveHandOverReport(const appkit::SingleInstance& instance,
                                          const std::vector<std::string>& options);

}  // namespace marlo
