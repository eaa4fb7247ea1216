// marlo-live-verify: checks a headless run.
//
//   marlo-live-verify --source FILE --speaker FILE --snapshots FILE
//   marlo-live-verify --help | -h
//
// Prints one line per check with its figures and PASS or FAIL. Exit status: 0 when every check
// passes (and for --help), 1 when one fails, 2 for a usage error or a file that cannot be read.
#include <cstdio>
#include <string>

#include "Verify.h"

namespace {

constexpr const char* kUsage = "usage: marlo-live-verify --source FILE --speaker FILE --snapshots FILE\n";

}  // namespace

int main(int argc, char** argv) {
  std::string source, speaker, snapshots;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::printf("%s\nChecks a headless run: the source it played, what the speaker heard and the snapshots.\n"
                  "One line per check with its figures and PASS or FAIL, then the verdict.\n"
                  "Exit status: 0 every check passed, 1 one failed, 2 a usage error or an unreadable file.\n",
                  kUsage);
      return 0;
    }
    std::string* target = a == "--source" ? &source : a == "--speaker" ? &speaker : a == "--snapshots" ? &snapshots : nullptr;
    if (!target || i + 1 >= argc) {
      std::fprintf(stderr, "marlo-live-verify: %s '%s'\n", target ? "missing value after" : "unknown option", a.c_str());
      target = nullptr;
    }
    if (!target) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    *target = argv[++i];
  }
  if (source.empty() || speaker.empty() || snapshots.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  headless::Verdict verdict;
  std::string error;
  if (!headless::verifyFiles(source, speaker, snapshots, &verdict, &error)) {
    std::fprintf(stderr, "marlo-live-verify: %s\n", error.c_str());
    return 2;
  }
  std::fputs(verdict.text().c_str(), stdout);
  std::printf("%s\n", verdict.passed() ? "verdict: PASS" : "verdict: FAIL");
  return verdict.passed() ? 0 : 1;
}
