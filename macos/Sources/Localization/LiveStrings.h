// LiveStrings: the one place a key becomes the text a person reads, and a state value (phase,
// failure, stem, chunk mode...) becomes its text.
//
// A LiveStrings value holds the bundle whose "Localizable.strings" table it reads (the folder
// of the interface language, or a fallback) and the locale numbers are printed in. It is
// immutable and cheap to copy (copies share the table); any thread may read it. The table is
// read once, when the value is made.
//
// No operation fails. A missing folder, a missing or refused table (see LiveStringsTable) or a
// missing entry shows the key itself, "phase.live" say; a key that takes arguments then uses
// the key as its format, which holds no specifier, so it shows unchanged too.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "Localization/LiveFailureCode.h"
#include "Localization/LiveInterfaceLanguage.h"
#include "Localization/LiveStringKey.h"
#include "Localization/LiveTextFormat.h"
#include "Models/LiveChunkMode.h"
#include "Models/LiveOperationalRecoveryAction.h"
#include "Models/LiveOperationalState.h"
#include "Models/LiveStem.h"
#include "foundation/bundle.h"

namespace marlo {

class LiveStringsTable;
class LiveNumberFormat;

class LiveStrings {
 public:
  // Reads the "Localizable.strings" table of `resourceBundle`.
  LiveStrings(const foundation::Bundle& resourceBundle, LiveFormattingLocale formattingLocale);

  // The strings of `language` inside `mainBundle`: its "<language>.lproj" folder, else
  // "en.lproj", else the main bundle's own table.
  static LiveStrings forLanguage(const foundation::Bundle& mainBundle, LiveInterfaceLanguage language,
                                 LiveFormattingLocale formattingLocale);

  // The process's strings, made on first use (safe against concurrent first use) and kept for
  // the life of the process: the main bundle, the language resolved from the environment's
  // preferred languages, and the environment's formatting locale.
  static const LiveStrings& current();

  const foundation::Bundle& resourceBundle() const;
  const LiveFormattingLocale& formattingLocale() const;

  // The table text of `key`, unformatted.
  std::string text(LiveStringKey key) const;
  // The table text of `key` formatted with `arguments` (see LiveTextFormat.h); with no
  // arguments, the text unformatted.
  std::string text(LiveStringKey key, std::initializer_list<LiveFormatArgument> arguments) const;
  std::string text(LiveStringKey key, std::span<const LiveFormatArgument> arguments) const;
  // The table text of a literal key ("Marlo Live", "Live", the middle dot), or of any key
  // given as its text; the key itself when the table has no entry.
  std::string localized(std::string_view key) const;

  // A gain as a percentage in the formatting locale: 0.5 gives "50%" in English, "50 %" (with
  // a no-break space) in French. See LiveNumberFormat for rounding, NaN and infinities.
  std::string percentage(double gain) const;
  // "mixer.pitch.original" for 0; otherwise "mixer.pitch.semitones" formatted with the signed
  // count, "+3" or "-2".
  std::string pitchShift(std::int64_t semitones) const;
  // `value` with `fractionDigits` decimals in the formatting locale, no grouping: the number
  // of the developer section's "%.1f ms" texts (decimal(12.5, 1) + " ms").
  std::string decimal(double value, int fractionDigits) const;

  // Texts of state values; each is the look-up of the key liveStringKey() gives for it.
  // The header's phase: off, starting, live (any activity), recovering, stopping, and
  // "phase.needs_attention" for failed.
  std::string phase(LiveOperationalState state) const;
  // The activity's text for live while waiting for audio or starting audio; phase() otherwise.
  std::string headerStatus(LiveOperationalState state) const;
  // Nothing for rendering: the phase says all there is.
  std::optional<std::string> activity(LiveActivity value) const;
  std::string separationTypeName(LiveSeparationType type) const;
  std::string failure(LiveFailureCode code) const;
  std::string operationalAction(LiveOperationalRecoveryAction action) const;
  std::string stemName(LiveStem stem) const;
  // The hop between inference chunks, not looked up: "46 ms", "92 ms", "185 ms", "375 ms",
  // "750 ms", then "1.5 s" and "3.0 s" ("1,5 s" where the decimal separator is a comma).
  std::string chunkDuration(LiveChunkMode mode) const;
  // "settings.performance.automatic", or "settings.performance.chunk_option" formatted with
  // chunkDuration() of the manual mode.
  std::string chunkSelectionLabel(const LiveChunkSelection& selection) const;
  std::string chunkSource(LiveChunkStartSource source) const;
  std::string chunkAdaptationReason(LiveChunkAdaptationReason reason) const;

 private:
  struct Shared;
  explicit LiveStrings(std::shared_ptr<const Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<const Shared> shared_;
};

// The key each state value's text is looked up under.
LiveStringKey liveStringKey(LiveOperationalState state);
std::optional<LiveStringKey> liveStringKey(LiveActivity activity);  // nothing for rendering
LiveStringKey liveStringKey(LiveSeparationType type);
LiveStringKey liveStringKey(LiveFailureCode code);
LiveStringKey liveStringKey(LiveOperationalRecoveryAction action);
LiveStringKey liveStringKey(LiveStem stem);
LiveStringKey liveStringKey(LiveChunkStartSource source);
LiveStringKey liveStringKey(LiveChunkAdaptationReason reason);

// The hop between inference chunks of a mode, in milliseconds: 46, 92, 185, 375, 750, 1500,
// 3000 from chunk64X to chunkNormal.
double chunkHopMilliseconds(LiveChunkMode mode);

}  // namespace marlo
