#include "Verify.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

#include "Alignment.h"

namespace headless {
namespace {

constexpr const char* kMutedStatus = "Checking Live reliability · system audio is muted";
constexpr const char* kStoppingStatus = "Restoring normal system audio";
constexpr const char* kOffStatus = "System audio is unchanged";
constexpr const char* kRouteStartStatus = "Starting the audio route";
constexpr double kSilence = 1e-6;
constexpr double kModelRate = 44100;
constexpr double kPlayerStartDelayMs = 20;  // the player starts this long after activation
constexpr double kSoundServerShiftMs = 100;  // how far a sound server's moves may shift the source

std::string format(const char* pattern, auto... values) {
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, pattern, values...);
  return buffer;
}

CheckResult fail(const char* name, std::string why) { return {name, false, std::move(why)}; }

// The cross-correlation's peak, refined by a parabola, can sit a few hundredths of a frame off
// the true delay, which alone costs a broadband signal 10 dB of residual at high frequencies.
// The residual is quadratic in the position near its minimum: two parabola steps, a tenth and
// then a fiftieth of a frame wide, find the position it is least at.
double refinedPosition(const Audio& recording, std::size_t from, std::size_t count, const SourceTrack& source,
                       double p, double gain) {
  const auto residual = [&](double q) { return compareWithSource(recording, from, count, source, q, gain).residual; };
  double centre = residual(p);
  for (const double h : {0.1, 0.02}) {
    const double lo = residual(p - h), hi = residual(p + h);
    const double curvature = lo + hi - 2 * centre;
    if (!(curvature > 0)) continue;
    const double step = std::clamp(0.5 * (lo - hi) / curvature, -1.0, 1.0) * h;
    const double moved = residual(p + step);
    if (moved < centre) {
      p += step;
      centre = moved;
    }
  }
  return p;
}

// Where things happen on the speaker recording.
struct Timeline {
  const RunHeader& header;
  double rate;

