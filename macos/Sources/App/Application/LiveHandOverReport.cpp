/*
 * Turns the result of handing a launch over to a running copy into an exit code and a message. One
 * overload reads the instance's state, picks one of three outcomes and passes it on with the
 * instance's reason; the other words the message. Nothing is printed here.
 */
#include "App/Application/LiveHandOverReport.h"

#include <chrono>
#include <string>

#include "appkit/single_instance.h"

namespace marlo {
namespace {

// The options as typed, an empty one or one with spaces quoted.
std::string handOverOptionList(const std::vector<std::string>& options) {
  // An empty option still adds a pair of quotes, so the list stays empty only when there are no
  // options. For example, --model, a b and an empty option give --model "a b" "".
  std::string list;
  for (const std::string& option : options) {
    if (!list.empty()) list += ' ';
    const bool quote = option.empty() || option.find_first_of(" \t") != std::string::npos;
    list += quote ? "\"" + option + "\"" : option;
  }
  return list;
}

}  // namespace

LiveHandOverReport makeLiveHandOverReport(LiveHandOverOutcome outcome, const std::vector<std::string>& options,
                                          const std::string& reason) {
  const std::string list = handOverOptionList(options);
  // Starts with a space because it is appended to a finished sentence.
  const std::string notTaken =
      list.empty() ? std::string()
                   : " The running copy does not take this launch's options (" + list +
                         "): they apply only when Marlo Live starts, so quit it first to start with them.";
  const auto waitMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(appkit::SingleInstance::kHandOverWait).count();
  // Integer division cuts to tenths without rounding: 2590 ms would give 2, then 590 / 100 = 5, so
  // "2.5 s".
  const std::string waited = std::to_string(waitMs / 1000) + "." + std::to_string(waitMs % 1000 / 100) + " s";
  switch (outcome) {
    case LiveHandOverOutcome::answered:
      if (list.empty()) return {0, {}};
      return {0, "Marlo Live is already running and has come to the front." + notTaken + "\n"};
    case LiveHandOverOutcome::unanswered:
      return {1, "Marlo Live is already running but did not answer within " + waited +
                     "; it comes to the front once it does." + notTaken +
                     " If it does not, end it and start Marlo Live again.\n"};
    // Leaves the switch for the return below it, the only message that uses the reason.
    case LiveHandOverOutcome::undelivered:
      break;
  }
  return {1, "Marlo Live is already running but could not be reached (" + (reason.empty() ? "no answer" : reason) +
                 "): nothing was opened." + notTaken + " End the running copy, then start Marlo Live again.\n"};
}

LiveHandOverReport makeLiveHandOverReport(const appkit::SingleInstance& instance,
                                          const std::vector<std::string>& options) {
  // The answer is tested first, so delivery matters only when none came.
  const LiveHandOverOutcome outcome = instance.answered()    ? LiveHandOverOutcome::answered
                                      : instance.delivered() ? LiveHandOverOutcome::unanswered
                                                             : LiveHandOverOutcome::undelivered;
  return makeLiveHandOverReport(outcome, options, instance.reason());
}

}  // namespace marlo
