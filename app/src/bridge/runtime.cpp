/*
 * Runs jobs on fixed worker pools or on detached threads of their own, and counts them with
 * tokens. A token is taken when work is accepted and released after the work and what it captured
 * are gone, so a count of zero means that nothing is queued or running. Closing a pool refuses new
 * jobs but still runs the queued ones.
 */
#include "bridge/runtime.hpp"

#include <pthread.h>

#include <utility>

#include "base/problem.hpp"

namespace lv::bridge {

WorkTracker::Token WorkTracker::enter() {
  std::lock_guard lock(mutex_);
  ++count_;
  return Token(this);
}

void WorkTracker::leave() {
  std::lock_guard lock(mutex_);
  // Notifying under the lock keeps a waiter from returning, and perhaps destroying the tracker,
  // before this call is over.
  if (--count_ == 0) quiet_.notify_all();
}

std::size_t WorkTracker::busy() const {
  std::lock_guard lock(mutex_);
  return count_;
}

bool WorkTracker::wait_quiet(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return quiet_.wait_for(lock, timeout, [&] { return count_ == 0; });
}

TaskPool::TaskPool(std::string name, std::size_t threads, WorkTracker& tracker)
    : name_(std::move(name)), tracker_(tracker) {
  // With no worker, accepted jobs would stay queued and counted for good.
  if (threads == 0) threads = 1;
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

TaskPool::~TaskPool() { shutdown(); }

void TaskPool::shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (closing_ && workers_.empty()) return;
    closing_ = true;
  }
  ready_.notify_all();
  for (auto& w : workers_) {
    if (!w.joinable()) continue;
    // A job that drops the last share of the pool's owner must not join its own thread.
    if (w.get_id() == std::this_thread::get_id())
      w.detach();
    else
      w.join();
  }
  workers_.clear();
}

bool TaskPool::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (closing_) return false;
    // The token is taken before a worker can see the job, so the count cannot miss it.
    queue_.emplace_back(std::move(job), tracker_.enter());
  }
  ready_.notify_one();
  return true;
}

void TaskPool::work() {
  for (;;) {
    std::pair<std::function<void()>, WorkTracker::Token> job;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return closing_ || !queue_.empty(); });
      // Tested after the wait, so a closing pool first empties its queue.
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs without the lock, so a job may post to its own pool.
    guarded(name_, job.first);
    job.first = nullptr;  // what the job held goes before the work is counted as done
    // The pair's destructor would drop the token before the function, as members go in reverse
    // order.
    job.second.release();
  }
}

Runtime::Runtime(std::size_t task_threads, std::size_t blocking_threads)
    : tasks("bridge task", task_threads, tracker),
      blocking("bridge blocking task", blocking_threads, tracker) {}

// The task pool drains first, while its jobs can still post to the blocking pool. Member
// destruction alone would close them the other way round.
Runtime::~Runtime() {
  tasks.shutdown();
  blocking.shutdown();
}

namespace {

// Lives on the heap because the starting call returns while the thread still uses it.
struct ThreadStart {
  std::string what;
  std::function<void()> body;
  WorkTracker::Token token;
};

}  // namespace

bool start_tracked_thread(Runtime& runtime, std::string_view what, std::size_t stack_bytes,
                          std::function<void()> body) {
  if (runtime.refuse_threads.load()) return false;
  // Counted before the thread exists, so a wait begun right after this call includes it.
  auto start =
      std::make_unique<ThreadStart>(ThreadStart{std::string(what), std::move(body), runtime.tracker.enter()});
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  if (stack_bytes != 0) pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        std::unique_ptr<ThreadStart> s(static_cast<ThreadStart*>(data));
        guarded(s->what, s->body);
        s->body = nullptr;
        s->token.release();
        return nullptr;
      },
      start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;  // `start` and its token go: nothing is counted
  // The thread owns the object now and may already have deleted it; release only forgets the
  // pointer.
  start.release();
  return true;
}

}  // namespace lv::bridge
