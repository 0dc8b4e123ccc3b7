/*
 * Assembles the updater for the update flow and hands it over through managed state. Registration
 * builds no updater; it stores a factory that the checks call, and starts the loop last. The
 * factory shares its cache and stop flag by pointer, so both live as long as the services that
 * hold it.
 */
#include "update/update_setup.hpp"

#include <future>
#include <mutex>

#include "base/config.hpp"
#include "update/update.hpp"
#include "version.hpp"

namespace lv::update {

void set_up_updates(shell::AppHandle& app, ThreadStarter start_thread, std::string pubkey_line) {
  auto services = std::make_shared<UpdateServices>();
  services->start_thread = std::move(start_thread);
  // The quit abandons the updater's requests.
  auto gate = work_gate(app);
  // Points at the gate's flag while sharing ownership of the whole gate, so the flag stays valid
  // even if nothing else keeps the gate.
  std::shared_ptr<const std::atomic<bool>> stop(gate, &gate->stopping());
  // The updater is built at the first check, once; a failure is the check's failure and the next
  // check tries again.
  auto cache = std::make_shared<std::pair<std::mutex, std::shared_ptr<Updater>>>();
  services->updater = [&app, cache, stop,
                       pubkey_line =
                           std::move(pubkey_line)]() -> std::expected<std::shared_ptr<Updater>, std::string> {
    // Held through the whole build: a second check arriving meanwhile waits here, then finds the
    // cached updater.
    std::lock_guard lock(cache->first);
    if (cache->second) return cache->second;
    const auto config = config::shell_config();
    const auto package = config::package_info();
    if (!config || !package) return std::unexpected(std::string("the updater is not configured"));
    auto plugins = config->plugins;
    if (!plugins.contains("updater")) return std::unexpected(std::string("the updater is not configured"));
    if (!pubkey_line.empty()) {
      auto key = config::minisign_pubkey_file_base64(pubkey_line);
      if (!key) return std::unexpected(key.error());
      plugins["updater"]["pubkey"] = *key;
    }
    auto settings = settings_from_config(plugins["updater"]);
    if (!settings) return std::unexpected(settings.error());
    settings->current_version = package->version;
    settings->current_version_text = std::string(kVersion);
    settings->install_root = find_install_root("/proc/self/exe");
    settings->stop = stop;
    settings->before_exec = [&app] {
      // Shared with the task, so if the main thread runs it after the five-second wait has ended,
      // there is still a promise to set.
      auto done = std::make_shared<std::promise<void>>();
      auto finished = done->get_future();
      app.run_on_main([&app, done] {
        app.prepare_exec();
        done->set_value();
      });
      finished.wait_for(std::chrono::seconds(5));
    };
    auto http = HttpClient::create(HttpSettings{});
    if (!http) return std::unexpected(http.error());
    auto updater = LinuxUpdater::create(std::move(*settings), *http);
    if (!updater) return std::unexpected(updater.error());
    cache->second = *updater;
    return cache->second;
  };
  // The services go in before the loop starts, because the loop is given nothing but `app` to find
  // them by.
  app.state().manage(services);
  start_update_loop(app);
}

}  // namespace lv::update
