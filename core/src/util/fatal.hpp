#pragma once
// The one way a broken invariant ends: the hook (the program's unexpected-problem report) is
// told the message, then the process aborts. Never used for ordinary errors.
//
// Inside a FatalScope (the guarded entry of a thread or task) a failed check throws FatalCheck
// instead, so that only that work ends; the scope's owner reports it. The inner threads of a
// scan or an import run (its hashing threads, its upload threads) hand theirs, and any exception
// that would leave them, to the thread that owns the work through a FatalRelay.
#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <source_location>
#include <string>
#include <utility>

namespace lv {

using FatalHook = std::function<void(const std::string& message)>;

// Installs the hook called before aborting; the default writes the message to standard error.
void set_fatal_hook(FatalHook hook);

struct FatalCheck {
  std::string message;
  std::source_location where;
};

// While one lives on this thread, fatal() throws FatalCheck. Scopes nest.
class FatalScope {
 public:
  FatalScope();
  ~FatalScope();
  FatalScope(const FatalScope&) = delete;
  FatalScope& operator=(const FatalScope&) = delete;
};

[[noreturn]] void fatal(const std::string& message,
                        std::source_location where = std::source_location::current());
// Fails a check that failed elsewhere again, on this thread.
[[noreturn]] void fatal(const FatalCheck& check);

// Carries a failed check, or any exception, from the inner threads of one scan or run to the
// thread that owns it. The owner raises it as its own: inside the owner's guarded entry the
// whole work ends and is reported once; outside one the process ends, as for any failed check.
class FatalRelay {
 public:
  // On an inner thread: runs `fn` in a FatalScope. A failed check or an exception (of any type)
  // ends `fn` and is kept (the first, when several come); false then.
  template <class F>
  bool run(F&& fn) {
    try {
      FatalScope scope;
      std::forward<F>(fn)();
      return true;
    } catch (...) {
      keep(std::current_exception());
      return false;
    }
  }
  // A check failed or an exception ended an inner thread's part: the others may end theirs early.
  bool failed() const { return failed_.load(); }
  // On the owner's thread: fails the kept check here, or throws the kept exception again;
  // returns when nothing was kept.
  void raise();

 private:
  void keep(std::exception_ptr failure) noexcept;
  std::atomic<bool> failed_{false};
  std::mutex mutex_;
  std::exception_ptr first_;
};

}  // namespace lv
