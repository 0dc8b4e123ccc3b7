/*
 * Answers the page's commands in one of two ways. Commands that need no dialog run inside
 * answer_now and return their reply; those that show one go through answer_when_replied, which
 * posts a task and answers later through a callback. Failures of the helpers arrive as PageError,
 * and to_reply turns them into the code and sentence for the page.
 */
#include "bridge/page_commands.hpp"

#include "base/app_actions.hpp"
#include "base/logging.hpp"
#include "base/problem.hpp"
#include "bridge/command.hpp"
#include "bridge/diag.hpp"
#include "bridge/files.hpp"
#include "bridge/page_command_helpers.hpp"
#include "bridge/pickers.hpp"
#include "shell/app_handle.hpp"

namespace lv::bridge {

namespace {

Reply to_reply(PageResult result) {
  if (result) return std::move(*result);
  return std::unexpected(new_ui_error(page_error_code(result.error()), page_error_message(result.error())));
}

// Success without a value is sent as JSON null. A failure is wrapped as a PageResult so that the
// overload above does the translation for both.
Reply to_reply(std::expected<void, PageError> result) {
  if (result) return shell::Json(nullptr);
  return to_reply(PageResult(std::unexpected(result.error())));
}

using Start = std::function<void(shell::AppHandle& app, AppState& state, PageReply reply)>;

// Starts the command as a task that shows a dialog; the answer goes out when `reply` is called,
// from whichever thread the dialog answers on, so no worker waits for the user.
void answer_when_replied(shell::CommandMessage& msg, Start start) {
  // The task runs after this function may have returned, so it must not touch msg; what it needs
  // is taken out here and captured by value.
  auto state = app_state(msg);
  auto responder = msg.responder;
  if (!state) {
    unexpected_problem("no application state for " + msg.command);
    return send_reply(*responder, std::unexpected(unexpected_ui_error()));
  }
  shell::AppHandle* app = msg.app;
  const bool posted =
      state->runtime->tasks.post([command = msg.command, app, state, responder, start = std::move(start)] {
        // The callback holds its own copy of the responder, so it can still answer after the task
        // has ended and the dialog is open.
        const PageReply reply = [responder](PageResult r) { send_reply(*responder, to_reply(std::move(r))); };
        if (!guarded(command, [&] { start(*app, *state, reply); }))
          send_reply(*responder, std::unexpected(unexpected_ui_error()));  // ignored when answered
      });
  if (!posted) {
    unexpected_problem("the task of " + msg.command + " could not be started");
    // A task that was not accepted will never call reply, so the page gets its answer here instead
    // of waiting for good.
    send_reply(*responder, std::unexpected(unexpected_ui_error()));
  }
}

}  // namespace

void desktop_app_info(shell::CommandMessage& msg) {
  answer_now(msg, [](shell::AppHandle&, AppState&) -> Reply { return app_info_json(log::log_dir()); });
}

void desktop_app_set_token(shell::CommandMessage& msg) {
  auto args = take_args<TokenArgs>(msg);
  if (!args) return;
  // The arguments are captured by reference, which holds only as long as answer_now runs the
  // function before it returns.
  answer_now(msg, [&](shell::AppHandle&, AppState& state) -> Reply {
    return to_reply(set_token(*state.core->api, args->token, args->api_base));
  });
}

void desktop_app_open_log_folder(shell::CommandMessage& msg) {
  answer_now(msg, [](shell::AppHandle& app, AppState&) -> Reply {
    return to_reply(open_log_folder(app.opener(), log::log_dir()));
  });
}

void desktop_app_check_updates(shell::CommandMessage& msg) {
  answer_now(msg, [](shell::AppHandle& app, AppState&) -> Reply {
    // The update flow lies above the bridge: the set-up step registers how a check starts.
    if (auto actions = app.state().get<AppActions>(); actions && actions->check_updates)
      actions->check_updates(app);
    // The page gets null whether or not a check was started; the outcome of the check is not part
    // of this answer.
    return shell::Json(nullptr);
  });
}

void desktop_app_copy_diagnostics(shell::CommandMessage& msg) {
  answer_now(msg, [](shell::AppHandle& app, AppState&) -> Reply {
    diag::collect_diagnostics(app);
    return shell::Json(nullptr);
  });
}

void desktop_open_in_browser(shell::CommandMessage& msg) {
  auto args = take_args<OpenInBrowserArgs>(msg);
  if (!args) return;
  answer_now(msg, [&](shell::AppHandle& app, AppState&) -> Reply {
    return to_reply(open_in_browser(app.opener(), args->path));
  });
}

void desktop_file_save(shell::CommandMessage& msg) {
  // The body is moved out of the message and then moved again into file_save, hence the mutable
  // function. It can therefore run only once: a second run would find the body gone.
  answer_when_replied(msg, [body = std::move(msg.raw_body), headers = msg.headers](
                               shell::AppHandle& app, AppState& state, PageReply reply) mutable {
    // Posting copies the work, so it is still there when the post is refused; it then runs on the
    // calling thread, and the save is carried out rather than dropped.
    Spawn spawn = [runtime = state.runtime](std::function<void()> work) {
      if (!runtime->tasks.post(work)) work();
    };
    file_save(app, std::move(body), headers, std::move(spawn), std::move(reply));
  });
}

void desktop_file_print(shell::CommandMessage& msg) {
  answer_when_replied(msg, [body = std::move(msg.raw_body), headers = msg.headers](
                               shell::AppHandle& app, AppState&, PageReply reply) mutable {
    file_print(app, std::move(body), headers, std::move(reply));
  });
}

void desktop_import_choose_folder(shell::CommandMessage& msg) {
  // The picked paths are passed as a shared pointer because the dialog can answer after this task
  // is over.
  answer_when_replied(msg, [](shell::AppHandle& app, AppState& state, PageReply reply) {
    choose_folder(app, state.picked, std::move(reply));
  });
}

void desktop_import_choose_zip(shell::CommandMessage& msg) {
  answer_when_replied(msg, [](shell::AppHandle& app, AppState& state, PageReply reply) {
    choose_zip(app, state.picked, std::move(reply));
  });
}

}  // namespace lv::bridge
