#include "program/program.hpp"

#include <glib.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <system_error>

#include "base/config.hpp"
#include "base/logging.hpp"
#include "base/problem.hpp"
#include "bridge/app_state.hpp"
#include "bridge/invoke_handler.hpp"
#include "program/setup.hpp"
#include "program/shell_context.hpp"
#include "shell/app.hpp"

namespace lv {

namespace {

// Records of the platform libraries go to the same log, INFO and above.
GLogWriterOutput log_glib_record(GLogLevelFlags level, const GLogField* fields, gsize n_fields, gpointer) {
  log::Level l;
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL))
    l = log::Level::error;
  else if (level & G_LOG_LEVEL_WARNING)
    l = log::Level::warn;
  else if (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO))
    l = log::Level::info;
  else
    return G_LOG_WRITER_HANDLED;
  for (gsize i = 0; i < n_fields; ++i) {
    if (std::string_view(fields[i].key) != "MESSAGE") continue;
    const auto* text = static_cast<const char*>(fields[i].value);
    log::emit(l, fields[i].length < 0 ? std::string_view(text)
                                      : std::string_view(text, static_cast<std::size_t>(fields[i].length)));
  }
  return G_LOG_WRITER_HANDLED;
}

// A start that fails tells so where it was started, in one line.
int could_not_start(const std::string& error, int status = 1) {
  std::fprintf(stderr, "loomvault: could not start: %s\n", error.c_str());
  return status;
}

// A second instance ends here, the first one going on.
int already_running() {
  log::info("the app is already running");
  return 0;
}

}  // namespace

int run_program(const ProgramOptions& options) {
  const auto start_log = []() -> std::expected<std::optional<log::LogWriterGuard>, std::string> {
    try {
      return log::init_logging();
    } catch (const std::system_error& e) {
      return std::unexpected(std::string(e.what()));
    }
  };
  auto log_guard_or = start_log();
  if (!log_guard_or) {
    std::fprintf(stderr, "loomvault: cannot start the log writer: %s\n", log_guard_or.error().c_str());
    return 101;
  }
  const auto& log_guard = *log_guard_or;
  if (log_guard) g_log_set_writer_func(log_glib_record, nullptr, nullptr);
  install_problem_hook();

  // How the set-up step ended when it did not succeed; read once the event loop is over.
  std::optional<shell::BuildError> setup_error;
  shell::Builder builder;
  builder
      .plugin(shell::SingleInstancePlugin{
          [](shell::AppHandle& app, std::vector<std::string>, std::string) { focus_main_window(app); }})
      .plugin(shell::WindowStatePlugin{{std::string(config::kSplashLabel)}})
      .plugin(shell::DialogPlugin{})
      .plugin(shell::OpenerPlugin{})
      .plugin(shell::ClipboardPlugin{})
      .plugin(shell::UpdaterPlugin{});
  builder.setup([options, &setup_error](shell::AppHandle& app) {
    auto r = app_setup(app, options);
    if (!r) setup_error = r.error();
    return r;
  });
  builder.invoke_handler(bridge::invoke_handler);

  auto context = build_context_on_thread(shell_context);
  if (!context) return could_not_start(context.error(), 101);  // reported on its thread

  auto shell_opts = shell_options(std::move(*context));
  shell_opts.mock_capture_devices = options.mock_capture_devices;
  auto app = builder.build(std::move(shell_opts));
  if (!app) {
    if (std::holds_alternative<shell::HandedOver>(app.error())) return already_running();
    const auto& error = std::get<std::string>(app.error());
    log::error("the app could not start", {log::field("error", error)});
    return could_not_start(error);
  }
  const int status = (*app)->run();
  // Reports from threads still running show no dialog from here on.
  problem_dialog_app().retire();
  // Work the bridge started calls the application: it ends before the application goes.
  if (auto state = (*app)->state().get<bridge::AppState>())
    if (!bridge::stop_all_work(*state, std::chrono::seconds(30))) {
      log::warn("bridge work still running at exit");
      (void)app->release();  // what still runs keeps its application until the process ends
    }
  if (setup_error) {
    if (const auto* error = std::get_if<std::string>(&*setup_error)) return could_not_start(*error);
    return already_running();
  }
  return status;
}

}  // namespace lv
