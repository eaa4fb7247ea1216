// What the setup window shows, as plain values: made from the coordinator's published state by
// a pure function, applied to widgets by LiveSetupView. Tests read these tables without Qt.
//
// The system-audio row (symbol "waveform.badge.mic"):
//
//   state        row state   accessory
//   ready        current     prominent button "setup.system_audio.enable"
//   requesting   current     progress + "setup.system_audio.enabling"
//   completed    completed   green check + "setup.system_audio.complete"
//   denied       current     red "setup.system_audio.denied" above "action.open_system_settings"
//                            and prominent "action.check_again"
//
// The ready row (the status item's glyph), first match wins:
//
//   didFailToOpen   current   red "setup.ready.presentation_failed" above prominent "action.try_again"
//   canOpen         current   prominent button "setup.ready.open"
//   otherwise       locked    "setup.state.next", semibold, tertiary
//
// A completed row shows the green "checkmark.circle.fill" whatever its icon; a locked row is drawn
// at 0.55 opacity. Each row's accessibility value is the text of "setup.state.next", ".current"
// or ".completed". The privacy section shows only when the policy requires consent; its switch
// is on exactly when the user's choice is "allowed".
#pragma once

#include <string>

#include "Localization/LiveStrings.h"
#include "Setup/LiveSetupSystemAudioState.h"

namespace marlo {

enum class LiveSetupRequirementState { locked, current, completed };

// Symbol names of the setup window, drawn by the UI kit's SymbolIcons.
inline constexpr const char* kSetupSystemAudioSymbol = "waveform.badge.mic";
inline constexpr const char* kSetupCompletedSymbol = "checkmark.circle.fill";
inline constexpr const char* kSetupLogoFallbackSymbol = "waveform.circle.fill";

inline constexpr double kLockedRowOpacity = 0.55;

// Colours a model asks for; the view maps them onto the kit's roles.
enum class LiveSetupTint { secondary, tertiary, green, red };

struct LiveSetupIconModel {
  bool isStatusItemGlyph = false;  // the Marlo Live glyph; otherwise `symbolName`
  std::string symbolName;
  LiveSetupTint tint = LiveSetupTint::secondary;
  bool operator==(const LiveSetupIconModel&) const = default;
};

enum class LiveSetupAccessoryKind {
  enableButton,    // prominent button: `primaryButton`
  working,         // progress indicator and `text`
  completedLabel,  // green check and `text`
  denied,          // red `text` above `secondaryButton` (open settings; empty and hidden where
                   // nothing opens them) and prominent `primaryButton`
  failed,          // red `text` above prominent `primaryButton`
  openButton,      // prominent button: `primaryButton`
  nextLabel,       // `text`, semibold, tertiary
};

struct LiveSetupAccessoryModel {
  LiveSetupAccessoryKind kind = LiveSetupAccessoryKind::nextLabel;
  std::string text;
  std::string primaryButton;
  std::string secondaryButton;
  bool operator==(const LiveSetupAccessoryModel&) const = default;
};

struct LiveSetupRowModel {
  LiveSetupIconModel icon;
  std::string title;
  std::string description;
  LiveSetupRequirementState state = LiveSetupRequirementState::locked;
  double opacity = 1.0;
  std::string accessibilityValue;
  LiveSetupAccessoryModel accessory;
  bool operator==(const LiveSetupRowModel&) const = default;
};

struct LiveSetupPrivacyModel {
  bool visible = false;
  std::string title;
  std::string switchTitle;
  bool switchOn = false;
  std::string description;
  bool operator==(const LiveSetupPrivacyModel&) const = default;
};

struct LiveSetupViewModel {
  std::string title;
  std::string subtitle;
  LiveSetupRowModel systemAudio;
  LiveSetupRowModel ready;
  LiveSetupPrivacyModel privacy;
};

// The coordinator's state the view reads.
struct LiveSetupViewState {
  LiveSetupSystemAudioState systemAudioState = LiveSetupSystemAudioState::ready;
  bool didFailToOpenMarloLive = false;
  bool canOpenMarloLive = false;
  bool showsAnalyticsConsent = false;
  bool sharingAllowed = false;  // the consent store's choice is "allowed"
  bool canOpenSystemAudioSettings = true;  // without: no "Open System Settings" beside a denial
};

LiveSetupViewModel makeLiveSetupViewModel(const LiveSetupViewState& state, const LiveStrings& strings);

}  // namespace marlo
