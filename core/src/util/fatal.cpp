/*
 * Ends the process on a failed check, or throws when the calling thread is inside a FatalScope; a
 * relay carries the first failure from inner threads to their owner.
 */
#include "util/fatal.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace lv {
namespace {
std::mutex g_mutex;
FatalHook& hook() {
  static FatalHook h;
  return h;
}
thread_local int t_scopes = 0;
}  // namespace

FatalScope::FatalScope() { ++t_scopes; }
FatalScope::~FatalScope() { --t_scopes; }

void set_fatal_hook(FatalHook h) {
  std::lock_guard lock(g_mutex);
  hook() = std::move(h);
}

void fatal(const std::string& message, std::source_location where) {
  if (t_scopes > 0) throw FatalCheck{message, where};
  // The hook is copied and called unlocked, so it may itself call set_fatal_hook without a
  // deadlock.
  FatalHook h;
  {
    std::lock_guard lock(g_mutex);
    h = hook();
  }
  if (h) {
    h(message);
  } else {
    std::fprintf(stderr, "fatal: %s\n", message.c_str());
  }
  std::abort();
}

void fatal(const FatalCheck& check) { fatal(check.message, check.where); }

void FatalRelay::keep(std::exception_ptr failure) noexcept {
  std::lock_guard lock(mutex_);
  if (!first_) first_ = std::move(failure);
  failed_.store(true);
}

void FatalRelay::raise() {
  if (!failed_.load()) return;
  std::exception_ptr first;
  {
    std::lock_guard lock(mutex_);
    first = first_;
  }
  // Only a FatalCheck is turned back into fatal(); other exceptions leave this function unchanged.
  try {
    std::rethrow_exception(first);
  } catch (const FatalCheck& check) {
    fatal(check);
  }
}

}  // namespace lv
