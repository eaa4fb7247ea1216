// Sound-server clients the stock tools cannot play, for the routing tests:
//
//   pulse_test_client SERVER play HZ [--dont-move] [--device=SINK] [--name=PROGRAM]
//       a sine of HZ (amplitude 0.3, float32 stereo, 48 kHz) until killed; --dont-move connects
//       with PA_STREAM_DONT_MOVE, a stream the server refuses to move; --name: the program's name.
//   pulse_test_client SERVER relay SOURCE SINK
//       one client that records SOURCE and plays it on to SINK, as an effects processor that
//       records the default sink's monitor does.
//   pulse_test_client SERVER entries
//       prints module-stream-restore's stored entries, one a line, sorted by name:
//       "<name>\tdevice=<sink or ->\tmute=<0|1>\tvolume=<each channel's volume, or ->", and exits
//       (status 1 when the server has no stream-restore).
//
// Exit status 1 when the server or a stream fails; it runs until killed otherwise (SIGTERM: it
// disconnects and exits 0).
#include <pulse/ext-stream-restore.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t kRate = 48000;

struct State {
  pa_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  std::string mode;
  double hz = 440;
  bool dontMove = false;
  std::string device;  // play: the sink (empty: the default); relay: the sink played to
  std::string source;  // relay: the source recorded
  std::string name = "pulse test client";
  pa_stream* player = nullptr;
  pa_stream* recorder = nullptr;
  std::uint64_t phase = 0;
  std::vector<std::string> entries;
};

pa_sample_spec sampleFormat() {
  pa_sample_spec s{};
  s.format = PA_SAMPLE_FLOAT32LE;
  s.rate = kRate;
  s.channels = 2;
  return s;
}

void fail(State& s, const char* what) {
  std::fprintf(stderr, "pulse_test_client: %s: %s\n", what, pa_strerror(pa_context_errno(s.context)));
  pa_mainloop_quit(s.loop, 1);
}

void onStreamState(pa_stream* stream, void* userdata) {
  auto& s = *static_cast<State*>(userdata);
  if (pa_stream_get_state(stream) == PA_STREAM_FAILED) fail(s, "a stream failed");
}

