/*
 * Runs a single audio procedure against a PulseAudio server over a connection opened just for that
 * stream. Starting connects the stream and blocks until the server accepts or refuses it; from
 * then on the library's read and write callbacks pull captured fragments or fill playback
 * requests, calling the procedure with timestamps built from a running frame count and the
 * stream's latency. The procedure may stop the stream from inside its own call, so the callback
 * paths count their depth, recheck the stream pointer after each call, and leave the final
 * unreference to the outermost one.
 */
#include "io_stream.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "client.h"
#include "dispatch/clock.h"
#include "pulseaudio_backend/backend.h"

namespace pulseaudio_backend::detail {

using namespace ca;

// Many library errors fold into a few statuses, so the result can't be mapped back to the original
// error. Any code not listed becomes the unspecified error, never success.
OSStatus statusForPulseError(int error) {
  switch (error) {
    case PA_OK: return kAudioHardwareNoError;
    case PA_ERR_ACCESS:
    case PA_ERR_AUTHKEY:
    case PA_ERR_NOTSUPPORTED:
      return kAudioDevicePermissionsError;
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_CONNECTIONTERMINATED:
    case PA_ERR_KILLED:
    case PA_ERR_BADSTATE:
    case PA_ERR_INVALIDSERVER:
      return kAudioHardwareNotRunningError;
    case PA_ERR_NOENTITY: return kAudioHardwareBadDeviceError;
    default: return kAudioHardwareUnspecifiedError;
  }
}

// With a cycle equal to the period both arms give the same number. With a period of 480 and a
// cycle of 1024 the second arm is larger by 1024 - 480 = 544 frames, so it wins.
std::uint32_t playbackTargetFrames(std::uint32_t periodFrames, std::uint32_t cycleFrames) {
  return std::max(kPlaybackPeriods * periodFrames, cycleFrames + (kPlaybackPeriods - 1) * periodFrames);
}

IoStream::IoStream(Setup setup) : setup_(std::move(setup)) {
  setup_.channels = std::max<std::uint32_t>(setup_.channels, 1);
  setup_.periodFrames = std::clamp<std::uint32_t>(setup_.periodFrames, 1, kMaxIOFrames);
  // The period has to be clamped first: it is the lower bound here, and std::clamp needs a lower
  // bound no greater than the upper one.
  setup_.cycleFrames = std::clamp<std::uint32_t>(setup_.cycleFrames, setup_.periodFrames, kMaxIOFrames);
  // Sized for the largest piece readAvailable() passes on, so one buffer of zeros can stand in for
  // a hole of any length, piece by piece.
  buffer_.assign(static_cast<std::size_t>(kMaxIOFrames) * setup_.channels, 0.0f);
}

IoStream::~IoStream() { stop(); }

OSStatus IoStream::start(Client& client) {
  if (stream_) return kAudioHardwareNoError;
  if (client.inLoopThread()) return kAudioHardwareIllegalOperationError;
  if (!client.ready()) return kAudioHardwareNotRunningError;
  client_ = &client;
  // A connection of its own: see Client::openStreamConnection().
  connection_ = client.openStreamConnection();
  if (!connection_) return client.ready() ? statusForPulseError(client.error()) : kAudioHardwareNotRunningError;
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, setup_.rate, static_cast<std::uint8_t>(std::min<std::uint32_t>(setup_.channels, PA_CHANNELS_MAX))};
  pa_channel_map map;
  pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
  const bool record = setup_.kind == Kind::record;
  pa_stream* s = pa_stream_new(connection_, record ? "Marlo Live capture" : "Marlo Live output", &spec, &map);
  if (!s) {
    const OSStatus st = statusForPulseError(pa_context_errno(connection_));
    client.closeStreamConnection(std::exchange(connection_, nullptr));
    return st;
  }
  pa_stream_set_state_callback(s, &IoStream::onState, this);
  const std::uint32_t frameBytes = 4 * spec.channels;
  const std::uint32_t period = setup_.periodFrames * frameBytes;
  pa_buffer_attr attr;
  // The all-ones value leaves a field to the server's default; the fields that matter for the
  // direction are set below.
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.prebuf = static_cast<std::uint32_t>(-1);
  // The stream stays on its device: a sink or monitor that goes away ends it (a failure the
  // caller hears of) instead of moving it somewhere the caller never chose.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE |
                                                    PA_STREAM_DONT_MOVE | (record ? PA_STREAM_ADJUST_LATENCY : 0));
  int rc;
  if (record) {
    attr.fragsize = period;
    attr.tlength = attr.minreq = static_cast<std::uint32_t>(-1);
    pa_stream_set_read_callback(s, &IoStream::onRead, this);
    rc = pa_stream_connect_record(s, setup_.endpoint.c_str(), &attr, flags);
  } else {
    // At least one IO cycle plus three requests: a server whose cycle is longer than our period
    // takes a whole cycle at a time, and what stays queued must still cover a late answer.
    attr.tlength = playbackTargetFrames(setup_.periodFrames, setup_.cycleFrames) * frameBytes;
    attr.minreq = period;
    attr.fragsize = static_cast<std::uint32_t>(-1);
    pa_stream_set_write_callback(s, &IoStream::onWrite, this);
    pa_stream_set_underflow_callback(s, &IoStream::onUnderflow, this);
    rc = pa_stream_connect_playback(s, setup_.endpoint.c_str(), &attr, flags, nullptr, nullptr);
  }
  // Stored before the result is checked because release() works on stream_, and the failure paths
  // below rely on it to clean up.
  stream_ = s;
  if (rc < 0) {
    const OSStatus st = statusForPulseError(pa_context_errno(connection_));
    release();
    return st;
  }
  // Connecting only sends the request. onState() signals the client on each state change, which
  // wakes this wait to look at the state again.
  for (;;) {
    const pa_stream_state_t state = pa_stream_get_state(s);
    if (state == PA_STREAM_READY) break;
    if (!PA_STREAM_IS_GOOD(state)) {
      const OSStatus st = client.ready() ? statusForPulseError(pa_context_errno(connection_)) : kAudioHardwareNotRunningError;
      release();
      // The context may hold no error although the stream failed, and a zero here would read as a
      // successful start.
      return st ? st : kAudioHardwareUnspecifiedError;
    }
    client.wait();
  }
  started_ = true;
  return kAudioHardwareNoError;
}

