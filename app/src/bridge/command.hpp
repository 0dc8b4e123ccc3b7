#pragma once
// What a command body needs from the dispatcher. A command is a function
// `void desktop_area_verb(shell::CommandMessage& msg)` with one line in the table of
// invoke_handler.cpp. Typical bodies:
//
//   void desktop_import_pause(shell::CommandMessage& msg) {        // answered at once
//     auto args = take_args<JobArgs>(msg);
//     if (!args) return;                                         // the argument error is answered
//     answer_now(msg, [&](AppState& state) -> Reply { ...; return nullptr; });
//   }
//
//   void desktop_import_retry(shell::CommandMessage& msg) {        // a task
//     auto args = take_args<JobArgs>(msg);
//     if (!args) return;
//     answer_from_task(msg, [job = args->job_id](shell::AppHandle& app, AppState& state) -> Reply {...});
//   }
//
// Every answer goes out exactly once; an exception escaping a body is reported as an unexpected
// problem and answered with the `error` user error.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bridge/app_state.hpp"
#include "bridge/args.hpp"
#include "bridge/ui_error.hpp"
#include "shell/ipc.hpp"

namespace lv::bridge {

// A command's result: its JSON answer (null for none) or its user error.
using Reply = std::expected<shell::Json, UiError>;

// Sends the reply through the responder: success with the value, failure with the user error.
void send_reply(shell::Responder& responder, Reply reply);

// Reads the command's argument record; on failure answers the argument-error text (a JSON
// string), or the `invalid` user error for a path holding a NUL byte, and returns nothing.
template <class T>
std::optional<T> take_args(shell::CommandMessage& msg) {
  auto r = read_command_args<T>(msg.command, msg.payload);
  if (!r) {
    if (r.error().nul_in_path)
      msg.responder->reject(ui_error_to_json(invalid_request()));
    else
      msg.responder->reject(shell::Json(r.error().text));
    return std::nullopt;
  }
  return std::move(*r);
}

// The managed AppState (null when the set-up step never registered one).
std::shared_ptr<AppState> app_state(shell::CommandMessage& msg);

using Body = std::function<Reply(shell::AppHandle& app, AppState& state)>;

// Runs the body now, on the delivering thread, and answers.
void answer_now(shell::CommandMessage& msg, const Body& body);
// Runs the body as a task on the async run time and answers when it ends.
void answer_from_task(shell::CommandMessage& msg, Body body);
// The same on the blocking pool, for drive work that may wait long.
void answer_from_blocking_task(shell::CommandMessage& msg, Body body);

// The same on a tracked thread of its own (named `what`), for long work that waits and so must
// not hold a worker of either pool.
void answer_from_thread(shell::CommandMessage& msg, std::string_view what, Body body);

// The user error answered when a body failed unexpectedly.
UiError unexpected_ui_error();

}  // namespace lv::bridge
