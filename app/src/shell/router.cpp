/*
 * Takes a page's call through the access check, then the event commands, then the program's
 * handler, and answers it with a rejection when none of them takes it. Listen and unlisten calls
 * change the registry under the name of the calling web view; delivery_script later reads it to
 * build the script for an event. One mutex guards the registry.
 */
#include "shell/router.hpp"

#include <algorithm>

#include "util/text.hpp"

namespace lv::shell {

// The ids form a set, so listening twice with one id keeps a single entry.
void EventRegistry::listen(const std::string& webview, const std::string& event, std::int64_t id) {
  std::lock_guard lock(mu_);
  listeners_[webview][event].insert(id);
}

void EventRegistry::unlisten(const std::string& webview, const std::string& event, std::int64_t id) {
  std::lock_guard lock(mu_);
  const auto view = listeners_.find(webview);
  if (view == listeners_.end()) return;
  const auto ev = view->second.find(event);
  if (ev == view->second.end()) return;
  ev->second.erase(id);
  // delivery_script takes a present event entry to mean there are listeners; an empty one left
  // here would yield a script with no ids.
  if (ev->second.empty()) view->second.erase(ev);
}

void EventRegistry::clear(const std::string& webview) {
  std::lock_guard lock(mu_);
  listeners_.erase(webview);
}

std::optional<std::string> EventRegistry::delivery_script(const std::string& webview,
                                                          const std::string& event,
                                                          const Json& payload) const {
  // Filled under the lock, so that building and dumping the JSON can run without it.
  Json ids = Json::array();
  {
    std::lock_guard lock(mu_);
    const auto view = listeners_.find(webview);
    if (view == listeners_.end()) return std::nullopt;
    const auto ev = view->second.find(event);
    if (ev == view->second.end()) return std::nullopt;
    for (const auto id : ev->second) ids.push_back(id);
  }
  const Json msg = {{"event", event}, {"payload", payload}, {"ids", ids}};
  // ASCII-only JSON is also a valid script literal.
  return "window.__LV_SHELL_EVENT__ && window.__LV_SHELL_EVENT__(" +
         msg.dump(-1, ' ', true, Json::error_handler_t::replace) + ");";
}

bool is_valid_event_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(),
                                      [](char c) { return ascii::is_word_char(c) || c == '/' || c == ':'; });
}

std::string not_found_text(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

void Router::dispatch(CommandMessage& msg, bool local) {
  const Caller caller{msg.window, msg.webview, msg.url, local};
  // This comes before the event commands, so they need permission too. Without an `allows`
  // function every call is refused.
  if (!access_.allows || !access_.allows(msg.command, caller)) {
    msg.responder->reject(access_.refusal_text ? access_.refusal_text(msg.command)
                                               : "Command " + msg.command + " not allowed");
    return;
  }
  if (msg.command == kListenCommand || msg.command == kUnlistenCommand) {
    event_command(msg);
    return;
  }
  // A true result means the handler took the call and its answer; false leaves the answer to the
  // next line.
  if (handler_ && handler_(msg)) return;
  msg.responder->reject(not_found_text(msg.command));
}

void Router::event_command(CommandMessage& msg) {
  const bool listen = msg.command == kListenCommand;
  const char* id_key = listen ? "handler" : "eventId";
  const Json& p = msg.payload;
  // The order matters: contains() must come before the const [] access, which may not be used on a
  // missing key.
  if (!p.is_object() || !p.contains("event") || !p["event"].is_string() || !p.contains(id_key) ||
      !p[id_key].is_number_integer()) {
    msg.responder->reject("invalid args for command " + msg.command + ": expected `event` and `" + id_key +
                          "`");
    return;
  }
  const auto event = p["event"].get<std::string>();
  if (!is_valid_event_name(event)) {
    msg.responder->reject("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`");
    return;
  }
  const auto id = p[id_key].get<std::int64_t>();
  if (listen) {
    events_.listen(msg.webview, event, id);
    msg.responder->resolve(id);
  } else {
    // Succeeds with null even when that id was not registered.
    events_.unlisten(msg.webview, event, id);
    msg.responder->resolve(nullptr);
  }
}

}  // namespace lv::shell
