#pragma once
// A page's message on the IPC channel, as the shell script posts it:
//   {"token": "...", "cmd": "name", "payload": "<JSON text>", "headers": {...}}
// or, for a raw-body call, "raw": "<base64 of the bytes>" in place of "payload".
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "shell/ipc.hpp"

namespace lv::shell {

struct PageMessage {
  std::string command;
  Json payload;  // null for a raw-body call
  std::optional<std::string> raw_body;
  std::map<std::string, std::string> headers;  // names in lower case
};

struct MessageError {
  enum class Kind {
    malformed,    // not a message of the shell script: "invalid message to the shell"
    wrong_token,  // from somewhere without the view's token: refused like a call the list denies
  };
  Kind kind;
  std::string command;  // for wrong_token
};

inline constexpr std::string_view kInvalidMessageText = "invalid message to the shell";

// The deepest nesting of arrays and objects that a message and its payload may have: far above
// what any command's arguments need, and shallow enough for code that walks a parsed value by
// recursion (a copy, a dump) to run within any thread's stack.
inline constexpr std::size_t kMaxNesting = 64;

// Whether the arrays and objects of a JSON text nest at most `limit` deep, brackets inside strings
// not counted. One pass over the text, to run before it is parsed; it does not check that the text
// is JSON.
bool nesting_within(std::string_view json, std::size_t limit);

// Decodes the JSON text of a message; `token` is the calling view's own.
std::expected<PageMessage, MessageError> decode_page_message(std::string_view json, std::string_view token);

}  // namespace lv::shell
