#pragma once
// The window shell over GTK 3 and WebKitGTK 4.1: one application, web-view windows by label,
// the page object and its IPC channel, events, managed state, packed local pages and the
// plugins (single instance, window state, dialogs, opener, clipboard, updater).
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "shell/app_handle.hpp"
#include "shell/ipc.hpp"
#include "shell_context.hpp"

namespace lv::shell {

class App;

// A second launch hands over to the running instance, which calls this back on the main thread;
// the second process then ends with status 0. The hand-over is a plain activation: the program
// reads no arguments, so the arguments and the working folder arrive empty.
struct SingleInstancePlugin {
  std::function<void(App&, std::vector<std::string> args, std::string cwd)> on_second_launch;
};
// Remembers size, position, maximised state, decorations and full-screen state of every window
// but the denied ones, in the data folder.
struct WindowStatePlugin {
  std::set<std::string> denied;
  std::string file_name = ".window-state.json";
};
struct DialogPlugin {};
struct OpenerPlugin {};
struct ClipboardPlugin {};
// Holds the update settings of the configuration; the update flow uses them.
struct UpdaterPlugin {};
using Plugin = std::variant<SingleInstancePlugin, WindowStatePlugin, DialogPlugin, OpenerPlugin,
                            ClipboardPlugin, UpdaterPlugin>;

enum class PageLoad { started, finished };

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
  // Runs in every page of the window before the page's own scripts (top frame only).
  std::string init_script;
  std::function<void(App&, const std::string& url, PageLoad)> on_page_load;
};

class App : public AppHandle {
 public:
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Runs the event loop; returns the shell's exit status when the application ends.
  int run();

  // Builds a window with its web view and starts loading its page. Main thread only.
  std::expected<void, std::string> create_window(const WindowOptions& options);
  bool has_window(const std::string& label) const;
  // Window requests; a missing window is ignored. Main thread only.
  void show(const std::string& label);
  void focus(const std::string& label);  // a hidden window is not shown
  void unminimize(const std::string& label);
  void close(const std::string& label);  // as if the user closed it
  // The committed main-frame address of a window's web view.
  std::optional<std::string> current_url(const std::string& label) const;

  // The application's data folder ($XDG_DATA_HOME joined with the identifier).
  std::filesystem::path data_dir() const;
  const ShellContext& context() const;

  void emit_to(std::string_view label, std::string_view event, const Json& payload) override;
  void run_on_main(std::function<void()> task) override;
  StateRegistry& state() override;
  Dialogs& dialogs() override;
  Clipboard& clipboard() override;
  Opener& opener() override;
  // Callable from any thread; the window changes later, on the main thread.
  void set_title(std::string_view label, std::string_view title) override;
  std::optional<std::string> title(std::string_view label) override;
  void set_progress(std::optional<double> fraction) override;
  // Before this process is replaced by another program: saves the state of every window and
  // gives up the single-instance name. Main thread only.
  void prepare_exec();

  struct Impl;

 private:
  friend class Builder;
  explicit App(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

using SetupFn = std::function<std::expected<void, std::string>(App&)>;

// Another instance runs and has been handed this launch; end with status 0.
struct HandedOver {};
using BuildError = std::variant<HandedOver, std::string>;

class Builder {
 public:
  Builder& plugin(Plugin p);
  // Called once on the main thread when the event loop starts; an error ends the program.
  Builder& setup(SetupFn fn);
  Builder& invoke_handler(InvokeHandler handler);
  std::expected<std::unique_ptr<App>, BuildError> build(ShellContext context);

 private:
  std::vector<Plugin> plugins_;
  SetupFn setup_;
  InvokeHandler handler_;
};

}  // namespace lv::shell
