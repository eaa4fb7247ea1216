// A launch of a single-copy application, for single_instance_test: claims the copy in the
// runtime folder given as its first argument; the arguments after it are the launch's options.
//   the running copy   prints "primary", listens, prints "listening", then "activated" at each
//                      hand-over; it runs until killed or until its stdin closes
//   a later launch     prints "handed-over delivered" or "handed-over undelivered", then ends as
//                      the application's later launch does: its report on stderr, its exit code
//   unguarded          prints "unguarded <reason>" and exits 3
#include <QCoreApplication>
#include <QSocketNotifier>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "App/Application/LiveHandOverReport.h"
#include "appkit/single_instance.h"

namespace {
void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  auto instance = appkit::SingleInstance::claim("MarloLiveMacOS", std::filesystem::path(argv[1]));
  switch (instance.role()) {
    case appkit::SingleInstance::Role::handedOver: {
      say(instance.delivered() ? "handed-over delivered" : "handed-over undelivered");
      const marlo::LiveHandOverReport report =
          marlo::makeLiveHandOverReport(instance, std::vector<std::string>(argv + 2, argv + argc));
      if (!report.message.empty()) std::fputs(report.message.c_str(), stderr);
      return report.exitCode;
    }
    case appkit::SingleInstance::Role::unguarded:
      say("unguarded " + instance.reason());
      return 3;
    case appkit::SingleInstance::Role::primary:
      break;
  }
  say("primary");
  QCoreApplication app(argc, argv);
  std::string why;
  if (!instance.listen([] { say("activated"); }, &why)) {
    say("listen failed " + why);
    return 4;
  }
  say("listening");
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, &app, [] {
    char byte;
    if (::read(STDIN_FILENO, &byte, 1) <= 0) QCoreApplication::quit();
  });
  return QCoreApplication::exec();
}
