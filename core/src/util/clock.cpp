/*
 * Implements real time on the steady clock, and a fake time that moves only through waits and
 * advance(). The fake's waits record their length and return without sleeping; its mutex guards
 * the time, the records and the hook, so threads can share one instance.
 */
#include "util/clock.hpp"

#include <random>
#include <thread>

namespace lv {
namespace {

class SystemClock final : public Clock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(Duration d) override { std::this_thread::sleep_for(d); }
  bool sleep_unless(Duration d, const std::atomic<bool>& stop) override {
    // The flag is set without a notification, so the wait looks at it in short slices.
    constexpr Duration kSlice{50};
    const auto end = std::chrono::steady_clock::now() + d;
    for (;;) {
      if (stop.load()) return false;
      const auto now = std::chrono::steady_clock::now();
      if (now >= end) return true;
      // The last slice is cut to the time left, so a 120 ms wait sleeps about 50, 50 and 20.
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kSlice, end - now));
    }
  }
  std::uint64_t uniform(std::uint64_t lo, std::uint64_t hi) override {
    // Drawing changes the engine's state, which callers on several threads share.
    std::lock_guard lock(mutex_);
    return std::uniform_int_distribution<std::uint64_t>(lo, hi)(engine_);
  }

 private:
  std::mutex mutex_;
  std::mt19937_64 engine_{std::random_device{}()};
};

}  // namespace

std::shared_ptr<Clock> system_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

Clock::TimePoint FakeClock::now() {
  std::lock_guard lock(mutex_);
  return now_;
}

void FakeClock::sleep_for(Duration d) {
  std::lock_guard lock(mutex_);
  sleeps_.push_back(d);
  now_ += d;
}

bool FakeClock::sleep_unless(Duration d, const std::atomic<bool>& stop) {
  std::function<void(Duration)> hook;
  {
    // The hook is copied so that it can run unlocked; a call to now() or advance() from it would
    // otherwise deadlock.
    std::lock_guard lock(mutex_);
    sleeps_.push_back(d);
    ++stoppable_;
    hook = hook_;
  }
  // A flag that is set already skips the hook, but the wait stays recorded.
  if (stop.load()) return false;
  if (hook) hook(d);
  if (stop.load()) return false;
  advance(d);
  return true;
}

std::size_t FakeClock::stoppable_sleeps() const {
  std::lock_guard lock(mutex_);
  return stoppable_;
}

void FakeClock::on_stoppable_sleep(std::function<void(Duration)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

// Halving the difference avoids the overflow that lo + hi could cause; it needs lo <= hi.
std::uint64_t FakeClock::uniform(std::uint64_t lo, std::uint64_t hi) { return lo + (hi - lo) / 2; }

std::vector<Clock::Duration> FakeClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

void FakeClock::advance(Duration d) {
  std::lock_guard lock(mutex_);
  now_ += d;
}

}  // namespace lv
