/*
 * Runs a command's body and turns its result, or its failure, into the answer the responder gets.
 * The ways of answering differ in where the body runs: on the delivering thread, on one of two
 * pools or on a thread of its own. Each first fetches the shared AppState and answers with the
 * unexpected error when there is none; otherwise the body goes through run_body.
 */
#include "bridge/command.hpp"

#include "base/problem.hpp"
#include "shell/app_handle.hpp"

namespace lv::bridge {

void send_reply(shell::Responder& responder, Reply reply) {
  if (reply)
    responder.resolve(std::move(*reply));
  else
    responder.reject(ui_error_to_json(std::move(reply.error())));
}

UiError unexpected_ui_error() { return new_ui_error("error", msg::unexpected); }

std::shared_ptr<AppState> app_state(shell::CommandMessage& msg) {
  return msg.app == nullptr ? nullptr : msg.app->state().get<AppState>();
}

namespace {

void run_body(const std::string& command, shell::AppHandle& app, AppState& state,
              const std::shared_ptr<shell::Responder>& responder, const Body& body) {
  // The send is inside the guard too, so an exception from either the body or the send leads to
  // the fallback answer below.
  const bool ok = guarded(command, [&] { send_reply(*responder, body(app, state)); });
  if (!ok) send_reply(*responder, std::unexpected(unexpected_ui_error()));  // ignored when answered
}

void answer_later(shell::CommandMessage& msg, Body body, bool blocking) {
  auto state = app_state(msg);
  if (!state) {
    unexpected_problem("no application state for " + msg.command);
    send_reply(*msg.responder, std::unexpected(unexpected_ui_error()));
    return;
  }
  auto& pool = blocking ? state->runtime->blocking : state->runtime->tasks;
  shell::AppHandle* app = msg.app;
  // The body may run after this call has returned, so the closure copies what it needs out of msg.
  // The shared pointer keeps AppState alive until then; app is a bare pointer, and its target must
  // outlive the task.
  const bool posted =
      pool.post([command = msg.command, app, state, responder = msg.responder, body = std::move(body)] {
        run_body(command, *app, *state, responder, body);
      });
  // `body` has been moved away by now, but msg.responder was only copied, so the error can still
  // be answered.
  if (!posted) {
    unexpected_problem("the task of " + msg.command + " could not be started");
    send_reply(*msg.responder, std::unexpected(unexpected_ui_error()));
  }
}

}  // namespace

void answer_now(shell::CommandMessage& msg, const Body& body) {
  auto state = app_state(msg);
  if (!state) {
    unexpected_problem("no application state for " + msg.command);
    send_reply(*msg.responder, std::unexpected(unexpected_ui_error()));
    return;
  }
  run_body(msg.command, *msg.app, *state, msg.responder, body);
}

void answer_from_task(shell::CommandMessage& msg, Body body) { answer_later(msg, std::move(body), false); }

void answer_from_blocking_task(shell::CommandMessage& msg, Body body) {
  answer_later(msg, std::move(body), true);
}

void answer_from_thread(shell::CommandMessage& msg, std::string_view what, Body body) {
  auto state = app_state(msg);
  if (!state) {
    unexpected_problem("no application state for " + msg.command);
    send_reply(*msg.responder, std::unexpected(unexpected_ui_error()));
    return;
  }
  shell::AppHandle* app = msg.app;
  const bool started =
      start_tracked_thread(*state->runtime, what, 0,
                           [command = msg.command, app, state, responder = msg.responder,
                            body = std::move(body)] { run_body(command, *app, *state, responder, body); });
  // A thread that never started cannot answer, so the reply is sent from here.
  if (!started) {
    unexpected_problem("the thread of " + msg.command + " could not be started");
    send_reply(*msg.responder, std::unexpected(unexpected_ui_error()));
  }
}

}  // namespace lv::bridge
