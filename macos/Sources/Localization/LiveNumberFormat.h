// Numbers printed into texts, in the formatting locale, through ICU's number formatter.
// Immutable after construction; any thread may call it.
#pragma once

#include <memory>
#include <string>

namespace marlo {

class LiveFormattingLocale;

class LiveNumberFormat {
 public:
  explicit LiveNumberFormat(const LiveFormattingLocale& locale);
  ~LiveNumberFormat();
  LiveNumberFormat(const LiveNumberFormat&) = delete;
  LiveNumberFormat& operator=(const LiveNumberFormat&) = delete;

  // A gain as a percentage (1.0 is 100 %): the locale's percent pattern, whole numbers, ICU's
  // half-even rounding (0.125 gives 12 %), grouping as the locale groups. NaN prints as the
  // locale's unsigned NaN ("NaN%"; the sign bit of 0/0 means nothing to a person), infinities
  // as the locale's infinity with its sign. Only when ICU yields nothing: the value times 100
  // rounded half away from zero, then "%".
  std::string percentage(double value) const;

  // `value` with exactly `fractionDigits` digits after the locale's decimal separator
  // (clamped to 0...15), no grouping, the locale's minus sign: the "%.1f" of the texts.
  // Ties round half-even on the shortest decimal form of the double.
  std::string decimal(double value, int fractionDigits) const;

 private:
  struct Formatters;
  std::unique_ptr<const Formatters> formatters_;
};

// The fallback used when ICU yields nothing, exposed for its test.
std::string livePercentageFallback(double value);

}  // namespace marlo
