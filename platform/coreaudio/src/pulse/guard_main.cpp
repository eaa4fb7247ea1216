// marlo-pulse-guard: undoes the capture sinks of an app that ended without releasing them.
// Usage: marlo-pulse-guard <server> (empty: libpulse's own lookup), its standard input being the
// app's end of the link; the lines it reads are described in guard_link.h.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "client.h"
#include "owner.h"

using namespace pulseaudio_backend::detail;

int main(int argc, char** argv) {
  // The app's terminal may send these to everyone in its session; the guard waits for EOF.
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  const std::string server = argc > 1 ? argv[1] : "";

  // Pending capture sinks: name → (stream → the sink it came from).
  std::map<std::string, std::map<std::uint32_t, std::string>> pending;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string verb, sink;
    if (!(in >> verb >> sink) || !isCaptureSink(sink)) continue;
    if (verb == "sink") {
      pending[sink];
    } else if (verb == "done") {
      pending.erase(sink);
    } else if (verb == "move" || verb == "back") {
      std::uint32_t input = 0;
      if (!(in >> input)) continue;
      auto it = pending.find(sink);
      if (it == pending.end()) continue;
      std::string from;
      if (verb == "move" && (in >> from) && from != "-")
        it->second[input] = from;
      else
        it->second.erase(input);
    }
  }
  if (pending.empty()) return 0;

  std::string error;
  auto client = Client::connect(server, "Marlo Live guard", &error);
  if (!client) {
    std::fprintf(stderr, "marlo-pulse-guard: %s\n", error.c_str());
    return 1;
  }
  int failed = 0;
  {
    Locked lock(*client);
    for (const auto& [sink, origins] : pending)
      if (!restoreAndUnload(*client, sink, origins)) ++failed;
  }
  if (failed) std::fprintf(stderr, "marlo-pulse-guard: %d capture sink(s) could not be removed\n", failed);
  return failed ? 1 : 0;
}