void IoStream::stop() {
  if (!stream_) return;
  release();
}

void IoStream::release() {
  pa_stream* s = stream_;
  // Cleared first, since the read and write loops take a null stream_ as the sign that the
  // procedure stopped the stream. The callbacks go next, so that the disconnect below can't
  // re-enter onState() and report a deliberate stop as a failure.
  stream_ = nullptr;
  pa_stream_set_state_callback(s, nullptr, nullptr);
  pa_stream_set_read_callback(s, nullptr, nullptr);
  pa_stream_set_write_callback(s, nullptr, nullptr);
  pa_stream_set_underflow_callback(s, nullptr, nullptr);
  // A stop from inside the playback procedure lands between begin_write and write, so the open
  // buffer has to be given up here.
  if (writing_) pa_stream_cancel_write(s);
  writing_ = false;
  if (pa_stream_get_state(s) != PA_STREAM_UNCONNECTED) pa_stream_disconnect(s);
  if (depth_ > 0)
    deferred_ = s;  // libpulse is still inside this stream's callback
  else
    pa_stream_unref(s);
  // Disconnected at once, or on the loop's next turn from inside a callback (see the client).
  client_->closeStreamConnection(std::exchange(connection_, nullptr));
}

void IoStream::onState(pa_stream* s, void* self) {
  auto* io = static_cast<IoStream*>(self);
  const pa_stream_state_t state = pa_stream_get_state(s);
  if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) io->deliverFailure();
  if (io->client_) io->client_->signal();
}

void IoStream::deliverFailure() {
  // Only for a stream that was running: a refused start is the start's status.
  if (setup_.kind != Kind::record || !setup_.proc || failureDelivered_ || !stream_ || !started_) return;
  // Set before the procedure is called, so a further state change can't deliver the failure twice.
  failureDelivered_ = true;
  AudioBufferList in{};
  in.mNumberBuffers = 1;
  // The zero byte size marks the failure; the pointer is still a real one. frames_ is not
  // advanced, as no audio was delivered.
  in.mBuffers[0] = AudioBuffer{2, 0, buffer_.data()};
  AudioTimeStamp now;
  now.mSampleTime = static_cast<double>(frames_);
  now.mHostTime = dispatch::hostTimeNowNs();
  now.mFlags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid;
  AudioBufferList noOutput{};
  ++depth_;
  setup_.proc(setup_.device, &now, &in, &now, &noOutput, &now, setup_.clientData);
  leave();
}

void IoStream::leave() {
  // Depth can exceed one if callbacks nest, so only the outermost exit drops the reference.
  if (--depth_ == 0 && deferred_) {
    pa_stream_unref(deferred_);
    deferred_ = nullptr;
  }
}

void IoStream::onRead(pa_stream*, std::size_t, void* self) { static_cast<IoStream*>(self)->readAvailable(); }
void IoStream::onWrite(pa_stream*, std::size_t bytes, void* self) { static_cast<IoStream*>(self)->writeRequested(bytes); }

