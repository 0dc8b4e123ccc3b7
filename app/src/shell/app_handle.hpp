#pragma once
// What the program's own code (the command dispatcher, the set-up step, the windows) may ask of
// the running window shell. Implemented over GTK by the shell and by FakeApp in tests.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "shell/ipc.hpp"
#include "shell/menu_model.hpp"
#include "shell/services.hpp"
#include "shell/state.hpp"

namespace lv::shell {

class AppHandle;

enum class PageLoad { started, finished };

// The kind of device a capture request of a page asks for, and the answer to it.
enum class CaptureKind { microphone, camera, other };
enum class CaptureResponse { allow, deny, prompt };

struct WindowOptions {
  std::string label;
  // A local page ("index.html", served from the packed assets) or an external address.
  std::string url;
  bool local = false;
  std::string title;
  int width = 800, height = 600;
  std::optional<std::pair<int, int>> min_size;
  bool resizable = true;
  bool decorations = true;
  bool center = false;
  bool visible = true;  // shown (and focused) once built
  // False: files dropped on the window are taken by nobody (the page never sees them and the
  // view does not open them).
  bool accept_drops = true;
  // The page may ask for camera and microphone (the answers come from `on_capture`).
  bool media_stream = false;
  bool show_menu_bar = false;
  // Runs in every page of the window before the page's own scripts (top frame only).
  std::string init_script;
  // Every page-load event; "finished" only for a load that committed and did not fail.
  std::function<void(AppHandle&, const std::string& url, PageLoad)> on_page_load;
  // Every navigation of the view (top frame and frames): true lets it go on. Unset: all go on.
  std::function<bool(AppHandle&, const std::string& url)> on_navigation;
  // A capture request of the window's page. Unset: refused.
  std::function<CaptureResponse(AppHandle&, std::string_view label, CaptureKind)> on_capture;
  // A CSS colour the window and its view show until the page paints (empty: the theme's).
  std::string background;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Sends an event with a JSON payload to the page of a window (its listeners for that name).
  // Callable from any thread.
  virtual void emit_to(std::string_view label, std::string_view event, const Json& payload) = 0;
  // Runs a task on the main thread, later; callable from any thread.
  virtual void run_on_main(std::function<void()> task) = 0;
  // Runs a task on the main thread once the delay has passed; callable from any thread. The timer
  // belongs to the main loop and ends with it.
  virtual void run_after(std::chrono::nanoseconds delay, std::function<void()> task) = 0;
  virtual StateRegistry& state() = 0;
  virtual Dialogs& dialogs() = 0;
  virtual Clipboard& clipboard() = 0;
  virtual Opener& opener() = 0;

  // Windows, by label. Main thread only; a request for a missing window is ignored.
  // Builds a window with its web view and starts loading its page.
  virtual std::expected<void, std::string> create_window(const WindowOptions& options) = 0;
  virtual bool has_window(std::string_view label) const = 0;
  virtual void show(std::string_view label) = 0;
  virtual void focus(std::string_view label) = 0;  // a hidden window is not shown
  virtual void unminimize(std::string_view label) = 0;
  virtual void close(std::string_view label) = 0;  // as if the user closed it
  // The committed main-frame address of a window's web view; nothing without window.
  virtual std::optional<std::string> current_url(std::string_view label) const = 0;
  virtual void set_title(std::string_view label, std::string_view title) = 0;
  virtual std::optional<std::string> title(std::string_view label) = 0;
  // The progress shown on the application's launcher entry; nothing clears it.
  virtual void set_progress(std::optional<double> fraction) = 0;
  // Runs a script in a window's page; the outcome is not reported.
  virtual void eval_script(std::string_view label, std::string_view script) = 0;

  // Before the process image is replaced by a new program: saves the window state and gives up
  // the single-instance name, so that the new program starts as the first instance.
  virtual void prepare_exec() = 0;

  // The application's data folder; empty when the shell can give none.
  virtual std::filesystem::path data_dir() const = 0;

  // The application-wide menu bar and the handler of its ordinary items (main thread).
  virtual std::expected<void, std::string> set_menu_bar(const MenuBar& menu) = 0;
  virtual void on_menu_event(std::function<void(AppHandle&, const std::string& id)> handler) = 0;
};

}  // namespace lv::shell
