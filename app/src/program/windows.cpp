/*
 * Builds the splash and the main window and swaps one for the other. A finished load of a service
 * page in the main window becomes a timer through reveal_delay and schedule_reveal, and that timer
 * runs reveal_main_window. Several timers may be pending at once, so they share one atomic flag:
 * the first to fire does the swap and the others return. The two script builders supply the text
 * that each window runs in its page before the page's own scripts.
 */
#include "program/windows.hpp"

#include <nlohmann/json.hpp>

#include "base/config.hpp"
#include "program/policies.hpp"
#include "shell/acl.hpp"
#include "version.hpp"

namespace lv {

namespace {
// Dumping through nlohmann::json gives a quoted and escaped literal, so a quote or backslash in
// the text cannot end the JavaScript string early.
std::string json_text(std::string_view s) { return nlohmann::json(std::string(s)).dump(); }
}  // namespace

std::string splash_script() { return "window.__LV_SPLASH__ = { version: " + json_text(kVersion) + " };"; }

std::string desktop_descriptor_script() {
  std::string features = "[";
  for (const char* f : {"importZip", "saveFile", "printPdf", "media", "openInBrowser"}) {
    // The text starts as "[" with size 1, so the comma is left out before the first name alone.
    if (features.size() > 1) features += ",";
    features += json_text(f);
  }
  features += "]";
  // The origin is tested in the page itself, because the same window may load pages of other
  // origins. Object.freeze and the non-writable property together stop page scripts from changing
  // or replacing the descriptor.
  return "if (location.origin === " + json_text(config::web_app_origin()) +
         ") { Object.defineProperty(window, '__LOOMVAULT_DESKTOP__', { value: Object.freeze({ version: " +
         json_text(kVersion) + ", platform: " + json_text(config::kPlatform) +
         ", channel: " + json_text(config::kChannel) + ", features: Object.freeze(" + features +
         ") }), configurable: false, writable: false }); }";
}

std::expected<void, std::string> open_splash_window(shell::AppHandle& app, const std::string& extra_script) {
  shell::WindowOptions o;
  o.label = std::string(config::kSplashLabel);
  o.url = "index.html";
  o.local = true;
  o.title = std::string(config::kProductName);
  o.width = 560;
  o.height = 470;
  o.resizable = false;
  o.decorations = false;
  o.center = true;
  o.visible = true;
  o.accept_drops = false;
  o.background = "#24172B";  // the splash page's own background colour
  o.init_script = splash_script();
  if (!extra_script.empty()) o.init_script += "\n" + extra_script;
  return app.create_window(o);
}

std::chrono::nanoseconds reveal_delay(std::chrono::steady_clock::time_point setup_started,
                                      std::chrono::steady_clock::time_point now) {
  // A clock reading before the start counts as no time passed: 3 s early still gives 5 s, not 8 s.
  // After 2 s the wait is 3 s, and from 5 s on it is zero.
  const auto elapsed = std::max(std::chrono::steady_clock::duration::zero(), now - setup_started);
  return std::max(std::chrono::nanoseconds::zero(),
                  std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::seconds(5) - elapsed));
}

std::expected<void, std::string> open_main_window(shell::AppHandle& app, Revealed revealed,
                                                  std::chrono::steady_clock::time_point setup_started,
                                                  MonoClock now) {
  shell::WindowOptions o;
  o.label = std::string(config::kMainLabel);
  o.url = config::web_app_origin();
  // Only the fact that the origin parses matters here; the window is given the text itself.
  if (!acl::parse_url(o.url)) return std::unexpected("invalid web-app origin " + o.url);
  o.title = std::string(config::kProductName);
  o.width = 1280;
  o.height = 860;
  o.min_size = std::pair{400, 560};
  o.visible = false;
  o.media_stream = true;
  o.show_menu_bar = true;
  o.init_script = desktop_descriptor_script();
  // The callback outlives this function, so it holds copies of the flag pointer, the start time
  // and the clock. Each finished service page sets one more timer.
  o.on_page_load = [revealed, setup_started, now = std::move(now)](
                       shell::AppHandle& a, const std::string& url, shell::PageLoad kind) {
    if (kind != shell::PageLoad::finished || !is_service_url(url)) return;
    schedule_reveal(a, revealed, reveal_delay(setup_started, now()));
  };
  o.on_navigation = navigation_handler;
  o.on_capture = media_permission_handler;
  return app.create_window(o);
}

void schedule_reveal(shell::AppHandle& app, Revealed revealed, std::chrono::nanoseconds delay) {
  // The task's copy of the pointer keeps the flag alive until the timer is gone; the app is held
  // by reference and must outlive it.
  app.run_after(delay, [&app, revealed] { reveal_main_window(app, *revealed); });
}

void reveal_main_window(shell::AppHandle& app, std::atomic<bool>& revealed) {
  // exchange returns the old value, so a single caller sees false.
  if (revealed.exchange(true)) return;
  const std::string main_label(config::kMainLabel), splash_label(config::kSplashLabel);
  // Main must be visible before focus, which App::focus ignores for a hidden window, and before
  // the splash goes, so that the screen is not left empty in between.
  app.show(main_label);
  app.focus(main_label);
  app.close(splash_label);
}

}  // namespace lv
