#pragma once
// The one way a broken invariant ends: the hook (the program's unexpected-problem report) is
// told the message, then the process aborts. Never used for ordinary errors.
#include <functional>
#include <string>

namespace lv {

using FatalHook = std::function<void(const std::string& message)>;

// Installs the hook called before aborting; the default writes the message to standard error.
void set_fatal_hook(FatalHook hook);

[[noreturn]] void fatal(const std::string& message);

}  // namespace lv
