#pragma once

#include <chrono>

namespace nexadel::platform {

// The calendar fields of one moment on the computer's local clock.
struct LocalTime {
  int year = 1970;
  int month = 1;               // 1 to 12
  int day = 1;                 // 1 to 31
  int hour = 0;                // 0 to 23
  int minute = 0;              // 0 to 59
  int second = 0;              // 0 to 60
  int weekday = 0;             // 0 for Sunday to 6 for Saturday
  int utc_offset_seconds = 0;  // local time minus UTC
};

// `time` in the computer's time zone (on POSIX the TZ variable when it is set,
// read again at every call), to the whole second.
LocalTime ToLocalTime(std::chrono::system_clock::time_point time);

}  // namespace nexadel::platform
