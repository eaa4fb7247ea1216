// A small program the crash tests start with posix_spawn: it starts the real reporter (crash
// handler on) under the XDG folders and HOME it was given, then ends the way its argument says.
//
//   crash_helper <mode>
//     segv        raise(SIGSEGV)
//     null-write  a write through a null pointer
//     abort       abort()
//     throw       an uncaught std::runtime_error whose text holds a path under $HOME
//     sigterm     raise(SIGTERM)
//     exit        returns from main normally
//     chained     installs its own SIGSEGV handler before the reporter starts, then
//                 raise(SIGSEGV); that handler writes $HOME/chained-handler-ran and re-raises
//     wait        prints "ready" and waits until stdin closes (or a kill)
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "crashreporter/reporter.h"

namespace {

char gChainedFile[4096];

void earlierHandler(int sig) {
  const int fd = ::open(gChainedFile, O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    (void)!::write(fd, "ran\n", 4);
    ::close(fd);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string mode = argv[1];
  // No core files from the crashes this program makes on purpose.
  const rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  ::prctl(PR_SET_DUMPABLE, 0);

  const char* home = std::getenv("HOME");
  if (home == nullptr) return 3;
  if (mode == "chained") {
    std::snprintf(gChainedFile, sizeof gChainedFile, "%s/chained-handler-ran", home);
    ::signal(SIGSEGV, &earlierHandler);
  }

  crashreporter::Options options;
  options.endpoint = "https://127.0.0.1:9/crash-helper";
  options.releaseName = "com.marlo.live.helper@1.0+" + mode;
  options.distribution = mode;
  options.environment = "crash-test";
  crashreporter::Reporter::shared().start(options);

  if (mode == "segv" || mode == "chained") ::raise(SIGSEGV);
  if (mode == "null-write") {
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
  }
  if (mode == "abort") std::abort();
  if (mode == "throw") throw std::runtime_error(std::string("cannot open ") + home + "/models/x.crypt");
  if (mode == "sigterm") ::raise(SIGTERM);
  if (mode == "wait") {
    std::printf("ready\n");
    std::fflush(stdout);
    char c;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
  }
  return mode == "exit" || mode == "wait" ? 0 : 4;
}
