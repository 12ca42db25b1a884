/*
 * Converts a clock time to local calendar fields through the C library.
 */
#include <time.h>

#include "platform/local_time.h"

namespace nexadel::platform {

LocalTime ToLocalTime(std::chrono::system_clock::time_point time) {
  // floor rounds towards the past, also before 1970: -0.5 s becomes -1, where a plain cast would
  // give 0.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
  const time_t since_epoch = static_cast<time_t>(seconds);
  // localtime_r alone keeps the zone it read first; tzset notices a changed TZ.
  ::tzset();
  struct tm fields {};
  if (::localtime_r(&since_epoch, &fields) == nullptr) return LocalTime{};
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 mean January 2024.
  return LocalTime{.year = fields.tm_year + 1900,
                   .month = fields.tm_mon + 1,
                   .day = fields.tm_mday,
                   .hour = fields.tm_hour,
                   .minute = fields.tm_min,
                   .second = fields.tm_sec,
                   .weekday = fields.tm_wday,
                   .utc_offset_seconds = static_cast<int>(fields.tm_gmtoff)};
}

}  // namespace nexadel::platform
