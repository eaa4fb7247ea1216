/*
 * Picks a language bundle, loads its string table once, and answers key look-ups, formatted texts
 * and numbers from that loaded state. forLanguage() chooses the bundle, and the constructor builds
 * one const Shared that copies of a LiveStrings point to. The text() calls end in localized(),
 * where a key without an entry becomes its own text; when arguments are given, the result goes on
 * to formatLiveText(). Percentages and decimals skip the table and go straight to the number
 * formatter.
 */
#include "Localization/LiveStrings.h"

#include "Localization/LiveNumberFormat.h"
#include "Localization/LiveStringsTable.h"
#include "foundation/log.h"
#include "foundation/process_info.h"

namespace marlo {

namespace {

const foundation::Logger& localizationLog() {
  static const foundation::Logger log(foundation::kSubsystem, "localization");
  return log;
}

// The folder of `language` as a flat bundle, if the main bundle has one that opens.
std::optional<foundation::Bundle> languageFolder(const foundation::Bundle& inside, LiveInterfaceLanguage language) {
  const auto path = inside.pathForResource(std::string(rawValue(language)), "lproj");
  if (!path) return std::nullopt;
  return foundation::Bundle::open(*path);
}

// The search stops at the first folder that opens, even if it holds no Localizable.strings; the
// table is then empty and keys show as themselves.
foundation::Bundle localizedBundle(const foundation::Bundle& inside, LiveInterfaceLanguage language) {
  if (auto folder = languageFolder(inside, language)) return *std::move(folder);
  if (auto english = languageFolder(inside, LiveInterfaceLanguage::en)) return *std::move(english);
  return inside;
}

}  // namespace

struct LiveStrings::Shared {
  // Members are built in declaration order, so formattingLocale must stay declared before numbers,
  // which reads the member because the `locale` parameter has already been moved from.
  Shared(const foundation::Bundle& bundle, LiveFormattingLocale locale)
      : resourceBundle(bundle), formattingLocale(std::move(locale)), table(loadTable(bundle)), numbers(formattingLocale) {}

  // A bundle without the resource gives an empty table and logs nothing here; a file that is found
  // but refused is logged by load().
  static LiveStringsTable loadTable(const foundation::Bundle& bundle) {
    const auto path = bundle.pathForResource("Localizable", "strings");
    return path ? LiveStringsTable::load(*path, localizationLog()) : LiveStringsTable();
  }

  foundation::Bundle resourceBundle;
  LiveFormattingLocale formattingLocale;
  LiveStringsTable table;
  LiveNumberFormat numbers;
};

LiveStrings::LiveStrings(const foundation::Bundle& resourceBundle, LiveFormattingLocale formattingLocale)
    : shared_(std::make_shared<const Shared>(resourceBundle, std::move(formattingLocale))) {}

LiveStrings LiveStrings::forLanguage(const foundation::Bundle& mainBundle, LiveInterfaceLanguage language,
                                     LiveFormattingLocale formattingLocale) {
  return LiveStrings(localizedBundle(mainBundle, language), std::move(formattingLocale));
}

const LiveStrings& LiveStrings::current() {
  static const LiveStrings strings = [] {
    // One snapshot of the environment feeds both the language and the locale, so both come from
    // the same values.
    const auto environment = foundation::ProcessInfo::current().environment();
    return forLanguage(foundation::Bundle::main(), resolveLiveInterfaceLanguage(preferredLanguages(environment)),
                       LiveFormattingLocale::fromEnvironment(environment));
  }();
  return strings;
}

// The reference points into Shared, so it must not outlive the last LiveStrings copy that holds
// it.
const foundation::Bundle& LiveStrings::resourceBundle() const { return shared_->resourceBundle; }

const LiveFormattingLocale& LiveStrings::formattingLocale() const { return shared_->formattingLocale; }

std::string LiveStrings::localized(std::string_view key) const {
  const std::string* found = shared_->table.find(key);
  return found != nullptr ? *found : std::string(key);
}

std::string LiveStrings::text(LiveStringKey key) const { return localized(rawValue(key)); }

std::string LiveStrings::text(LiveStringKey key, std::initializer_list<LiveFormatArgument> arguments) const {
  return text(key, std::span<const LiveFormatArgument>(arguments.begin(), arguments.size()));
}

std::string LiveStrings::text(LiveStringKey key, std::span<const LiveFormatArgument> arguments) const {
  const std::string format = text(key);
  // Without arguments the formatter is skipped, so "%%" in the table stays two characters; with
  // arguments it would print as one "%".
  if (arguments.empty()) return format;
  return formatLiveText(format, arguments);
}

std::string LiveStrings::percentage(double gain) const { return shared_->numbers.percentage(gain); }

std::string LiveStrings::decimal(double value, int fractionDigits) const {
  return shared_->numbers.decimal(value, fractionDigits);
}

std::string LiveStrings::pitchShift(std::int64_t semitones) const {
  if (semitones == 0) return text(LiveStringKey::mixerPitchOriginal);
  // std::to_string writes the minus sign itself, so only positive counts need a prefix: 3 gives
  // "+3", -2 gives "-2". The count is passed as a text, so the table entry must take it with %@; a
  // %u would print as written.
  const std::string count = semitones > 0 ? "+" + std::to_string(semitones) : std::to_string(semitones);
  return text(LiveStringKey::mixerPitchSemitones, {count});
}

}  // namespace marlo
