#pragma once
// What the program hands to the window shell when it builds the application: identity, page
// scripts, the packed local pages, the access check of page calls and the report of a failed
// set-up step. The shell knows nothing else of the program.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lv::shell {

// The shell's own commands with which a page starts and stops listening to events.
inline constexpr std::string_view kListenCommand = "plugin:event|listen";
inline constexpr std::string_view kUnlistenCommand = "plugin:event|unlisten";

// One call from a page, as the access check sees it.
struct Caller {
  std::string_view window;
  std::string_view webview;
  std::string_view url;  // the committed main-frame address of the calling web view
  bool local = false;    // the address is one of the shell's packed pages
};

struct AccessCheck {
  std::function<bool(std::string_view command, const Caller& caller)> allows;
  // The text with which a refused call fails.
  std::function<std::string(std::string_view command)> refusal_text;
};

struct LocalAsset {
  std::string body;
  std::string content_type;  // "text/html; charset=utf-8", ...
};

// The packed pages, served under `scheme`://`host`/.
struct LocalPages {
  std::string scheme;
  std::string host = "localhost";
  std::function<std::optional<LocalAsset>(std::string_view path)> serve;
};

struct ShellOptions {
  std::string identifier;  // application id; names the data folder
  std::string product_name;
  std::string version;
  bool global_page_api = true;
  // Every page of every window gets them, in this order; "__LV_IPC_TOKEN__" in quotes becomes
  // the web view's token.
  std::vector<std::string_view> page_scripts;
  std::string_view default_icon_rgba;  // 32 x 32 RGBA; empty: none
  LocalPages local_pages;
  AccessCheck access;
  // Windows that may capture get stand-in camera and microphone devices (for tests).
  bool mock_capture_devices = false;
  // An error of the set-up step, reported on the main thread before the program ends.
  std::function<void(const std::string& error)> setup_failed;
  // A signal ("SIGTERM", ...) asks the application to quit; told on the main thread before it does.
  std::function<void(std::string_view signal)> quit_signal;
};

}  // namespace lv::shell
