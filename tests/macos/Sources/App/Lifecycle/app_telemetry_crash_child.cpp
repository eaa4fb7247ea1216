// A run of the application's telemetry that crashes: the test spawns it and watches it die.
//
//   app_telemetry_crash_child <home> <cache folder> <state folder> <endpoint>
//
// It points HOME and the XDG cache and state folders at the given ones, starts
// LiveTelemetry::shared() (the process's own, as the application starts it) from a complete
// reporting configuration, prints "started", waits for one byte on stdin and then crashes with
// SIGSEGV.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "Support/LiveTelemetry.h"

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  // No core files from the crash this program makes on purpose.
  const rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  ::prctl(PR_SET_DUMPABLE, 0);
  // Before any thread starts.
  ::setenv("HOME", argv[1], 1);
  ::setenv("XDG_CACHE_HOME", argv[2], 1);
  ::setenv("XDG_STATE_HOME", argv[3], 1);

  const foundation::Dictionary info{{"CrashReportingEndpoint", argv[4]},
                                    {"CFBundleIdentifier", "com.marlo.live"},
                                    {"CFBundleShortVersionString", "1.4.0"},
                                    {"CFBundleVersion", "212"}};
  marlo::LiveTelemetry::shared().start(&info);
  if (!marlo::LiveTelemetry::shared().isStarted()) return 3;
  std::printf("started\n");
  std::fflush(stdout);
  char byte = 0;
  if (::read(STDIN_FILENO, &byte, 1) != 1) return 4;
  ::raise(SIGSEGV);
  return 5;
}
