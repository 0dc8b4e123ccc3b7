/*
 * Gathers the built-in configuration, package data, access list, packed pages and page scripts
 * into one value, and turns that value into the options of the window shell. The gathering can run
 * on a separate thread with a stack of fixed size, while the caller waits in a join. Thread and
 * caller share one job record on the caller's stack, which carries the build in and its result
 * out. The cause of a failed build is reported on that thread, so the caller gets only a general
 * error.
 */
#include "program/shell_context.hpp"

#include <pthread.h>

#include <optional>

#include "base/logging.hpp"
#include "base/problem.hpp"

namespace lv {

namespace shell::embedded {
extern const std::string_view shell_js;
extern const std::string_view clipboard_manager_js;
extern const std::string_view dialog_js;
extern const std::string_view opener_js;
extern const std::string_view updater_js;
extern const std::string_view window_state_js;
}  // namespace shell::embedded

std::expected<ShellContext, std::string> shell_context() {
  auto cfg = config::shell_config();
  if (!cfg) return std::unexpected(cfg.error());
  auto package = config::package_info();
  if (!package) return std::unexpected(package.error());
  auto access = acl::build_access_list(config::web_app_host());
  if (!access) return std::unexpected(access.error());
  using namespace shell::embedded;
  return ShellContext{std::move(*cfg),
                      std::move(*package),
                      std::move(*access),
                      &assets::packed_assets(),
                      assets::default_window_icon(),
                      {shell_js, clipboard_manager_js, dialog_js, opener_js, updater_js, window_state_js}};
}

std::expected<ShellContext, std::string> build_context_on_thread(const ContextBuild& build) {
  constexpr std::size_t kStackSize = 8 * 1024 * 1024;
  struct Job {
    const ContextBuild* build;
    // Empty until the build returns; it stays empty when the build throws, since the assignment is
    // then never reached.
    std::optional<std::expected<ShellContext, std::string>> result;
  } job{&build, std::nullopt};
  // With no thread to report the problem, the caller does it here.
  const auto no_thread = [] {
    unexpected_problem("cannot start the configuration thread");
    return std::unexpected(std::string("cannot start the configuration thread"));
  };
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return no_thread();
  pthread_attr_setstacksize(&attr, kStackSize);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        // This points into the caller's stack frame, which stays valid because the caller joins
        // before it returns.
        auto* j = static_cast<Job*>(data);
        guarded("configuration", [j] {
          j->result = (*j->build)();
          if (!*j->result) unexpected_problem("cannot build the shell configuration: " + j->result->error());
        });
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  // A non-zero rc skips the join, as the thread handle was then never set.
  if (rc != 0 || pthread_join(thread, nullptr) != 0) return no_thread();
  // The failure was reported on the thread, with its cause: the guarded entry's or the error's.
  if (!job.result || !*job.result)
    return std::unexpected(std::string("building the shell configuration failed"));
  // The first dereference opens the optional, the second the expected; both were checked above.
  return std::move(**job.result);
}

shell::ShellOptions shell_options(ShellContext context) {
  shell::ShellOptions o;
  o.identifier = context.config.identifier;
  o.product_name = context.config.product_name;
  const auto& v = context.package.version;
  // Three numbers joined by dots: 1, 1 and 1 give "1.1.1".
  o.version = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  o.global_page_api = context.config.global_page_api;
  o.page_scripts = context.page_scripts;
  o.default_icon_rgba = context.default_icon_rgba;
  o.local_pages.scheme = std::string(assets::kScheme);
  o.local_pages.host = "localhost";
  const assets::PackedAssets* packed = context.assets;
  packed->setup();
  // Only the pointer is captured, so the packed assets must outlive the options.
  o.local_pages.serve = [packed](std::string_view path) -> std::optional<shell::LocalAsset> {
    auto served = assets::serve(*packed, path);
    if (!served) return std::nullopt;
    return shell::LocalAsset{std::move(served->body), std::string(served->content_type)};
  };
  // Moves the list out of the context, so nothing below may read context.acl.
  o.access = acl::access_check(std::make_shared<const acl::AccessList>(std::move(context.acl)));
  o.setup_failed = [](const std::string& error) { unexpected_problem("Failed to setup app: " + error); };
  o.quit_signal = [](std::string_view signal) {
    log::info("quit on a signal", {log::field("signal", signal)});
  };
  return o;
}

}  // namespace lv
