#pragma once
// Limits how many pieces of work run at once. The limit is explicit and can be changed while
// work runs: lowering it never stops running work, it only holds back new starts until fewer
// than the limit are in use.
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace lv {

class Limiter {
 public:
  explicit Limiter(std::size_t limit) : limit_(limit) {}

  // Waits until fewer than `limit` are in use, then takes one.
  void acquire() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return in_use_ < limit_; });
    ++in_use_;
  }

  void release() {
    std::lock_guard lock(mutex_);
    if (in_use_ > 0) --in_use_;
    changed_.notify_all();
  }

  void set_limit(std::size_t limit) {
    std::lock_guard lock(mutex_);
    limit_ = limit;
    changed_.notify_all();
  }

  std::size_t limit() const {
    std::lock_guard lock(mutex_);
    return limit_;
  }
  std::size_t in_use() const {
    std::lock_guard lock(mutex_);
    return in_use_;
  }

  // Releases one use when it goes out of scope.
  class Permit {
   public:
    explicit Permit(Limiter* l) : limiter_(l) {}
    Permit(Permit&& o) noexcept : limiter_(o.limiter_) { o.limiter_ = nullptr; }
    Permit& operator=(Permit&&) = delete;
    Permit(const Permit&) = delete;
    ~Permit() {
      if (limiter_ != nullptr) limiter_->release();
    }

   private:
    Limiter* limiter_;
  };

  Permit take() {
    acquire();
    return Permit(this);
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t limit_;
  std::size_t in_use_ = 0;
};

}  // namespace lv
