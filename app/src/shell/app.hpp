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
#include "shell/options.hpp"

namespace lv::shell {

class App;

// A second launch hands over to the running instance, which calls this back on the main thread;
// the second process then ends with status 0. The hand-over is a plain activation: the program
// reads no arguments, so the arguments and the working folder arrive empty.
struct SingleInstancePlugin {
  std::function<void(AppHandle&, std::vector<std::string> args, std::string cwd)> on_second_launch;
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

class App : public AppHandle {
 public:
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Runs the event loop; returns the shell's exit status when the application ends.
  int run();

  std::expected<void, std::string> create_window(const WindowOptions& options) override;
  bool has_window(std::string_view label) const override;
  void show(std::string_view label) override;
  void focus(std::string_view label) override;
  void unminimize(std::string_view label) override;
  void close(std::string_view label) override;
  std::optional<std::string> current_url(std::string_view label) const override;
  void eval_script(std::string_view label, std::string_view script) override;
  // $XDG_DATA_HOME joined with the identifier.
  std::filesystem::path data_dir() const override;
  std::expected<void, std::string> set_menu_bar(const MenuBar& menu) override;
  void on_menu_event(std::function<void(AppHandle&, const std::string& id)> handler) override;
  void run_after(std::chrono::nanoseconds delay, std::function<void()> task) override;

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
  void prepare_exec() override;

  struct Impl;

 private:
  friend class Builder;
  explicit App(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Another instance runs (and has been handed this launch where it can be); end with status 0.
struct HandedOver {
  bool operator==(const HandedOver&) const = default;
};
using BuildError = std::variant<HandedOver, std::string>;

// The set-up step: an error ends the program with status 1 after its report; HandedOver ends it
// quietly with status 0.
using SetupFn = std::function<std::expected<void, BuildError>(AppHandle&)>;

class Builder {
 public:
  Builder& plugin(Plugin p);
  // Called once on the main thread when the event loop starts.
  Builder& setup(SetupFn fn);
  Builder& invoke_handler(InvokeHandler handler);
  std::expected<std::unique_ptr<App>, BuildError> build(ShellOptions options);

 private:
  std::vector<Plugin> plugins_;
  SetupFn setup_;
  InvokeHandler handler_;
};

}  // namespace lv::shell
