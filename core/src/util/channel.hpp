#pragma once
// A bounded first-in-first-out channel between one producer thread and one consumer.
//
// `send` waits while the channel is full and fails once the receiving side has closed (nobody
// will read any more). `close` from the sending side ends the stream after the items already
// queued: they are all still received. Either side closes when its object goes away.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace lv {

template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Waits for room; false when the receiver has closed (the item is dropped).
  bool send(T item) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return receiver_closed_ || items_.size() < capacity_; });
    if (receiver_closed_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  // The next item; nullopt once the sender has closed and every queued item was taken.
  std::optional<T> receive() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return sender_closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return item;
  }

  // The sender is done: the receiver gets what is queued, then the end.
  void close_sender() {
    std::lock_guard lock(mutex_);
    sender_closed_ = true;
    not_empty_.notify_all();
  }

  // The receiver is gone: queued items are dropped and every later send fails.
  void close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_closed_ = true;
    items_.clear();
    not_full_.notify_all();
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable not_full_, not_empty_;
  std::deque<T> items_;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
};

}  // namespace lv
