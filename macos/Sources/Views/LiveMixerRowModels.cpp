/*
 * Turns a control's gain and mute state, or a semitone count, into the finished texts, symbols and
 * opacities that the row widgets copy to the screen. Nothing is kept between calls, so equal
 * inputs and strings give models that compare equal.
 */
#include "Views/LiveMixerRowModels.h"

#include <algorithm>

namespace marlo {

// Muted is tested first because its symbol replaces that of every control; the master returns
// next, so the stem is dereferenced only for a control that has one.
std::string_view liveGainRowSymbol(MixerControl control, bool isMuted) {
  if (isMuted) return "speaker.slash.fill";
  if (control.isMaster()) return "speaker.wave.2.fill";
  switch (*control.stem()) {
    case LiveStem::vocals: return "music.microphone";
    case LiveStem::drums: return "metronome";
    case LiveStem::bass: return "waveform.path";
    case LiveStem::instrumental: return "music.note";
    case LiveStem::other: return "music.note.list";
  }
  return "music.note";
}

LiveGainRowModel makeLiveGainRowModel(MixerControl control, bool isMuted, double gain, const LiveStrings& strings) {
  LiveGainRowModel m;
  m.control = control;
  m.name = control.isMaster() ? strings.text(LiveStringKey::mixerMaster) : strings.stemName(*control.stem());
  m.nameIsMedium = control.isMaster();
  m.symbolName = std::string(liveGainRowSymbol(control, isMuted));
  m.symbolColor = isMuted ? appkit::ColorRole::tertiary : appkit::ColorRole::secondary;
  const std::string unmute = strings.text(LiveStringKey::mixerUnmute, {m.name});
  m.muteHelp = isMuted ? unmute : strings.text(LiveStringKey::mixerMute, {m.name});
  m.gain = gain;
  m.sliderTint = isMuted ? appkit::ColorRole::secondary : appkit::ColorRole::accent;
  m.sliderTintOpacity = isMuted ? 0.45 : 1.0;
  m.sliderOpacity = isMuted ? 0.65 : 1.0;
  m.isMuted = isMuted;
  m.mutedTitle = strings.text(LiveStringKey::mixerMuted);
  // Reads mutedTitle, so it has to follow that assignment.
  m.valueText = isMuted ? m.mutedTitle : strings.percentage(gain);
  m.valueHelp = isMuted ? unmute : std::string();
  return m;
}

LiveKeyShiftRowModel makeLiveKeyShiftRowModel(std::int64_t semitones, const LiveStrings& strings) {
  LiveKeyShiftRowModel m;
  // The limits are applied before the text and flags are derived: 9 becomes 6, which leaves
  // canIncrement false and canDecrement true.
  m.semitones = std::clamp(semitones, kKeyShiftMinimum, kKeyShiftMaximum);
  m.label = strings.text(LiveStringKey::mixerKeyShift);
  m.valueText = strings.pitchShift(m.semitones);
  m.canDecrement = m.semitones > kKeyShiftMinimum;
  m.canIncrement = m.semitones < kKeyShiftMaximum;
  return m;
}

}  // namespace marlo
