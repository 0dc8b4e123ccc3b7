#pragma once
// Time as the pipeline sees it: a monotonic reading, waits, and the random part of back-offs.
// Production uses `system_clock()`; tests hand in a `FakeClock` so that back-offs and timers take
// no real time.
#include <chrono>
#include <cstdint>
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
  // The middle of the range, so tests know the exact wait.
  std::uint64_t uniform(std::uint64_t lo, std::uint64_t hi) override;

  std::vector<Duration> sleeps() const;
  void advance(Duration d);

 private:
  mutable std::mutex mutex_;
  TimePoint now_{};
  std::vector<Duration> sleeps_;
};

}  // namespace lv
