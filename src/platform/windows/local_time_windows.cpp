/*
 * Turns a system clock moment into local calendar fields and the UTC offset in force at that
 * moment.
 */
#include <time.h>

#include "platform/local_time.h"

namespace nexadel::platform {

LocalTime ToLocalTime(std::chrono::system_clock::time_point time) {
  // floor rounds moments before 1970 down as well: -0.5 s becomes -1, not 0.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
  const __time64_t since_epoch = static_cast<__time64_t>(seconds);
  _tzset();
  struct tm fields {};
  if (_localtime64_s(&fields, &since_epoch) != 0) return LocalTime{};
  // The offset: the local fields read back as if they were UTC, minus the moment.
  struct tm as_utc = fields;
  // In a zone two hours ahead, 12:00 UTC reads 14:00 here, giving 7200 seconds.
  const __time64_t local_as_utc = _mkgmtime64(&as_utc);
  return LocalTime{.year = fields.tm_year + 1900,
                   .month = fields.tm_mon + 1,
                   .day = fields.tm_mday,
                   .hour = fields.tm_hour,
                   .minute = fields.tm_min,
                   .second = fields.tm_sec,
                   .weekday = fields.tm_wday,
                   .utc_offset_seconds = local_as_utc == -1 ? 0 : static_cast<int>(local_as_utc - since_epoch)};
}

}  // namespace nexadel::platform