void IoStream::onUnderflow(pa_stream*, void* self) {
  const Setup& setup = static_cast<IoStream*>(self)->setup_;
  if (setup.underflows) setup.underflows->fetch_add(1, std::memory_order_relaxed);
  if (setup.allUnderflows) setup.allUnderflows->fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t IoStream::streamHostNs(bool playback) const {
  pa_usec_t latency = 0;
  int negative = 0;
  if (pa_stream_get_latency(stream_, &latency, &negative) < 0) return 0;
  const std::uint64_t now = dispatch::hostTimeNowNs();
  const std::uint64_t ns = latency * 1000;
  // Playback: heard `latency` from now. Record: the queued data began `latency` ago.
  if (playback != static_cast<bool>(negative)) return now + ns;
  return now > ns ? now - ns : 0;
}

void IoStream::callInput(const float* frames, std::uint32_t count, std::uint64_t firstHostNs, bool hostValid) {
  if (!setup_.proc) return;  // a pacing stream: read and dropped
  AudioBufferList in{};
  in.mNumberBuffers = 1;
  in.mBuffers[0] = AudioBuffer{2, static_cast<std::uint32_t>(count * 2 * sizeof(float)), const_cast<float*>(frames)};
  AudioTimeStamp now;
  now.mSampleTime = static_cast<double>(frames_);
  now.mHostTime = dispatch::hostTimeNowNs();
  now.mFlags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid;
  // Same sample position as now, but the host time is that of capture; when timing is unknown, its
  // valid flag is left out rather than passing off a guess.
  AudioTimeStamp when = now;
  when.mHostTime = hostValid ? firstHostNs : 0;
  when.mFlags = kAudioTimeStampSampleTimeValid | (hostValid ? kAudioTimeStampHostTimeValid : 0);
  AudioBufferList noOutput{};
  setup_.proc(setup_.device, &now, &in, &when, &noOutput, &now, setup_.clientData);
  frames_ += count;
}

void IoStream::readAvailable() {
  ++depth_;
  const std::uint32_t frameBytes = 4 * setup_.channels;
  while (stream_ && pa_stream_readable_size(stream_) > 0) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    // Zero bytes means the queue is empty. Null data with a nonzero size is a hole, which still
    // has to be dropped like a fragment.
    if (pa_stream_peek(stream_, &data, &bytes) < 0 || bytes == 0) break;
    // Taken once per fragment, before the procedure runs, so that its running time doesn't shift
    // the later pieces.
    const std::uint64_t first = streamHostNs(false);
    const std::uint64_t total = bytes / frameBytes;
    std::uint64_t done = 0;
    while (stream_ && done < total) {
      const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(total - done, kMaxIOFrames));
      // A hole (no data) is silence of its length.
      const float* frames = data ? static_cast<const float*>(data) + done * setup_.channels : buffer_.data();
      // Pieces after the first are dated by their distance into the fragment: 480 frames in at
      // 48000 Hz adds 10,000,000 ns.
      const std::uint64_t offsetNs = done * 1'000'000'000ull / setup_.rate;
      callInput(frames, n, first ? first + offsetNs : 0, first != 0);
      done += n;
    }
    // release() has already let go of the stream, so there is nothing left to drop the fragment
    // from.
    if (!stream_) break;  // the procedure stopped itself
    pa_stream_drop(stream_);
  }
  leave();
}

void IoStream::writeRequested(std::size_t bytes) {
  ++depth_;
  const std::uint32_t channels = setup_.channels;
  const std::uint32_t frameBytes = 4 * channels;
  while (stream_ && bytes >= frameBytes) {
    // A stereo request of 8192 bytes is 1024 frames; with a cycle of 480 it is rendered as 480,
    // 480 and 64. A remainder shorter than a frame ends the loop.
    std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(bytes / frameBytes, setup_.cycleFrames));
    void* data = nullptr;
    std::size_t size = static_cast<std::size_t>(n) * frameBytes;
    if (pa_stream_begin_write(stream_, &data, &size) < 0 || !data) break;
    writing_ = true;
    // The library may offer less room than was asked for, so the count shrinks to the whole frames
    // that fit, and the loop comes back for the rest.
    n = static_cast<std::uint32_t>(std::min<std::size_t>(n, size / frameBytes));
    if (n == 0) {
      pa_stream_cancel_write(stream_);
      writing_ = false;
      break;
    }
    const std::size_t used = static_cast<std::size_t>(n) * frameBytes;
    // The procedure may be null or leave parts untouched; either way what gets queued is silence
    // and not stale memory.
    std::memset(data, 0, used);
    AudioTimeStamp when;
    when.mSampleTime = static_cast<double>(frames_);
    const std::uint64_t heard = streamHostNs(true);
    // Unlike capture, playback always passes a valid host time, falling back to the present until
    // the server reports timing.
    when.mHostTime = heard ? heard : dispatch::hostTimeNowNs();
    when.mRateScalar = 1.0;
    when.mFlags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid | kAudioTimeStampRateScalarValid;
    AudioBufferList out{};
    out.mNumberBuffers = 1;
    out.mBuffers[0] = AudioBuffer{channels, static_cast<std::uint32_t>(used), data};
    const AudioBufferList noInput{};
    if (setup_.proc) setup_.proc(setup_.device, &when, &noInput, &when, &out, &when, setup_.clientData);
    if (!stream_) break;  // the procedure stopped itself (release() cancelled the write)
    pa_stream_write(stream_, data, used, nullptr, 0, PA_SEEK_RELATIVE);
    writing_ = false;
    // Advanced only once the piece is queued, so sample times stay continuous from one piece to
    // the next.
    frames_ += n;
    bytes -= used;
  }
  leave();
}

}  // namespace pulseaudio_backend::detail
