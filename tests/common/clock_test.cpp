/*
 * Drives a clock whose time moves only when the test advances it, and the ticker built on it, from
 * threads that sleep in simulated time. The usual order is to start the sleeping threads, wait
 * until the clock reports them asleep, then advance time or fire a stop, and join before reading
 * the results. The last test uses the real clock, so it checks against generous real-time bounds
 * instead of exact instants.
 */
#include "common/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace nexadel {
namespace {

using std::chrono::seconds;

TEST(SimulatedClockTest, SleepersWakeInDeadlineOrderAsTimeAdvances) {
  SimulatedClock clock;
  std::mutex mutex;
  std::vector<int> woke;
  std::vector<std::jthread> sleepers;
  for (int delay : {30, 10, 20}) {
    sleepers.emplace_back([&, delay] {
      ASSERT_TRUE(clock.SleepFor(seconds(delay), {}));
      // The sleepers share the vector, and two of them can wake during the same advance.
      std::lock_guard lock(mutex);
      woke.push_back(delay);
    });
  }
  // Each sleep must be registered before time moves: a thread that started late would count its
  // delay from the advanced time and wake out of turn.
  ASSERT_TRUE(clock.WaitForSleepers(3));
  clock.Advance(seconds(15), std::chrono::milliseconds(50));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(woke, std::vector<int>({10}));
  }
  clock.Advance(seconds(60), std::chrono::milliseconds(50));
  // Clearing the vector joins the threads, so the vector of wake-ups can then be read without the
  // lock.
  sleepers.clear();
  EXPECT_EQ(woke, std::vector<int>({10, 20, 30}));
}

TEST(SimulatedClockTest, StopEndsASleepAtOnceWithoutMovingTime) {
  SimulatedClock clock;
  std::stop_source stop;
  const auto start = clock.Now();
  // -1 means the sleep has not returned, which keeps that case apart from a false result.
  std::atomic<int> outcome{-1};
  std::jthread sleeper([&] { outcome = clock.SleepFor(std::chrono::hours(1), stop.get_token()) ? 1 : 0; });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  stop.request_stop();
  sleeper.join();
  EXPECT_EQ(outcome, 0);
  EXPECT_EQ(clock.Now(), start);
  EXPECT_FALSE(clock.SleepFor(seconds(1), stop.get_token())) << "a fired stop ends the next sleep too";
}

TEST(SimulatedClockTest, WallTimeFollowsTheSimulatedTime) {
  SimulatedClock clock;
  const auto wall = clock.WallNow();
  clock.Advance(std::chrono::minutes(3));
  EXPECT_EQ(clock.WallNow() - wall, std::chrono::minutes(3));
}

TEST(TickerTest, TicksEveryIntervalAndDropsTheOnesMissedByALateReceiver) {
  SimulatedClock clock;
  // First tick after 5 s, then one every 20 s: due at 5, 25, 45, 65 and 85 s.
  Ticker ticker(clock, seconds(5), seconds(20));
  std::mutex mutex;
  std::vector<long> tick_times;
  auto ticks_seen = [&] {
    std::lock_guard lock(mutex);
    return tick_times.size();
  };
  const auto start = clock.Now();
  auto seconds_since_start = [&] { return std::chrono::duration_cast<seconds>(clock.Now() - start).count(); };
  std::jthread receiver([&] {
    for (int i = 0; i < 4; ++i) {
      if (!ticker.Wait({})) return;
      {
        std::lock_guard lock(mutex);
        tick_times.push_back(seconds_since_start());
      }
      // The second tick's work takes 50 s: the tick at 45 s waits, the one at 65 s is dropped.
      if (i == 1) clock.SleepFor(seconds(50), {});
    }
  });
  // The round limit ends the loop even if ticks stop coming: 20 rounds of 5 s reach 100 s, past
  // the last expected tick at 85 s.
  for (int i = 0; i < 20 && ticks_seen() < 4; ++i) {
    clock.WaitForSleepers(1, std::chrono::milliseconds(500));
    clock.Advance(seconds(5), std::chrono::milliseconds(20));
  }
  receiver.join();
  // The receiver takes the tick at 25 s and is busy until 75 s, when it gets the one held since 45
  // s. The schedule does not shift, so the next tick comes at 85 s, not 95 s.
  EXPECT_EQ(tick_times, std::vector<long>({5, 25, 75, 85}));
}

TEST(TickerTest, StopEndsTheWait) {
  SimulatedClock clock;
  Ticker ticker(clock, seconds(20));
  std::stop_source stop;
  // Declared last, so it is joined first, while the ticker and the stop source it refers to still
  // exist.
  std::jthread receiver([&] { EXPECT_FALSE(ticker.Wait(stop.get_token())); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  stop.request_stop();
}

TEST(TickerTest, AZeroIntervalTicksWithoutDividingByIt) {
  SimulatedClock clock;
  Ticker ticker(clock, seconds(0));
  EXPECT_TRUE(ticker.Wait({})) << "the first tick is due at once";
  clock.Advance(seconds(5));
  EXPECT_TRUE(ticker.Wait({})) << "a late receiver still gets its one waiting tick";
}

TEST(RealClockTest, StopWakesASleeperLongBeforeItsDeadline) {
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(RealClock().SleepFor(std::chrono::hours(1), stop.get_token()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));
  EXPECT_TRUE(RealClock().SleepFor(std::chrono::milliseconds(1), {}));
}

}  // namespace
}  // namespace nexadel
