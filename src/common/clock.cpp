/*
 * Supplies the system clock, a simulated clock and a periodic ticker that runs on either. In
 * SimulatedClock, sleepers and the advancing thread meet through one mutex and one condition
 * variable: a sleeper records its deadline and waits, Advance moves the time and notifies, and the
 * woken sleeper removes its entry and raises the count that Advance watches. Ticker keeps only its
 * next due time and leaves blocking to SleepUntil.
 */
#include "common/clock.h"

#include <algorithm>

namespace nexadel {
namespace {

class SystemClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }

  bool SleepUntil(TimePoint deadline, std::stop_token stop) override {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    // The predicate never holds, so a spurious wake-up goes back to waiting and only the deadline
    // or a stop ends the call.
    woken.wait_until(lock, stop, deadline, [] { return false; });
    return !stop.stop_requested();
  }
};

}  // namespace

Clock& RealClock() {
  static SystemClock clock;
  return clock;
}

SimulatedClock::SimulatedClock(WallTime wall_start) : wall_start_(wall_start) {}

Clock::TimePoint SimulatedClock::Now() const {
  MutexLock lock(mutex_);
  return now_;
}

Clock::WallTime SimulatedClock::WallNow() const {
  MutexLock lock(mutex_);
  return wall_start_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(now_.time_since_epoch());
}

bool SimulatedClock::SleepUntil(TimePoint deadline, std::stop_token stop) {
  MutexLock lock(mutex_);
  if (stop.stop_requested()) return false;
  if (deadline <= now_) return true;
  sleeping_until_.push_back(deadline);
  // Tells WaitForSleepers and a settling Advance that the number of sleepers has grown.
  changed_.notify_all();
  const bool reached = changed_.wait(mutex_, stop, [&]() REQUIRES(mutex_) { return now_ >= deadline; });
  // Equal deadlines are interchangeable, so erasing the first match removes one entry even when
  // several threads share the deadline.
  sleeping_until_.erase(std::find(sleeping_until_.begin(), sleeping_until_.end(), deadline));
  ++wake_ups_;
  changed_.notify_all();
  return reached;
}

void SimulatedClock::Advance(Duration duration, std::chrono::milliseconds settle) {
  MutexLock lock(mutex_);
  const TimePoint target = now_ + duration;
  for (;;) {
    const auto deadlines = DeadlinesLocked();
    const auto next = std::find_if(deadlines.begin(), deadlines.end(), [&](TimePoint d) { return d <= target; });
    if (next == deadlines.end()) break;
    // An entry already due may still be listed because its thread has not run yet; max keeps time
    // from moving back to it.
    now_ = std::max(now_, *next);
    const TimePoint now = now_;
    // With sleepers at 5, 5 and 9 and the time now 5, due is 2 and others is 1: the first wait
    // below expects two more wake-ups, the second three sleepers again.
    const auto due = static_cast<std::size_t>(
        std::count_if(sleeping_until_.begin(), sleeping_until_.end(), [now](TimePoint d) { return d <= now; }));
    const std::size_t others = sleeping_until_.size() - due;
    const std::size_t woken_before = wake_ups_;
    changed_.notify_all();
    // Let the woken threads run until they sleep again (or the settle time passes).
    changed_.wait_for(mutex_, settle, [&]() REQUIRES(mutex_) { return wake_ups_ >= woken_before + due; });
    changed_.wait_for(mutex_, settle, [&]() REQUIRES(mutex_) { return sleeping_until_.size() >= others + due; });
  }
  now_ = std::max(now_, target);
  changed_.notify_all();
}

bool SimulatedClock::WaitForSleepers(std::size_t count, std::chrono::milliseconds limit) {
  MutexLock lock(mutex_);
  return changed_.wait_for(mutex_, limit, [&]() REQUIRES(mutex_) { return sleeping_until_.size() >= count; });
}

std::size_t SimulatedClock::Sleepers() const {
  MutexLock lock(mutex_);
  return sleeping_until_.size();
}

std::vector<Clock::TimePoint> SimulatedClock::DeadlinesLocked() const {
  std::vector<TimePoint> deadlines = sleeping_until_;
  std::sort(deadlines.begin(), deadlines.end());
  return deadlines;
}

Ticker::Ticker(Clock& clock, Clock::Duration interval) : Ticker(clock, interval, interval) {}

// The lower bound of one clock tick also keeps the division in Wait from dividing by zero.
Ticker::Ticker(Clock& clock, Clock::Duration first, Clock::Duration interval)
    : clock_(clock), interval_(std::max(interval, Clock::Duration(1))), next_due_(clock.Now() + first) {}

bool Ticker::Wait(std::stop_token stop) {
  const Clock::TimePoint now = clock_.Now();
  if (now >= next_due_) {
    // A tick has been waiting; the ones missed since are dropped.
    const auto missed = (now - next_due_) / interval_;
    // Due at 10 with interval 5 and now 22, missed is 2 and the next due time is 25, so ticks stay
    // on their original grid.
    next_due_ += interval_ * (missed + 1);
    return !stop.stop_requested();
  }
  // A stop leaves next_due_ unchanged, so the same tick is still due on a later call.
  if (!clock_.SleepUntil(next_due_, stop)) return false;
  next_due_ += interval_;
  return true;
}

}  // namespace nexadel
