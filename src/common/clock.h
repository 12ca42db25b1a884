#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <stop_token>
#include <vector>

#include "common/mutex.h"

namespace nexadel {

// Every wait, back-off, deadline and periodic tick of the program goes through a
// Clock, so that tests can run them on simulated time instead of sleeping.
class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;

  // Monotonic time, for deadlines and intervals.
  virtual TimePoint Now() const = 0;
  // Calendar time, for what is compared with the outside world (expiry dates, cron minutes).
  virtual WallTime WallNow() const = 0;

  // Blocks until `deadline` or until `stop` fires, whichever comes first. True when
  // the deadline was reached, false when the stop came first (also when it had
  // fired already).
  virtual bool SleepUntil(TimePoint deadline, std::stop_token stop) = 0;

  bool SleepFor(Duration duration, std::stop_token stop) { return SleepUntil(Now() + duration, std::move(stop)); }
};

// The system's clocks and real sleeps. Shared by the whole process.
Clock& RealClock();

// Time that moves only when a test moves it. Sleepers wake in the order of their
// deadlines as Advance passes them.
class SimulatedClock final : public Clock {
 public:
  explicit SimulatedClock(WallTime wall_start = WallTime{std::chrono::hours(24 * 365 * 50)});

  TimePoint Now() const override;
  WallTime WallNow() const override;
  bool SleepUntil(TimePoint deadline, std::stop_token stop) override;

  // Moves time forward by `duration`, stopping at each sleeper's deadline on the
  // way (earliest first) to wake it and let it run until it sleeps again or waits
  // for something else (at most `settle` of real time per wake-up).
  void Advance(Duration duration, std::chrono::milliseconds settle = std::chrono::milliseconds(200));

  // Blocks (in real time, at most `limit`) until at least `count` threads sleep on
  // this clock. True when they do.
  bool WaitForSleepers(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));

  std::size_t Sleepers() const;

 private:
  std::vector<TimePoint> DeadlinesLocked() const REQUIRES(mutex_);

  mutable Mutex mutex_;
  std::condition_variable_any changed_;
  TimePoint now_ GUARDED_BY(mutex_) = {};
  const WallTime wall_start_;
  std::vector<TimePoint> sleeping_until_ GUARDED_BY(mutex_);  // one entry per sleeping thread
  std::size_t wake_ups_ GUARDED_BY(mutex_) = 0;               // counts sleepers that woke, for Advance's settling
};

// Periodic ticks on a Clock, in the manner of a ticker with a one-place channel:
// the first tick comes `interval` after start (or after `first`), later ones every
// `interval` after the previous due time; when the receiver is late, at most one
// tick waits and the ones missed meanwhile are dropped. An interval below one
// clock tick counts as one tick. One receiver at a time.
class Ticker {
 public:
  Ticker(Clock& clock, Clock::Duration interval);
  Ticker(Clock& clock, Clock::Duration first, Clock::Duration interval);

  // Waits for the next tick. False when `stop` fired first.
  bool Wait(std::stop_token stop);

 private:
  Clock& clock_;
  const Clock::Duration interval_;
  Clock::TimePoint next_due_;
};

}  // namespace nexadel
