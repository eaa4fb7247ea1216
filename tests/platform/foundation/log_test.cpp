// Log message formatting (privacy, typed arguments) and where entries go.
#include <gtest/gtest.h>

#include "foundation/log.h"

using foundation::formatLogMessage;

// Checks the formatter by its returned text and the Logger by the entries that reach a sink. A
// format string and its typed arguments become one finished message, with private values already
// replaced, before a sink records it. The Logger test covers both routes to a sink: one handed to
// the constructor, and the process-wide one that serves loggers built without their own.
TEST(LogFormat, RendersTypedArgumentsWithUnifiedLogPrivacy) {
  struct Case {
    const char* name;
    // Filled while the table is built, so every format call has run before the first comparison.
    std::string got;
    std::string expected;
  };
  // The expected texts fix the fallback rules: a specifier without an argument, an unknown
  // conversion or an unfinished tag stays in the output as written. The 64-bit case uses the
  // largest unsigned value, which would print as -1 if it passed through a signed type.
  const Case cases[] = {
      {"operational line",
       formatLogMessage("operation=watch-route state=stalled modelID=%{public}s deviceID=%u renderStalled=true",
                        {std::string("medium"), 73u}),
       "operation=watch-route state=stalled modelID=medium deviceID=73 renderStalled=true"},
      {"private and unmarked strings are redacted",
       formatLogMessage("operation=%{public}s error_message=%{private}s detail=%s", {"open-url", "secret path", "dyn"}),
       "operation=open-url error_message=<private> detail=<private>"},
      {"numbers are public unless marked private", formatLogMessage("n=%ld p=%{private}d", {42L, 7}), "n=42 p=<private>"},
      {"precision and width", formatLogMessage("ms=%.2f w=%5d", {3.14159, 42}), "ms=3.14 w=   42"},
      {"64-bit unsigned", formatLogMessage("frames=%llu", {18446744073709551615ull}), "frames=18446744073709551615"},
      {"mismatched specifier prints the argument as it is", formatLogMessage("a=%d b=%{public}s c=%u", {2.5, 3, -1}),
       "a=2.5 b=3 c=-1"},
      {"bool as number and as text", formatLogMessage("%d %{public}@", {true, false}), "1 false"},
      {"percent and missing argument", formatLogMessage("100%% done %d %{public}s", {1}), "100% done 1 %{public}s"},
      {"unknown conversion kept", formatLogMessage("%q %n %{public}s", {"x"}), "%q %n x"},
      {"absurd width kept literally", formatLogMessage("%99999d", {1}), "%99999d"},
      {"trailing percent", formatLogMessage("50%", {}), "50%"},
      {"unclosed privacy tag", formatLogMessage("a %{public", {"x"}), "a %{public"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;
}

TEST(Logger, SendsEntriesWithSubsystemCategoryAndLevel) {
  auto sink = std::make_shared<foundation::RecordingLogSink>();
  const foundation::Logger engine(foundation::kSubsystem, "engine", sink);
  engine.info("operation=output-underrun state=restarting modelID=%{public}s recoveriesInWindow=%ld", {"karaoke", 2L});
  engine.error("operation=start-or-run state=%{public}s message=%{public}s", {"checking", "boom"});

  const auto entries = sink->entries();
  // Stops the test here if an entry is missing, since the lines below index both.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].subsystem, "com.marlo.live");
  EXPECT_EQ(entries[0].category, "engine");
  EXPECT_EQ(entries[0].level, foundation::LogLevel::info);
  EXPECT_EQ(entries[0].message, "operation=output-underrun state=restarting modelID=karaoke recoveriesInWindow=2");
  EXPECT_EQ(entries[1].level, foundation::LogLevel::error);

  // A logger without its own sink follows the process sink of the moment.
  auto processSink = std::make_shared<foundation::RecordingLogSink>();
  // Returns the sink that was installed before, which must be put back so that later tests do not
  // log into this one.
  auto previous = foundation::setProcessLogSink(processSink);
  // This logger is created after the swap and names no sink, so its entry can reach processSink
  // through the process-wide setting alone.
  foundation::Logger("com.marlo.live", "capture").error("operation=capture-worker state=failed reason=%{public}s", {"x"});
  foundation::setProcessLogSink(previous);
  EXPECT_EQ(processSink->messages(), std::vector<std::string>{"operation=capture-worker state=failed reason=x"});
}
