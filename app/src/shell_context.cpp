/*
 * Gathers the settings, package details, access list, assets and page scripts into one value,
 * stopping at the first part that fails and passing its error on unchanged.
 */
#include "shell_context.hpp"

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
  // The views and the assets pointer own nothing, so what they refer to must outlive the context;
  // the three checked results are moved in.
  return ShellContext{std::move(*cfg),
                      std::move(*package),
                      std::move(*access),
                      &assets::packed_assets(),
                      assets::default_window_icon(),
                      {shell_js, clipboard_manager_js, dialog_js, opener_js, updater_js, window_state_js}};
}

}  // namespace lv
