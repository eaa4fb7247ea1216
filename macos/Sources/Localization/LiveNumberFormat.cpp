#include "Localization/LiveNumberFormat.h"

#include <unicode/numberformatter.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>

#include "Localization/LiveInterfaceLanguage.h"

namespace marlo {

namespace {

namespace number = icu::number;

constexpr int kMaxFractionDigits = 15;
// Formatters built ahead for the digit counts the texts use; others are built per call.
constexpr int kPreparedFractionDigits = 3;

std::optional<std::string> format(const number::LocalizedNumberFormatter& f, double value) {
  UErrorCode status = U_ZERO_ERROR;
  const auto formatted = f.formatDouble(value, status);
  if (U_FAILURE(status)) return std::nullopt;
  const icu::UnicodeString text = formatted.toString(status);
  if (U_FAILURE(status) || text.isEmpty()) return std::nullopt;
  std::string out;
  text.toUTF8String(out);
  return out;
}

number::LocalizedNumberFormatter decimalFormatter(const icu::Locale& locale, int digits) {
  return number::NumberFormatter::withLocale(locale)
      .precision(number::Precision::fixedFraction(digits))
      .grouping(UNUM_GROUPING_OFF);
}

}  // namespace

// ICU's localized formatters are documented as safe to share, but each one compiles itself
// lazily on its third use, publishing the result through atomics inside ICU that
// ThreadSanitizer cannot see. One short lock around every call keeps that hand-over visible
// (and our own concurrency tests meaningful) at a cost nobody notices: texts are formatted a
// few times a second, on the main thread.
struct LiveNumberFormat::Formatters {
  mutable std::mutex mutex;
  icu::Locale locale;
  number::LocalizedNumberFormatter percent;
  std::array<number::LocalizedNumberFormatter, kPreparedFractionDigits + 1> decimals;
};

LiveNumberFormat::LiveNumberFormat(const LiveFormattingLocale& locale) {
  // The root locale's name is "", which ICU reads as its own root.
  const icu::Locale icuLocale(locale.identifier().c_str());
  auto f = std::make_unique<Formatters>();
  f->locale = icuLocale;
  f->percent = number::NumberFormatter::withLocale(icuLocale)
                   .unit(icu::NoUnit::percent())
                   .scale(number::Scale::powerOfTen(2))
                   .precision(number::Precision::integer())
                   .roundingMode(UNUM_ROUND_HALFEVEN);
  for (int d = 0; d <= kPreparedFractionDigits; ++d) f->decimals[static_cast<std::size_t>(d)] = decimalFormatter(icuLocale, d);
  formatters_ = std::move(f);
}

LiveNumberFormat::~LiveNumberFormat() = default;

std::string LiveNumberFormat::percentage(double value) const {
  if (std::isnan(value)) value = std::numeric_limits<double>::quiet_NaN();
  std::unique_lock lock(formatters_->mutex);
  if (auto text = format(formatters_->percent, value)) return *std::move(text);
  lock.unlock();
  return livePercentageFallback(value);
}

std::string LiveNumberFormat::decimal(double value, int fractionDigits) const {
  const int digits = std::clamp(fractionDigits, 0, kMaxFractionDigits);
  std::unique_lock lock(formatters_->mutex);
  std::optional<std::string> text =
      digits <= kPreparedFractionDigits ? format(formatters_->decimals[static_cast<std::size_t>(digits)], value)
                                        : format(decimalFormatter(formatters_->locale, digits), value);
  lock.unlock();
  if (text) return *std::move(text);
  // ICU failed (no data): the C locale's form.
  char buf[512];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, digits);
  return r.ec == std::errc() ? std::string(buf, r.ptr) : std::string();
}

std::string livePercentageFallback(double value) {
  if (std::isnan(value)) return "NaN%";
  if (std::isinf(value)) return value > 0 ? "\u221E%" : "-\u221E%";
  // std::round rounds half away from zero; fixed notation with no fraction prints any double
  // (up to 309 digits) without overflowing an integer type.
  const double scaled = std::round(value * 100.0);
  if (std::isinf(scaled)) return scaled > 0 ? "\u221E%" : "-\u221E%";
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, scaled, std::chars_format::fixed, 0);
  if (r.ec != std::errc()) return "%";
  std::string_view digits(buf, static_cast<std::size_t>(r.ptr - buf));
  if (digits == "-0") digits.remove_prefix(1);  // -0.004 rounds to zero, which has no sign
  return std::string(digits) + "%";
}

}  // namespace marlo