void onWritable(pa_stream* stream, std::size_t bytes, void* userdata) {
  auto& s = *static_cast<State*>(userdata);
  const std::size_t frames = bytes / (2 * sizeof(float));
  std::vector<float> data(2 * frames);
  for (std::size_t i = 0; i < frames; ++i, ++s.phase)
    data[2 * i] = data[2 * i + 1] =
        static_cast<float>(0.3 * std::sin(2 * M_PI * s.hz * static_cast<double>(s.phase % kRate) / kRate));
  pa_stream_write(stream, data.data(), frames * 2 * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
}

// Relay: whatever was recorded is played on at once.
void onReadable(pa_stream* stream, std::size_t, void* userdata) {
  auto& s = *static_cast<State*>(userdata);
  const void* data = nullptr;
  std::size_t bytes = 0;
  while (pa_stream_readable_size(stream) > 0) {
    if (pa_stream_peek(stream, &data, &bytes) < 0) return fail(s, "reading the source failed");
    if (bytes == 0) break;
    if (s.player && pa_stream_get_state(s.player) == PA_STREAM_READY) {
      if (data)
        pa_stream_write(s.player, data, bytes, nullptr, 0, PA_SEEK_RELATIVE);
      else
        pa_stream_write(s.player, std::vector<char>(bytes).data(), bytes, nullptr, 0, PA_SEEK_RELATIVE);
    }
    pa_stream_drop(stream);
  }
}

void connectStreams(State& s) {
  const pa_sample_spec ss = sampleFormat();
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  // Generous buffers: a test on a loaded machine must not hear gaps the client made itself.
  attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(200'000, &ss));
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20'000, &ss));
  s.player = pa_stream_new(s.context, s.mode == "relay" ? "relay output" : "test tone", &ss, nullptr);
  pa_stream_set_state_callback(s.player, onStreamState, &s);
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | (s.dontMove ? PA_STREAM_DONT_MOVE : 0));
  if (s.mode == "play") pa_stream_set_write_callback(s.player, onWritable, &s);
  if (pa_stream_connect_playback(s.player, s.device.empty() ? nullptr : s.device.c_str(), &attr, flags, nullptr, nullptr) < 0)
    return fail(s, "cannot play");
  if (s.mode != "relay") return;
  s.recorder = pa_stream_new(s.context, "relay input", &ss, nullptr);
  pa_stream_set_state_callback(s.recorder, onStreamState, &s);
  pa_stream_set_read_callback(s.recorder, onReadable, &s);
  if (pa_stream_connect_record(s.recorder, s.source.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0) fail(s, "cannot record");
}

void onEntry(pa_context*, const pa_ext_stream_restore_info* info, int eol, void* userdata) {
  auto& s = *static_cast<State*>(userdata);
  if (eol < 0) return fail(s, "cannot read stream-restore's entries");
  if (eol > 0) {
    std::sort(s.entries.begin(), s.entries.end());
    for (const auto& line : s.entries) std::printf("%s\n", line.c_str());
    pa_mainloop_quit(s.loop, 0);
    return;
  }
  std::string volume;
  for (unsigned c = 0; c < info->volume.channels; ++c) volume += (c ? "," : "") + std::to_string(info->volume.values[c]);
  s.entries.push_back(std::string(info->name ? info->name : "") + "\tdevice=" + (info->device && *info->device ? info->device : "-") +
                      "\tmute=" + (info->mute ? "1" : "0") + "\tvolume=" + (volume.empty() ? "-" : volume));
}

void onContextState(pa_context* context, void* userdata) {
  auto& s = *static_cast<State*>(userdata);
  switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY:
      if (s.mode != "entries") {
        connectStreams(s);
      } else if (pa_operation* op = pa_ext_stream_restore_read(context, onEntry, &s)) {
        pa_operation_unref(op);
      } else {
        fail(s, "cannot read stream-restore's entries");
      }
      break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED: fail(s, "the server connection ended"); break;
    default: break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || (argc < 4 && std::string(argv[2]) != "entries")) {
    std::fprintf(stderr, "usage: pulse_test_client SERVER play HZ [--dont-move] [--device=SINK] | relay SOURCE SINK | entries\n");
    return 2;
  }
  State s;
  s.mode = argv[2];
  if (s.mode == "play") {
    s.hz = std::atof(argv[3]);
    for (int i = 4; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "--dont-move") s.dontMove = true;
      else if (arg.rfind("--device=", 0) == 0) s.device = arg.substr(9);
      else if (arg.rfind("--name=", 0) == 0) s.name = arg.substr(7);
      else return 2;
    }
  } else if (s.mode == "entries" && argc == 3) {
  } else if (s.mode == "relay" && argc == 5) {
    s.source = argv[3];
    s.device = argv[4];
  } else {
    return 2;
  }
  s.loop = pa_mainloop_new();
  // No shared memory: PulseAudio 16 aborts now and then when a client whose shared-memory blocks
  // a sink's thread still holds disconnects, which is not what the tests are about.
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_CONTEXT_FORCE_DISABLE_SHM, "yes");
  s.context = pa_context_new_with_proplist(pa_mainloop_get_api(s.loop), s.name.c_str(), props);
  pa_proplist_free(props);
  pa_context_set_state_callback(s.context, onContextState, &s);
  if (pa_context_connect(s.context, argv[1], PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    std::fprintf(stderr, "pulse_test_client: cannot connect: %s\n", pa_strerror(pa_context_errno(s.context)));
    return 1;
  }
  // SIGTERM ends it cleanly: the server sees it disconnect rather than die.
  pa_signal_init(pa_mainloop_get_api(s.loop));
  pa_signal_new(
      SIGTERM, [](pa_mainloop_api* api, pa_signal_event*, int, void*) { api->quit(api, 0); }, nullptr);
  int status = 0;
  pa_mainloop_run(s.loop, &status);
  // Our own ending is no failure of the connection; everything is given back (the sanitizers'
  // leak check would fail the run otherwise).
  pa_context_set_state_callback(s.context, nullptr, nullptr);
  for (pa_stream* stream : {s.player, s.recorder}) {
    if (stream == nullptr) continue;
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
  }
  pa_context_disconnect(s.context);
  pa_context_unref(s.context);
  pa_signal_done();
  pa_mainloop_free(s.loop);
  return status;
}
