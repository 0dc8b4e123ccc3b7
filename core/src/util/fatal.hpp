#pragma once
// The one way a broken invariant ends: the hook (the program's unexpected-problem report) is
// told the message, then the process aborts. Never used for ordinary errors.
//
// Inside a FatalScope (the guarded entry of a thread or task) a failed check throws FatalCheck
// instead, so that only that work ends; the scope's owner reports it.
#include <functional>
#include <source_location>
#include <string>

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

}  // namespace lv
