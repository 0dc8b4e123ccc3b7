#pragma once
// Time as the pipeline sees it: a monotonic reading, waits, and the random part of back-offs.
// Production uses `system_clock()`; tests hand in a `FakeClock` so that back-offs and timers take
// no real time.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace lv {

class Clock {
 public:
  using Duration = std::chrono::milliseconds;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint now() = 0;
  virtual void sleep_for(Duration d) = 0;
  // Waits `d` unless `stop` is set first: returns at once when it is set already, and within
  // a tenth of a second when it is set during the wait. True when the whole wait passed.
  // This default (for clocks that only count) waits the whole time and then reads the flag.
  virtual bool sleep_unless(Duration d, const std::atomic<bool>& stop) {
    if (stop.load()) return false;
    sleep_for(d);
    return !stop.load();
  }
  // A whole number drawn uniformly from lo..=hi.
  virtual std::uint64_t uniform(std::uint64_t lo, std::uint64_t hi) = 0;
};

// The real clock (steady clock, real sleeps, a thread-safe random source).
std::shared_ptr<Clock> system_clock();

// Advances its own time by every wait, at once, and remembers the waits.
class FakeClock final : public Clock {
 public:
  TimePoint now() override;
  void sleep_for(Duration d) override;
  // Records the wait as a stop-aware one, runs the hook (which may set `stop`), and advances
  // the time only when the flag is not set.
  bool sleep_unless(Duration d, const std::atomic<bool>& stop) override;
  // The middle of the range, so tests know the exact wait.
  std::uint64_t uniform(std::uint64_t lo, std::uint64_t hi) override;

  // Every wait, stop-aware ones included, in order.
  std::vector<Duration> sleeps() const;
  // How many of them were stop-aware.
  std::size_t stoppable_sleeps() const;
  void advance(Duration d);
  // Called at the start of every stop-aware wait, outside the clock's lock.
  void on_stoppable_sleep(std::function<void(Duration)> hook);

 private:
  mutable std::mutex mutex_;
  TimePoint now_{};
  std::vector<Duration> sleeps_;
  std::size_t stoppable_ = 0;
  std::function<void(Duration)> hook_;
};

}  // namespace lv