  // The speaker frame that hears what was output at host time `ns`.
  double heard(std::uint64_t ns) const {
    const double seconds = (static_cast<double>(ns) - static_cast<double>(header.sinkStartHostNs)) / 1e9;
    return seconds * rate + header.latencyFrames;
  }
  // Frames the device renders ahead of their output time: the device latency beyond 'ltnc'.
  double ahead() const { return header.bufferFrames + header.safetyFrames; }
  // How far an event may sit from where heard() places it, in frames: the measured placement
  // uncertainty of the recording (0 on the simulated server). Every window a check draws from
  // snapshot times keeps this far from the events that bound it.
  double placement() const { return header.placementUncertaintyMs * rate / 1000; }
  double ms(double frames) const { return frames * 1000 / rate; }
};

std::optional<std::size_t> findSnapshot(const RunLog& log, std::size_t from, auto predicate) {
  for (std::size_t i = from; i < log.snapshots.size(); ++i)
    if (predicate(log.snapshots[i])) return i;
  return std::nullopt;
}

std::size_t clampFrame(double f, const Audio& audio) {
  if (!(f > 0)) return 0;
  return std::min(audio.frames(), static_cast<std::size_t>(std::ceil(f)));
}

bool silentFrame(const Audio& audio, std::size_t f) {
  return std::abs(audio.samples[2 * f]) <= kSilence && std::abs(audio.samples[2 * f + 1]) <= kSilence;
}

// The first frame from `from` on that begins sustained sound: it is not silent and at least half
// of the 10 ms after it are not either (a click is not the mix beginning).
std::optional<std::size_t> sustainedSoundFrom(const Audio& speaker, std::size_t from, std::size_t to, double rate) {
  const auto loud = [&](std::size_t f) { return !silentFrame(speaker, f); };
  const auto block = static_cast<std::size_t>(rate * 0.010);
  for (std::size_t f = from; f < to; ++f) {
    if (!loud(f)) continue;
    std::size_t count = 0;
    const std::size_t end = std::min(to, f + block);
    for (std::size_t k = f; k < end; ++k) count += loud(k) ? 1 : 0;
    if (end - f == block && 2 * count >= block) return f;
  }
  return std::nullopt;
}

// Digital silence where the source has sound: a sound server that misses a cycle (a stream's
// underrun, its graph's overrun) puts zeros in its place and keeps the timing. Runs of at least
// 1 ms of digital silence in the recording's frames [from, to), which hold the source from
// position `p` on at gain `g`, where that stretch of the source would have been heard above it.
struct Dropout {
  std::size_t at = 0;
  std::size_t frames = 0;
};

std::vector<Dropout> dropoutsIn(const Audio& speaker, std::size_t from, std::size_t to, const SourceTrack& source,
                                double p, double g) {
  const auto silent = [&](std::size_t f) { return silentFrame(speaker, f); };
  const auto shortest = static_cast<std::size_t>(std::max(1.0, speaker.rate / 1000));
  std::vector<Dropout> found;
  to = std::min(to, speaker.frames());
  for (std::size_t f = from; f < to;) {
    if (!silent(f)) {
      ++f;
      continue;
    }
    std::size_t end = f;
    while (end < to && silent(end)) ++end;
    if (end - f >= shortest) {
      const auto first = static_cast<std::int64_t>(std::llround(p + static_cast<double>(f - from)));
      double peak = 0;
      for (std::int64_t i = first; i < first + static_cast<std::int64_t>(end - f); ++i)
        peak = std::max({peak, std::abs(static_cast<double>(source.at(i, 0))), std::abs(static_cast<double>(source.at(i, 1)))});
      if (g * peak > 1e-3) found.push_back({f, end - f});
    }
    f = end;
  }
  return found;
}

// ", 2 dropouts of digital silence (5.3 ms at 11.227 s, 3.4 ms at 11.402 s)", or nothing.
std::string dropoutFigures(const std::vector<Dropout>& dropouts, double rate) {
  if (dropouts.empty()) return "";
  std::string list;
  for (std::size_t k = 0; k < dropouts.size() && k < 3; ++k)
    list += format("%s%.1f ms at %.3f s", k ? ", " : "", 1000.0 * static_cast<double>(dropouts[k].frames) / rate,
                   static_cast<double>(dropouts[k].at) / rate);
  if (dropouts.size() > 3) list += ", ...";
  return format(", %zu dropout%s of digital silence (%s)", dropouts.size(), dropouts.size() == 1 ? "" : "s", list.c_str());
}

// The speaker and the source as the pipeline's band lets them through. The separation runs at
// the model's rate: at any other device rate the capture converts to it and the player back, so
// nothing above the lower of the two Nyquist frequencies comes back, and the converters shape
// what lies below it: the player's link converts with a low-quality recipe, flat only up to
// about two thirds of the lower Nyquist frequency (14.9 kHz between 44.1 and 48 kHz), rolling
// off above. Both signals go through one and the same low-pass (a rate round trip through
// kBandFraction of the lower rate: linear phase, its delay removed) that ends below that, so
// the comparison sees only the band the pipeline passes unchanged. At the model's rate nothing
// is converted and nothing is filtered.
constexpr double kBandFraction = 0.65;

struct Banded {
  Audio speaker;
  SourceTrack source;
  double cutoffHz = 0;  // where the low-pass stops; 0: not filtered
};

std::optional<Banded> throughTheModelBand(const Audio& speaker, const SourceTrack& source, std::string* error) {
  const double rate = speaker.rate;
  if (rate == kModelRate) return Banded{speaker, source, 0};
  const double via = kBandFraction * std::min(rate, kModelRate);
  const auto roundTrip = [&](const Audio& in, Audio* out) {
    Audio low;
    return resampleAudio(in, via, &low, error) && resampleAudio(low, rate, out, error);
  };
  Audio bandSpeaker;
  if (!roundTrip(speaker, &bandSpeaker)) return std::nullopt;
  bandSpeaker.samples.resize(speaker.samples.size(), 0.0f);
  // The source loops: filtered with a second of its own end before it and of its start after
  // it, so the loop point is filtered as it is played.
  const auto n = static_cast<std::int64_t>(source.length());
  const std::int64_t pad = std::min<std::int64_t>(n, static_cast<std::int64_t>(rate));
  Audio looped;
  looped.rate = rate;
  looped.samples.reserve(static_cast<std::size_t>(2 * (n + 2 * pad)));
  for (std::int64_t i = -pad; i < n + pad; ++i)
    for (int c = 0; c < 2; ++c) looped.samples.push_back(source.at(i, c));
  Audio bandLooped;
  if (!roundTrip(looped, &bandLooped)) return std::nullopt;
  bandLooped.samples.resize(looped.samples.size(), 0.0f);
  Audio bandSource;
  bandSource.rate = rate;
  bandSource.samples.assign(bandLooped.samples.begin() + 2 * pad, bandLooped.samples.begin() + 2 * (pad + n));
  return Banded{std::move(bandSpeaker), SourceTrack(std::move(bandSource)), via / 2};
}

CheckResult checkSnapshots(const RunLog& log) {
  const char* name = "snapshots";
  const auto& s = log.snapshots;
  if (s.empty()) return fail(name, "no snapshots");
  for (const auto& r : s)
    if (r.failureCode)
      return fail(name, format("failure code %s (%s) in a %s snapshot", r.failureCode->c_str(),
                               r.errorMessage.value_or("").c_str(), r.phase.c_str()));
  // Collapse repeats: the phases in order, each once per run of equal phases.
  std::vector<std::string> phases;
  for (const auto& r : s)
    if (phases.empty() || phases.back() != r.phase) phases.push_back(r.phase);
  std::string sequence;
  for (const auto& p : phases) sequence += (sequence.empty() ? "" : " ") + p;
  const auto at = [&](const std::string& p, std::size_t from) {
    return std::find(phases.begin() + static_cast<std::ptrdiff_t>(std::min(from, phases.size())), phases.end(), p) -
           phases.begin();
  };
  const auto checking = static_cast<std::size_t>(at("checking", 0));
  const auto live = static_cast<std::size_t>(at("live", 0));
  const auto stopping = static_cast<std::size_t>(at("stopping", live));
  std::string why;
  if (phases.front() != "off") why = "does not begin off";
  else if (checking >= phases.size()) why = "never checking";
  else if (live >= phases.size()) why = "never reached live";
  else if (std::none_of(phases.begin() + static_cast<std::ptrdiff_t>(checking), phases.begin() + static_cast<std::ptrdiff_t>(live),
                        [](const std::string& p) { return p == "ready" || p == "buffering"; }))
    why = "no ready or buffering before live";
  else if (std::find(phases.begin() + 1, phases.begin() + static_cast<std::ptrdiff_t>(live), "off") !=
           phases.begin() + static_cast<std::ptrdiff_t>(live))
    why = "off again before live";
  else if (stopping >= phases.size()) why = "no stopping snapshot after live";
  else if (stopping + 2 != phases.size() || phases.back() != "off") why = "does not end stopping, then off";
  if (why.empty()) {
    const bool restoring = std::any_of(s.begin(), s.end(), [](const SnapshotRecord& r) {
      return r.phase == "stopping" && r.status == kStoppingStatus;
    });
    if (!restoring) why = std::string("no stopping snapshot \"") + kStoppingStatus + "\"";
    else if (s.back().status != kOffStatus) why = "last status \"" + s.back().status + "\"";
    else if (s.back().audioDisposition != "system") why = "last disposition " + s.back().audioDisposition;
  }
  const std::string figures = format("%zu snapshots: %s; last \"%s\", disposition %s", s.size(), sequence.c_str(),
                                     s.back().status.c_str(), s.back().audioDisposition.c_str());
  return {name, why.empty(), why.empty() ? figures : why + " (" + figures + ")"};
}

}  // namespace

