// What the mixer rows show, as plain values: built by pure functions from the row's inputs and
// the strings, applied by the row widgets (LiveMixerRows.h).
//
// Gain rows (master and stems): the mute button's symbol, name and tooltip (= accessible name:
// "mixer.unmute" while muted, else "mixer.mute", with the control's name), the slider's tint and
// opacity (muted: secondary at 0.45 and the whole slider at 0.65, still usable; else accent at
// 1.0), and the value: the "mixer.muted" button while muted, else the gain as a percentage in
// the formatting locale.
//
//   control       not muted                         muted
//   master        "speaker.wave.2.fill", secondary   "speaker.slash.fill", tertiary
//   vocals        "music.microphone"                 "speaker.slash.fill"
//   drums         "metronome"                        ...
//   bass          "waveform.path"
//   instrumental  "music.note"
//   other         "music.note.list"
#pragma once

#include <cstdint>
#include <string>

#include "Localization/LiveStrings.h"
#include "Models/LiveMixerState.h"
#include "appkit/color_role.h"

namespace marlo {

inline constexpr std::int64_t kKeyShiftMinimum = -6;
inline constexpr std::int64_t kKeyShiftMaximum = 6;

struct LiveGainRowModel {
  MixerControl control = MixerControl::master();
  std::string name;                 // "mixer.master" or the stem's name
  bool nameIsMedium = false;        // the master's name is medium weight, stems' regular
  std::string symbolName;
  appkit::ColorRole symbolColor = appkit::ColorRole::secondary;
  std::string muteHelp;             // tooltip and accessible name of the mute button
  double gain = 1.0;
  appkit::ColorRole sliderTint = appkit::ColorRole::accent;
  double sliderTintOpacity = 1.0;
  double sliderOpacity = 1.0;
  bool isMuted = false;
  std::string valueText;            // the percentage, or the "mixer.muted" button's title
  std::string valueHelp;            // the muted button's tooltip; empty when not muted
  std::string mutedTitle;           // the "mixer.muted" text, muted or not (sizes the value frame)
  bool operator==(const LiveGainRowModel&) const = default;
};

// The mute button's symbol for a control.
std::string_view liveGainRowSymbol(MixerControl control, bool isMuted);

LiveGainRowModel makeLiveGainRowModel(MixerControl control, bool isMuted, double gain, const LiveStrings& strings);

struct LiveKeyShiftRowModel {
  std::string symbolName = "music.note";
  std::string label;            // "mixer.key_shift"; also the stepper's accessible name
  std::int64_t semitones = 0;   // clamped to -6...+6
  std::string valueText;        // pitchShift(semitones); also the stepper's accessible value
  bool canDecrement = true;
  bool canIncrement = true;
  bool operator==(const LiveKeyShiftRowModel&) const = default;
};

LiveKeyShiftRowModel makeLiveKeyShiftRowModel(std::int64_t semitones, const LiveStrings& strings);

}  // namespace marlo
