/*
 * Opens the splash window at once and the web app in a hidden window, then swaps them one time.
 * When a page of the service finishes loading in the main window, a timer thread waits until five
 * seconds have passed since setup began and hands the switch to the main thread. Later page loads
 * schedule it again, and the shared `revealed` flag makes those calls do nothing.
 */
#include "windows.hpp"

#include <thread>

#include <nlohmann/json.hpp>

#include "acl.hpp"
#include "config.hpp"
#include "version.hpp"

namespace lv {

namespace {
bool is_service_url(const std::string& url) {
  const auto u = acl::parse_url(url);
  return u && u->scheme == "https" && (u->host == config::web_app_host() || u->host == config::api_host());
}
}  // namespace

std::expected<void, std::string> open_splash_window(shell::App& app, const std::string& extra_script) {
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
  // dump() quotes and escapes the version, so it is a valid script literal.
  o.init_script = "window.__LV_SPLASH__ = { version: " + nlohmann::json(std::string(kVersion)).dump() + " };";
  if (!extra_script.empty()) o.init_script += "\n" + extra_script;
  return app.create_window(o);
}

std::expected<void, std::string> open_main_window(shell::App& app, Revealed revealed,
                                                  std::chrono::steady_clock::time_point setup_started) {
  shell::WindowOptions o;
  o.label = std::string(config::kMainLabel);
  o.url = config::web_app_origin();
  if (!acl::parse_url(o.url)) return std::unexpected("invalid web-app origin " + o.url);
  o.title = std::string(config::kProductName);
  o.width = 1280;
  o.height = 860;
  o.min_size = std::pair{400, 560};
  o.visible = false;
  o.on_page_load = [revealed, setup_started](shell::App& a, const std::string& url, shell::PageLoad kind) {
    if (kind != shell::PageLoad::finished || !is_service_url(url)) return;
    // A page finished 2 s after setup began waits 3 s more; one finished after 7 s is shown
    // without delay. Both clamps keep the wait between 0 and 5 s.
    const auto elapsed = std::max(std::chrono::steady_clock::duration::zero(),
                                  std::chrono::steady_clock::now() - setup_started);
    const auto delay =
        std::max(std::chrono::steady_clock::duration::zero(), std::chrono::seconds(5) - elapsed);
    schedule_reveal(a, revealed, delay);
  };
  return app.create_window(o);
}

void schedule_reveal(shell::App& app, Revealed revealed, std::chrono::nanoseconds delay) {
  // Sleeping on a thread of its own keeps the main thread free. The thread is detached and holds
  // app by reference, so app must outlive it; the flag is shared and lives as long as needed.
  std::thread([&app, revealed, delay] {
    if (delay > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(delay);
    app.run_on_main([&app, revealed] { reveal_main_window(app, *revealed); });
  }).detach();
}

void reveal_main_window(shell::App& app, std::atomic<bool>& revealed) {
  if (revealed.exchange(true)) return;
  const std::string main_label(config::kMainLabel), splash_label(config::kSplashLabel);
  app.show(main_label);
  app.focus(main_label);
  app.close(splash_label);
}

}  // namespace lv
