#pragma once
// What the program's own code (the command dispatcher, the set-up step) may ask of the running
// window shell. Implemented over GTK by the shell and by FakeApp in tests.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/ipc.hpp"
#include "shell/services.hpp"
#include "shell/state.hpp"

namespace lv::shell {

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Sends an event with a JSON payload to the page of a window (its listeners for that name).
  // Callable from any thread.
  virtual void emit_to(std::string_view label, std::string_view event, const Json& payload) = 0;
  // Runs a task on the main thread, later; callable from any thread.
  virtual void run_on_main(std::function<void()> task) = 0;
  virtual StateRegistry& state() = 0;
  virtual Dialogs& dialogs() = 0;
  virtual Clipboard& clipboard() = 0;
  virtual Opener& opener() = 0;
  virtual void set_title(std::string_view label, std::string_view title) = 0;
  virtual std::optional<std::string> title(std::string_view label) = 0;
  virtual void set_progress(std::optional<double> fraction) = 0;
};

}  // namespace lv::shell
