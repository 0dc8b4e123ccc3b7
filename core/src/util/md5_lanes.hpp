#pragma once
// MD5 of several byte strings at once: on a processor with AVX2, eight strings go side by side
// through one pass, one per 32-bit lane, which costs about what one string costs alone. MD5 is a
// chain over the blocks of one string, so a single string cannot go faster; many small ones can.
// Without AVX2 each string is hashed on its own.
#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace lv {

using Md5Digest = std::array<std::uint8_t, 16>;

inline constexpr std::size_t kMd5Lanes = 8;

// The MD5 of each input, in the same order; `out` has one entry per input. Any number of
// inputs, of any lengths (lanes whose input ends early sit idle while the others go on).
// Allocates nothing and cannot fail.
void md5_many(std::span<const std::span<const std::uint8_t>> inputs, std::span<Md5Digest> out) noexcept;

// The MD5s that threads working side by side need, computed eight at a time: each thread hands
// its bytes in when they are ready and asks for the digest when it needs it (an upload: after
// its request). Whoever asks first, or hands in the eighth, hashes its own with up to seven
// waiting ones; a thread whose bytes another thread is hashing waits for that to end.
class Md5Batcher {
 public:
  // One input handed in. The bytes must stay as they are, and the request in place, until the
  // digest is taken or the request is gone (its end takes it back, waiting if it is being hashed).
  class Request {
   public:
    Request(Md5Batcher& batcher, std::span<const std::uint8_t> bytes);
    ~Request();
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    // The digest; hashed now if nobody has yet.
    Md5Digest digest();

   private:
    friend class Md5Batcher;
    enum class State { Waiting, Hashing, Done };
    Md5Batcher& batcher_;
    std::span<const std::uint8_t> bytes_;
    State state_ = State::Waiting;
    Md5Digest digest_{};
  };

  Md5Batcher() = default;
  Md5Batcher(const Md5Batcher&) = delete;
  Md5Batcher& operator=(const Md5Batcher&) = delete;

 private:
  // With the lock held: takes `first` (when given) and the oldest waiting requests, up to eight,
  // and hashes them with the lock let go meanwhile.
  void hash_batch(std::unique_lock<std::mutex>& lock, Request* first);
  void wait_while_hashing(std::unique_lock<std::mutex>& lock, Request& r);

  std::mutex mutex_;
  std::condition_variable hashed_;
  std::vector<Request*> waiting_;
  int sleepers_ = 0;  // threads waiting for a batch another thread hashes
};

}  // namespace lv
