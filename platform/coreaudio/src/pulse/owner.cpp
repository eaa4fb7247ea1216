#include "owner.h"

#include "pipewire_targets.h"
#include "stream_restore.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <set>
#include <sstream>

namespace pulseaudio_backend::detail {

namespace {

template <class T>
std::optional<T> parseNumber(const std::string& text) {
  T value{};
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || p != end || text.empty()) return std::nullopt;
  return value;
}

std::uint32_t indexOf(const std::vector<SinkInfo>& sinks, const std::string& name) {
  for (const auto& s : sinks)
    if (s.name == name) return s.index;
  return PA_INVALID_INDEX;
}

}  // namespace

Owner currentOwner() {
  Owner o;
  o.pid = static_cast<std::int32_t>(::getpid());
  o.startTime = processStartTime(o.pid).value_or(0);
  return o;
}

std::optional<std::uint64_t> processStartTime(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  // Read with read(2), not a stream: a process that ends between the open and the read makes the
  // read fail with ESRCH, which libstdc++'s filebuf throws as an exception (it killed the guard's
  // reserve just as its owner had ended). An unreadable file is a process that runs no more.
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string stat;
  char chunk[512];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    stat.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The command name (field 2) sits in parentheses and may hold spaces and parentheses itself;
  // the fields after the last ')' start with field 3.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22; ++i) {
    if (!(rest >> field)) return std::nullopt;
    // A process that has ended but was not yet reaped (state Z, or X) runs no more.
    if (i == 3 && (field == "Z" || field == "X")) return std::nullopt;
  }
  return parseNumber<std::uint64_t>(field);
}

std::optional<Owner> sinkOwner(const SinkInfo& sink) {
  auto pid = sink.properties.find(kOwnerPidKey);
  auto start = sink.properties.find(kOwnerStartKey);
  if (pid == sink.properties.end() || start == sink.properties.end()) return std::nullopt;
  auto p = parseNumber<std::int32_t>(pid->second);
  auto s = parseNumber<std::uint64_t>(start->second);
  if (!p || !s || *p <= 0) return std::nullopt;
  return Owner{*p, *s};
}

bool isCaptureSink(const std::string& sinkName) { return sinkName.rfind(kCaptureSinkPrefix, 0) == 0; }

std::string captureSinkName(const Owner& owner, std::uint32_t serial) {
  return kCaptureSinkPrefix + std::to_string(owner.pid) + "_" + std::to_string(serial);
}

std::string captureSinkArguments(const std::string& name, std::uint32_t rate, const Owner& owner) {
  return "sink_name=" + name + " rate=" + std::to_string(rate) +
         " format=float32le channels=2 channel_map=front-left,front-right"
         // device.routes: WirePlumber keeps a stored state (volume, mute) for every sink without
         // routes, and so would keep one for each capture sink long after it is gone.
         " sink_properties='device.description=\"Marlo Live capture\" device.routes=1 " +
         kOwnerPidKey + "=" + std::to_string(owner.pid) + " " + kOwnerStartKey + "=" + std::to_string(owner.startTime) + "'";
}

bool restoreAndUnload(Client& client, const std::string& sinkName, const std::map<std::uint32_t, std::string>& origins,
                      std::vector<OwnChoice>* ownChoices) {
  // Only a listing that answers without the sink proves it gone: a query that failed (a server
  // that did not answer in time, or none at all) proves nothing.
  auto all = client.sinks();
  if (!all) return false;
  auto sink = std::find_if(all->begin(), all->end(), [&](const SinkInfo& s) { return s.name == sinkName; });
  if (sink == all->end()) return true;
  std::set<std::string> present;
  for (const auto& s : *all) present.insert(s.name);
  // Unloading with streams still on the sink would leave them wherever the server puts them.
  auto inputs = client.sinkInputs();
  if (!inputs) return false;
  for (const auto& in : *inputs) {
    if (in.sink != sink->index) continue;
    auto origin = origins.find(in.index);
    const bool known = origin != origins.end() && present.count(origin->second) && origin->second != sinkName;
    // A stream that cannot go back where it was still goes to the default sink.
    if (known && client.moveSinkInput(in.index, origin->second)) {
      if (ownChoices && in.node != PA_INVALID_INDEX && in.target == origin->second)
        ownChoices->push_back({in.node, indexOf(*all, origin->second)});
    } else {
      client.moveSinkInput(in.index, kDefaultSink);
    }
  }
  return sink->ownerModule == PA_INVALID_INDEX || client.unloadModule(sink->ownerModule);
}

