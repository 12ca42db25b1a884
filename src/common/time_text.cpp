/*
 * Turns wall-clock times and durations into text, and RFC 3339 text back into a time. RFC 3339 is
 * handled in UTC with exact chrono types; only the local-minutes text goes through the C library's
 * time zone. The parser reads fixed columns up to the seconds, then moves a cursor over the
 * optional fraction and the required zone. It accepts the text only if that cursor stops exactly
 * at the end.
 */
#include "common/time_text.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace nexadel {
namespace {

using namespace std::chrono;

// Takes exactly count digits, with no sign or space allowed. The bounds are tested first, so
// callers may pass a column past the end and get false. After false, value may hold part of a
// number.
bool ReadDigits(std::string_view text, std::size_t at, std::size_t count, int& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

std::string FormatRfc3339Nano(WallTime time) {
  const auto nanos = time_point_cast<nanoseconds>(time);
  // Rounds down, not toward zero, so a time before 1970 keeps a non-negative time of day: -1 s
  // falls on 1969-12-31 and leaves 23:59:59.
  const auto day = floor<days>(nanos);
  const year_month_day date(day);
  const hh_mm_ss clock_time(nanos - day);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock_time.hours().count()), static_cast<int>(clock_time.minutes().count()),
                static_cast<int>(clock_time.seconds().count()));
  std::string out = text;
  auto fraction = clock_time.subseconds().count();
  if (fraction > 0) {
    char digits[24];
    // Padding to nine digits keeps the leading zeros: 50000000 ns becomes 050000000, then .05 once
    // the trailing zeros go.
    std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(fraction));
    std::string kept = digits;
    while (!kept.empty() && kept.back() == '0') kept.pop_back();
    out += "." + kept;
  }
  return out + "Z";
}

std::optional<WallTime> ParseRfc3339(std::string_view text) {
  int year, month, day, hour, minute, second;
  // The length test stands before the first direct index, so columns up to 18 exist when they are
  // read.
  if (!ReadDigits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' || !ReadDigits(text, 5, 2, month) ||
      text[7] != '-' || !ReadDigits(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't') ||
      !ReadDigits(text, 11, 2, hour) || text[13] != ':' || !ReadDigits(text, 14, 2, minute) || text[16] != ':' ||
      !ReadDigits(text, 17, 2, second)) {
    return std::nullopt;
  }
  const year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
  // ok() refuses days the month lacks, such as 30 February. Second 60 is refused too, so a leap
  // second does not parse.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  std::size_t at = 19;
  nanoseconds fraction{0};
  if (at < text.size() && text[at] == '.') {
    ++at;
    long long value = 0;
    int digits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // Digits past the ninth are read over but not kept: the fraction is cut, not rounded, and
      // value cannot overflow.
      if (digits < 9) {
        value = value * 10 + (text[at] - '0');
        ++digits;
      }
      ++at;
    }
    if (digits == 0) return std::nullopt;
    // Scales to nanoseconds: .5 has one digit, so 5 is multiplied by ten eight times.
    for (int i = digits; i < 9; ++i) value *= 10;
    fraction = nanoseconds(value);
  }
  seconds offset{0};
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    int offset_hours, offset_minutes;
    if (!ReadDigits(text, at + 1, 2, offset_hours) || at + 3 >= text.size() || text[at + 3] != ':' ||
        !ReadDigits(text, at + 4, 2, offset_minutes)) {
      return std::nullopt;
    }
    offset = hours(offset_hours) + minutes(offset_minutes);
    if (text[at] == '-') offset = -offset;
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  // The offset is local time minus UTC, so it is subtracted: 14:07+02:00 becomes 12:07Z. The day
  // changes by itself when the result crosses midnight.
  const auto moment = sys_days(date) + hours(hour) + minutes(minute) + seconds(second) + fraction - offset;
  return time_point_cast<system_clock::duration>(moment);
}

std::string FormatLocalMinutes(WallTime time) {
  const std::time_t seconds_since = system_clock::to_time_t(time);
  std::tm local{};
  {
    // std::localtime shares one buffer in the whole process.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    const std::tm* converted = std::localtime(&seconds_since);
    if (converted != nullptr) local = *converted;
  }
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min);
  return text;
}

std::int64_t UnixSeconds(WallTime time) { return duration_cast<seconds>(time.time_since_epoch()).count(); }

std::string FormatSecondsDuration(std::int64_t total) {
  if (total == 0) return "0s";
  std::string sign;
  unsigned long long value = static_cast<unsigned long long>(total);
  if (total < 0) {
    sign = "-";
    // Negated as unsigned, because the lowest 64-bit value has no positive counterpart and a
    // signed negation would overflow.
    value = 0ULL - value;
  }
  const unsigned long long hours_part = value / 3600;
  const unsigned long long minutes_part = value / 60 % 60;
  const unsigned long long seconds_part = value % 60;
  std::string out = sign;
  if (hours_part > 0) out += std::to_string(hours_part) + "h";
  // Minutes are written whenever hours are, even as zero: 7205 gives 2h0m5s, while 65 gives 1m5s.
  if (hours_part > 0 || minutes_part > 0) out += std::to_string(minutes_part) + "m";
  out += std::to_string(seconds_part) + "s";
  return out;
}

}  // namespace nexadel
