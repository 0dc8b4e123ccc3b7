#pragma once
// Where the bridge's work runs, and how it is counted so that nothing outlives the program.
//
//   state.runtime->tasks.post([...] { ... });      // short and network work ("async run time")
//   state.runtime->blocking.post([...] { ... });   // drive work that may wait long
//   start_tracked_thread(*state.runtime, "scan", 2 << 20, [...] { ... });  // long work of its own
//
// The update loop and the manual update checks run on tracked threads too: the set-up step hands
// the update flow a starter that calls start_tracked_thread on this runtime.
// Every job posted or started here is counted by the runtime's WorkTracker from the moment it is
// accepted until it has returned; `wait_quiet` waits for the count to reach zero (tests, quit).
// Every job runs inside `guarded` (base/problem.hpp): an exception or a failed fatal check ends
// only that job and is reported once as an unexpected problem; the program runs on.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace lv::bridge {

// Counts work in flight.
class WorkTracker {
 public:
  // One unit of counted work; the count drops when the token goes.
  class Token {
   public:
    Token() = default;
    explicit Token(WorkTracker* t) : tracker_(t) {}
    Token(Token&& o) noexcept : tracker_(std::exchange(o.tracker_, nullptr)) {}
    Token& operator=(Token&& o) noexcept {
      if (this != &o) {
        release();
        tracker_ = std::exchange(o.tracker_, nullptr);
      }
      return *this;
    }
    ~Token() { release(); }
    void release() {
      if (tracker_ != nullptr) std::exchange(tracker_, nullptr)->leave();
    }

   private:
    WorkTracker* tracker_ = nullptr;
  };

  Token enter();
  std::size_t busy() const;
  // True when the count reached zero before the time ran out.
  bool wait_quiet(std::chrono::milliseconds timeout) const;

 private:
  void leave();
  mutable std::mutex mutex_;
  mutable std::condition_variable quiet_;
  std::size_t count_ = 0;
};

// A fixed number of worker threads taking jobs in order from one queue.
class TaskPool {
 public:
  TaskPool(std::string name, std::size_t threads, WorkTracker& tracker);
  ~TaskPool();  // finishes the queued jobs, then joins the workers
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues the job; false (job dropped) once the pool is shutting down. Exceptions escaping the
  // job are reported as unexpected problems.
  bool post(std::function<void()> job);
  std::size_t size() const { return workers_.size(); }
  void shutdown();

 private:
  void work();
  std::string name_;
  WorkTracker& tracker_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::pair<std::function<void()>, WorkTracker::Token>> queue_;
  bool closing_ = false;
  std::vector<std::thread> workers_;
};

// The pools and the tracker of one program run, held by AppState.
struct Runtime {
  explicit Runtime(std::size_t task_threads = 8, std::size_t blocking_threads = 8);
  ~Runtime();
  WorkTracker tracker;  // declared first: the pools count on it
  // Tests set this to see how callers cope with a thread that cannot be started.
  std::atomic<bool> refuse_threads{false};
  TaskPool tasks;     // the asynchronous commands, reviews and retries
  TaskPool blocking;  // drive listing, set-up, cleaning and ejecting
};

// Starts an operating-system thread with the given stack size that runs `body` (guarded) and is
// counted by the tracker; detached. False when the thread could not be started (nothing runs).
bool start_tracked_thread(Runtime& runtime, std::string_view what, std::size_t stack_bytes,
                          std::function<void()> body);

}  // namespace lv::bridge
