#pragma once
// One command call from a page and the channel that answers it.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace lv::shell {

using Json = nlohmann::ordered_json;
class AppHandle;

// Answers one call, once: a second answer is ignored. Callable from any thread; the shell
// delivers the answer to the page on the main thread. A call that nobody answered is rejected
// when its last holder lets go of the responder, so no page promise waits forever.
class Responder {
 public:
  using Sink = std::function<void(bool ok, Json value)>;
  explicit Responder(Sink sink) : sink_(std::move(sink)) {}
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder() {
    if (done_ || !sink_) return;
    try {
      sink_(false, Json(kUnansweredText));
    } catch (...) {
      // Out of memory: the page's promise stays pending.
    }
  }

  static constexpr const char* kUnansweredText = "the command ended without an answer";

  // The page's promise resolves with this JSON value.
  void resolve(Json value) { finish(true, std::move(value)); }
  // The page's promise rejects with this value as given: a {code, message} object or a string.
  void reject(Json error) { finish(false, std::move(error)); }
  bool answered() const {
    std::lock_guard lock(mu_);
    return done_;
  }

 private:
  void finish(bool ok, Json value) {
    Sink sink;
    {
      std::lock_guard lock(mu_);
      if (done_) return;
      done_ = true;
      sink = std::move(sink_);
    }
    sink(ok, std::move(value));
  }

  mutable std::mutex mu_;
  bool done_ = false;
  Sink sink_;
};

struct CommandMessage {
  std::string command;
  // The JSON payload of the call (an object; program commands carry their arguments under
  // "args"); null for a raw-body call.
  Json payload;
  // The bytes of a raw-body call, with its headers (names in lower case).
  std::optional<std::string> raw_body;
  std::map<std::string, std::string> headers;
  std::string window;   // label of the calling window
  std::string webview;  // label of the calling web view
  std::string url;      // committed main-frame address of the calling web view
  std::shared_ptr<Responder> responder;
  AppHandle* app = nullptr;
};

// The command dispatcher: answers the calls it knows and returns true; returns false, leaving
// the call unanswered, for any other name.
using InvokeHandler = std::function<bool(CommandMessage&)>;

}  // namespace lv::shell