bool giveBackMovedOn(Client& client, const std::map<std::uint32_t, std::string>& origins,
                     std::vector<OwnChoice>* ownChoices) {
  if (origins.empty()) return true;
  auto all = client.sinks();
  auto inputs = all ? client.sinkInputs() : std::nullopt;
  if (!inputs) return false;
  std::map<std::uint32_t, std::string> names;
  for (const auto& s : *all) names[s.index] = s.name;
  for (const auto& in : *inputs) {
    auto origin = origins.find(in.index);
    if (origin == origins.end()) continue;
    auto on = names.find(in.sink);
    if (on != names.end() && isCaptureSink(on->second)) continue;
    const bool known = !origin->second.empty() &&
                       std::any_of(names.begin(), names.end(), [&](const auto& n) { return n.second == origin->second; });
    if (known && client.moveSinkInput(in.index, origin->second)) {
      if (ownChoices && in.node != PA_INVALID_INDEX && in.target == origin->second)
        ownChoices->push_back({in.node, indexOf(*all, origin->second)});
    } else {
      client.moveSinkInput(in.index, kDefaultSink);
    }
  }
  return true;
}

bool runs(const Owner& owner) {
  const auto start = processStartTime(owner.pid);
  return start && *start == owner.startTime;
}

std::optional<Owner> otherRunningOwner(Client& client, const Owner& self) {
  auto all = client.sinks();
  if (!all) return std::nullopt;
  for (const auto& s : *all) {
    if (!isCaptureSink(s.name)) continue;
    auto owner = sinkOwner(s);
    if (owner && !(*owner == self) && runs(*owner)) return owner;
  }
  return std::nullopt;
}

int sweepLeftovers(Client& client, const Owner& self) {
  // What is stored first: routing that names a capture sink was stored after that sink was made,
  // so the listing that follows shows the sink unless it is gone.
  const auto entries = readStoredEntries(client);
  const auto pipewire = client.isPipeWire();
  const auto targets = pipewire.value_or(false) ? parseStoredTargets(readWirePlumberStreamState()) : std::vector<StoredTarget>{};
  auto all = client.sinks();
  if (!all) return 0;
  auto goneSink = [&](const std::string& name) {
    return isCaptureSink(name) && std::none_of(all->begin(), all->end(), [&](const SinkInfo& s) { return s.name == name; });
  };
  std::set<std::string> gone;
  if (entries)
    for (const auto& [key, e] : *entries)
      if (goneSink(e.device)) gone.insert(e.device);
  for (const auto& name : gone) restoreStoredEntries(client, name, {});
  // WirePlumber's: the program then follows the default, as it did with that output gone.
  std::vector<MovedProgram> following;
  for (const auto& t : targets)
    if (goneSink(t.target)) following.push_back(t.program);
  if (!following.empty()) putBackStoredTargets(client.server(), following, client.requestTimeout());
  int undone = 0;
  for (const auto& s : *all) {
    if (!isCaptureSink(s.name)) continue;
    auto owner = sinkOwner(s);
    if (!owner || *owner == self) continue;  // not one of ours to judge, or our own
    if (runs(*owner)) continue;  // its owner still runs
    if (!restoreAndUnload(client, s.name, {})) continue;
    restoreStoredEntries(client, s.name, {});
    ++undone;
  }
  return undone;
}

}  // namespace pulseaudio_backend::detail
