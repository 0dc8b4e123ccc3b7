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
}  // namespace

void set_fatal_hook(FatalHook h) {
  std::lock_guard lock(g_mutex);
  hook() = std::move(h);
}

void fatal(const std::string& message) {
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

}  // namespace lv