bool Verdict::passed() const {
  return !checks.empty() && std::all_of(checks.begin(), checks.end(), [](const CheckResult& c) { return c.passed; });
}

std::string Verdict::text() const {
  std::string out;
  for (std::size_t i = 0; i < checks.size(); ++i)
    out += format("[%zu] %s: %s %s\n", i + 1, checks[i].name.c_str(), checks[i].figures.c_str(),
                  checks[i].passed ? "PASS" : "FAIL");
  return out;
}

Verdict verifyRun(const Audio& sourceFile, const Audio& speaker, const RunLog& log) {
  Verdict v;
  const auto& h = log.header;
  const double rate = speaker.rate;
  const Timeline t{h, rate};
  const auto second = static_cast<std::size_t>(rate);
  Audio atRate;
  std::string error;
  if (speaker.rate != h.rate) error = format("the speaker runs at %.0f Hz, the header says %.0f Hz", speaker.rate, h.rate);
  else if (!resampleAudio(sourceFile, rate, &atRate, &error)) error = "the source: " + error;
  if (!error.empty()) {
    for (const char* name : {"before Live", "mute", "live", "delay", "after Live"}) v.checks.push_back(fail(name, error));
    v.checks.push_back(checkSnapshots(log));
    return v;
  }
  const SourceTrack source(std::move(atRate));
  const auto& s = log.snapshots;
  const auto firstActive = findSnapshot(log, 0, [](const SnapshotRecord& r) { return r.phase != "off"; });
  const auto muted = findSnapshot(log, 0, [](const SnapshotRecord& r) { return r.status == kMutedStatus; });
  const auto firstLive = findSnapshot(log, 0, [](const SnapshotRecord& r) { return r.phase == "live"; });
  const auto stopping =
      findSnapshot(log, firstLive.value_or(s.size()), [](const SnapshotRecord& r) { return r.phase == "stopping"; });
  const double end = static_cast<double>(speaker.frames());

  // 1. Before Live.
  std::optional<double> offset;  // speaker frame f holds source position f − offset
  {
    const char* name = "before Live";
    const std::size_t from = h.latencyFrames;
    // Up to the first active snapshot, less the device's buffer: where a recording sits in host
    // time is known to about a buffer (a sound server's monitor), exactly on the simulated server.
    const std::size_t to =
        clampFrame(firstActive ? t.heard(s[*firstActive].hostTimeNs) - t.ahead() - t.placement() : end, speaker);
    if (to < from + second / 10) {
      v.checks.push_back(fail(name, format("only %.1f ms before Live", t.ms(static_cast<double>(to) - static_cast<double>(from)))));
    } else {
      const std::size_t tail = std::min<std::size_t>(to - from, 2 * second);
      const std::size_t a = to - tail;
      const auto nominal = static_cast<std::int64_t>(a) - static_cast<std::int64_t>(h.latencyFrames);
      const double p = bestSourcePosition(monoOf(speaker, a, tail), source, nominal - 2 * static_cast<std::int64_t>(second),
                                          nominal + 2 * static_cast<std::int64_t>(second));
      offset = static_cast<double>(a) - p;
      // A source added after the speaker began recording is heard from its frame 0 on; and a
      // recording may begin with digital silence before the source is first heard (a sound
      // server's monitor can hand over zeros first): neither is compared.
      std::size_t firstSound = 0;
      while (firstSound < to && speaker.samples[2 * firstSound] == 0 && speaker.samples[2 * firstSound + 1] == 0)
        ++firstSound;
      const std::size_t heardFrom = std::max({from, firstSound, std::min(to, clampFrame(*offset, speaker))});
      const auto compared = std::min(to, heardFrom);
      if (to < compared + second / 10) {
        v.checks.push_back(fail(name, format("only %.1f ms heard before Live (digital silence until %.3f s)",
                                             t.ms(static_cast<double>(to - compared)),
                                             static_cast<double>(firstSound) / rate)));
      } else {
        const auto c = compareWithSource(speaker, heardFrom, to - heardFrom, source,
                                         static_cast<double>(heardFrom) - *offset, 1.0);
        const double residual = c.residualDb(1.0);
        const auto dropouts = dropoutsIn(speaker, heardFrom, to, source, static_cast<double>(heardFrom) - *offset, 1.0);
        v.checks.push_back(
            {name, residual <= -60,
             format("%.3f s heard from source frame %.3f on (offset %.3f frames%s), residual %.1f dB (limit -60)%s",
                    static_cast<double>(to - heardFrom) / rate, static_cast<double>(heardFrom) - *offset, *offset,
                    firstSound > from ? format(", digital silence until %.3f s", static_cast<double>(firstSound) / rate).c_str()
                                      : "",
                    residual, dropoutFigures(dropouts, rate).c_str())});
      }
    }
  }

  // 2. The mute. Whether the mix began in time needs D (check 3), so the verdict comes after it.
  std::optional<std::size_t> mixStart;
  std::optional<CheckResult> muteFailure;
  double silencePeak = 0;
  std::string silenceFigures;
  {
    const char* name = "mute";
    if (!muted || !firstLive) {
      muteFailure = fail(name, !muted ? "no muting snapshot" : "never reached live");
    } else {
      // Frames output after the muting snapshot plus the device latency and one buffer (the
      // cycle in flight when the tap muted) are silent.
      const std::size_t from =
          clampFrame(t.heard(s[*muted].hostTimeNs) + t.ahead() + h.bufferFrames + t.placement(), speaker);
      const std::size_t limit = clampFrame(stopping ? t.heard(s[*stopping].hostTimeNs) : end, speaker);
      mixStart = sustainedSoundFrom(speaker, from, limit, rate);
      const std::size_t silentTo = mixStart.value_or(limit);
      for (std::size_t i = 2 * from; i < 2 * silentTo; ++i)
        silencePeak = std::max(silencePeak, static_cast<double>(std::abs(speaker.samples[i])));
      silenceFigures = format("silent %.1f ms from %.3f s, peak %.2g (limit 1e-06); ",
                              t.ms(static_cast<double>(silentTo - std::min(from, silentTo))),
                              static_cast<double>(from) / rate, silencePeak);
    }
  }

  // 3. Live.
  std::vector<double> delays;
  std::string bandError;
  const auto band = throughTheModelBand(speaker, source, &bandError);
  {
    const char* name = "live";
    const double g = expectedMixGain(h);
    if (!offset || !mixStart || !stopping || !(g > 0)) {
      v.checks.push_back(fail(name, !offset ? "no mapping from check 1"
                                    : !mixStart ? "the mix never begins"
                                    : !stopping ? "no stopping snapshot"
                                                : "the expected gain is 0"));
    } else {
      const std::size_t from = *mixStart + static_cast<std::size_t>(rate * 0.050);
      const std::size_t to = clampFrame(t.heard(s[*stopping].hostTimeNs) - t.placement(), speaker);
      std::vector<std::pair<std::size_t, std::size_t>> windows;
      for (std::size_t a = from; a + second <= to; a += second) windows.emplace_back(a, second);
      if (windows.empty() && to >= from + second / 5) windows.emplace_back(from, to - from);
      if (windows.empty()) {
        v.checks.push_back(fail(name, format("only %.1f ms live", t.ms(static_cast<double>(to) - static_cast<double>(from)))));
      } else if (!band) {
        v.checks.push_back(fail(name, bandError));
      } else {
        const Audio& heard = band->speaker;  // the band both are compared in
        const SourceTrack& played = band->source;
        Comparison total;
        double worst = -200;
        std::vector<Dropout> dropouts;
        for (const auto& [a, count] : windows) {
          const auto nominal = static_cast<std::int64_t>(std::floor(static_cast<double>(a) - *offset));
          const double p = refinedPosition(
              heard, a, count, played,
              bestSourcePosition(monoOf(heard, a, count), played, nominal - 4 * static_cast<std::int64_t>(second),
                                 nominal + static_cast<std::int64_t>(second / 20)),
              g);
          delays.push_back(static_cast<double>(a) - *offset - p);
          const auto c = compareWithSource(heard, a, count, played, p, g);
          worst = std::max(worst, c.residualDb(g));
          for (const auto& d : dropoutsIn(speaker, a, a + count, source, p, g)) dropouts.push_back(d);
          total += c;
        }
        const auto [lo, hi] = std::minmax_element(delays.begin(), delays.end());
        const double spreadMs = t.ms(*hi - *lo);
        const double level = total.levelDb(), expected = 20 * std::log10(g);
        v.delayFrames = std::accumulate(delays.begin(), delays.end(), 0.0) / static_cast<double>(delays.size());
        const bool ok = std::abs(level - expected) <= 0.5 && worst <= -30 && spreadMs <= 2;
        v.checks.push_back({name, ok,
                            format("%zu windows over %.3f s%s: level %.2f dB (expected %.2f ± 0.5), worst residual %.1f "
                                   "dB (limit -30), D %.3f..%.3f ms, spread %.3f ms (limit 2)%s",
                                   windows.size(), static_cast<double>(to - from) / rate,
                                   band->cutoffHz > 0 ? format(" below %.0f Hz", band->cutoffHz).c_str() : "", level,
                                   expected, worst, t.ms(*lo), t.ms(*hi), spreadMs, dropoutFigures(dropouts, rate).c_str())});
      }
    }
  }

  // 2, the verdict: when the mix began.
  if (muteFailure) {
    v.checks.insert(v.checks.begin() + 1, *muteFailure);
  } else {
    // Live is published at the tick that started the player, which starts 20 ms later: its
    // first frame is heard within those 20 ms plus the device latency (latency + safety +
    // buffer, or the one the snapshot reports when larger). But the player may start on frames
    // separated from before the capture began, which hold silence: nothing of the source comes
    // out before the capture's first frame has come through the delay D. The capture starts
    // between the route's starting snapshot and the next one.
    const double reported = s[*firstLive].deviceLatencyMs.value_or(0) * rate / 1000;
    const double fromLive = t.heard(s[*firstLive].hostTimeNs) - h.latencyFrames + kPlayerStartDelayMs * rate / 1000 +
                            std::max(reported, static_cast<double>(h.latencyFrames) + t.ahead());
    const auto routeStart = findSnapshot(log, 0, [](const SnapshotRecord& r) { return r.status == kRouteStartStatus; });
    std::optional<double> fromCapture;
    if (routeStart && *routeStart + 1 < s.size() && v.delayFrames)
      fromCapture = t.heard(s[*routeStart + 1].hostTimeNs) + *v.delayFrames;
    const double expected = std::max(fromLive, fromCapture.value_or(fromLive));
    // Where the recording sits in host time, and the device cycle the player's start falls in.
    const double tolerance = t.placement() + h.bufferFrames;
    const double latest = expected + tolerance;
    const bool inTime = mixStart && static_cast<double>(*mixStart) <= latest;
    std::string figures = silenceFigures;
    figures += mixStart ? format("mix begins at %.3f s, %.1f ms before the %s (%.3f s) + %.1f ms tolerance "
                                 "(placement %.1f ms + one buffer %.1f ms)",
                                 static_cast<double>(*mixStart) / rate, t.ms(latest - static_cast<double>(*mixStart)),
                                 fromCapture && *fromCapture > fromLive ? "capture's start + D"
                                                                        : "first live snapshot + 20 ms + device latency",
                                 expected / rate, t.ms(tolerance), h.placementUncertaintyMs, t.ms(h.bufferFrames))
                        : std::string("the mix never begins");
    v.checks.insert(v.checks.begin() + 1, CheckResult{"mute", silencePeak <= kSilence && inTime, figures});
  }

  // 5. After Live, before the delay's verdict: D is measured against the mapping of check 1, and
  // a sound server that shifted the source as it moved the player to our capture sink and back
  // shifted D with the first move. A shift that delayed the source delays the mix against the
  // mapping by as much: the delay's upper bound allows that, and no more. One that moved the
  // source earlier can only have made the mix look earlier, so it widens nothing.
  std::optional<CheckResult> afterLive;
  double serverShiftFrames = 0;  // how far the server's moves delayed the source (never negative)
  {
    const char* name = "after Live";
    // The off that ends the stop (the engine's shutdown may publish another one later).
    const auto last = stopping ? findSnapshot(log, *stopping, [](const SnapshotRecord& r) { return r.phase == "off"; })
                               : std::nullopt;
    if (!offset || !last) {
      afterLive = fail(name, !offset ? "no mapping from check 1" : "no off snapshot after Live");
    } else {
      const std::size_t from =
          clampFrame(t.heard(s[*last].hostTimeNs) + t.ahead() + rate * 0.050 + t.placement(), speaker);
      const std::size_t to = speaker.frames();
      // The recording should reach the run's last snapshot (the engine's shutdown): one that
      // stops before it ended early, which says nothing of the restore.
      const double lastHeard = t.heard(s.back().hostTimeNs) - t.ahead() - t.placement();
      if (to < from + second / 10 && end < lastHeard) {
        afterLive = fail(name, format("the recording ended early: %.1f ms before the run's last snapshot, only %.1f ms "
                                      "after Live",
                                      t.ms(lastHeard - end), t.ms(static_cast<double>(to) - static_cast<double>(from))));
      } else if (to < from + second / 10) {
        afterLive = fail(name, format("only %.1f ms after Live", t.ms(static_cast<double>(to) - static_cast<double>(from))));
      } else {
        double p = static_cast<double>(from) - *offset;
        std::string shifted;
        bool shiftOk = true;
        if (h.backend != "sim") {
          // A sound server moving a stream to our capture sink and back may drop or repeat a
          // few frames of what the sinks rendered ahead: the source is found again near the
          // mapping of check 1, to the whole frame (a move shifts whole frames).
          const auto window = std::min<std::size_t>(to - from, second);
          const auto nominal = static_cast<std::int64_t>(std::llround(p));
          const auto reach = static_cast<std::int64_t>(kSoundServerShiftMs * rate / 1000);
          const double found = std::round(bestSourcePosition(monoOf(speaker, from, window), source, nominal - reach - 1,
                                                             nominal + reach + 1));
          const double shift = p - found;
          shiftOk = std::abs(shift) <= static_cast<double>(reach);
          if (shiftOk) serverShiftFrames = std::max(0.0, std::round(shift));
          shifted = format(", shifted by %.0f frames by the sound server (limit %.0f ms)", shift, kSoundServerShiftMs);
          p = found;
        }
        const auto c = compareWithSource(speaker, from, to - from, source, p, 1.0);
        const double residual = c.residualDb(1.0);
        afterLive = CheckResult{name, residual <= -60 && shiftOk,
                                format("%.3f s from %.3f s on the mapping of check 1%s, residual %.1f dB (limit -60)%s",
                                       static_cast<double>(to - from) / rate, static_cast<double>(from) / rate,
                                       shifted.c_str(), residual,
                                       dropoutFigures(dropoutsIn(speaker, from, to, source, p, 1.0), rate).c_str())};
      }
    }
  }

  // 4. The delay against its bounds.
  {
    const char* name = "delay";
    const auto withPlayout = firstLive ? findSnapshot(log, *firstLive, [](const SnapshotRecord& r) { return r.playoutBufferMs.has_value(); })
                                       : std::nullopt;
    if (!v.delayFrames || !withPlayout) {
      v.checks.push_back(fail(name, !v.delayFrames ? "no delay measured" : "no playout buffer in the live snapshots"));
    } else {
      const auto& live = s[*withPlayout];
      const double d = t.ms(*v.delayFrames);
      const double e0 = *live.playoutBufferMs + kPlayerStartDelayMs;
      const double lower = e0 - t.ms(t.ahead());
      double upper = e0 + h.captureLagMs + h.conversionLagMs + h.captureSinkCycleMs + 2 + t.ms(serverShiftFrames);
      std::string model;
      if (h.session == "core") {
        const auto alignment = findSnapshot(log, 0, [](const SnapshotRecord& r) { return r.modelAlignmentMs.has_value(); });
        const auto window = findSnapshot(log, 0, [](const SnapshotRecord& r) { return r.inferenceWindowFrames > 0; });
        const double alignmentMs = alignment ? *s[*alignment].modelAlignmentMs : 0;
        // The newest separated window at activation waited up to one hop for its input and then
        // for its inference. The hop: the reported window when there is one (the core reports it
        // only once it has separated one, so "Starting the audio route" may carry 0), else the
        // inference budget, which is the hop's duration. The inference: the longest one so far.
        const double windowMs = window ? s[*window].inferenceWindowFrames * 1000.0 / kModelRate
                                       : live.inferenceBudgetMs.value_or(0);
        const double inferenceMs = live.maximumInferenceMs.value_or(0);
        upper += alignmentMs + windowMs + inferenceMs;
        model = format(", model alignment %.1f ms, %s %.1f ms, longest inference %.1f ms", alignmentMs,
                       window ? "window" : "hop (inference budget)", windowMs, inferenceMs);
      }
      const double device = live.deviceLatencyMs.value_or(t.ms(h.latencyFrames + h.safetyFrames));
      const bool ok = d >= lower && d <= upper;
      v.checks.push_back(
          {name, ok,
           format("D %.3f ms (%.3f frames), E0 %.1f ms, bounds [%.1f, %.1f] ms (capture lag %.1f ms, conversion "
                  "lag %.1f ms%s%s%s); device latency %.1f ms (cancels), estimated total latency %s ms",
                  d, *v.delayFrames, e0, lower, upper, h.captureLagMs, h.conversionLagMs,
                  h.captureSinkCycleMs > 0 ? format(", the capture sink's cycle %.1f ms", h.captureSinkCycleMs).c_str() : "",
                  model.c_str(),
                  serverShiftFrames > 0 ? format(", the sound server's shift %.1f ms", t.ms(serverShiftFrames)).c_str() : "",
                  device,
                  live.estimatedTotalLatencyMs ? format("%.1f", *live.estimatedTotalLatencyMs).c_str() : "absent")});
    }
  }

  v.checks.push_back(*afterLive);

  v.checks.push_back(checkSnapshots(log));
  return v;
}

bool verifyFiles(const std::string& sourcePath, const std::string& speakerPath, const std::string& snapshotsPath,
                 Verdict* verdict, std::string* error) {
  Audio source, speaker;
  RunLog log;
  if (!readAudio(sourcePath, &source, error) || !readAudio(speakerPath, &speaker, error) ||
      !readRunLog(snapshotsPath, &log, error))
    return false;
  *verdict = verifyRun(source, speaker, log);
  return true;
}

}  // namespace headless
