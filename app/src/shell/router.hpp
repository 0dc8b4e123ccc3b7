#pragma once
// The path of every call from a page: the access list first, then the shell's event commands,
// then the program's dispatcher; a name that nobody handles is answered by the shell.
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "shell/ipc.hpp"
#include "shell/options.hpp"

namespace lv::shell {

// The event listeners of each web view's current page, by event name.
class EventRegistry {
 public:
  void listen(const std::string& webview, const std::string& event, std::int64_t id);
  void unlisten(const std::string& webview, const std::string& event, std::int64_t id);
  // Forgets every listener of a web view (its page changed or it closed).
  void clear(const std::string& webview);
  // The script that hands an event to the page's listeners; nothing when it has none.
  std::optional<std::string> delivery_script(const std::string& webview, const std::string& event,
                                             const Json& payload) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, std::set<std::int64_t>>> listeners_;
};

// Event names: letters, digits, "-", "/", ":" and "_".
bool is_valid_event_name(std::string_view name);
std::string not_found_text(std::string_view command);

class Router {
 public:
  Router(AccessCheck access, InvokeHandler handler, EventRegistry& events)
      : access_(std::move(access)), handler_(std::move(handler)), events_(events) {}

  // `local` tells whether the committed address is one of the shell's packed pages.
  void dispatch(CommandMessage& msg, bool local);

 private:
  void event_command(CommandMessage& msg);

  AccessCheck access_;
  InvokeHandler handler_;
  EventRegistry& events_;
};

}  // namespace lv::shell
