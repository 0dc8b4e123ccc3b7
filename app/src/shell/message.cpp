/*
 * Turns the JSON text posted by a page into a PageMessage or a typed error, without throwing on
 * bad JSON. Nesting is measured on the raw text first, then the envelope is parsed, the token
 * compared, and only then the body and headers decoded.
 */
#include "shell/message.hpp"

#include "util/base64.hpp"
#include "util/text.hpp"

namespace lv::shell {

bool nesting_within(std::string_view json, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (in_string) {
      if (c == '\\')
        ++i;  // the escaped character
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A stray closing bracket at depth zero is ignored, as the unsigned depth would wrap around.
      // "[[1]]" peaks at 2, so it passes limit 2 and fails limit 1.
      --depth;
    }
  }
  return true;
}

std::expected<PageMessage, MessageError> decode_page_message(std::string_view json, std::string_view token) {
  const auto malformed = std::unexpected(MessageError{MessageError::Kind::malformed, {}});
  // Refused before parsing: nothing that copies or walks a parsed value meets a deeper one.
  if (!nesting_within(json, kMaxNesting)) return malformed;
  // With exceptions off, bad JSON yields a discarded value, which the object test below rejects.
  const Json msg = Json::parse(json, nullptr, false);
  if (!msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) return malformed;
  PageMessage out;
  out.command = msg["cmd"].get<std::string>();
  // Only the top frame's shell script knows the view's token.
  if (!msg.contains("token") || !msg["token"].is_string() ||
      msg["token"].get_ref<const std::string&>() != token)
    return std::unexpected(MessageError{MessageError::Kind::wrong_token, out.command});
  // When both are present, "raw" wins and "payload" is not looked at.
  if (msg.contains("raw")) {
    if (!msg["raw"].is_string()) return malformed;
    auto bytes = base64::decode(msg["raw"].get_ref<const std::string&>());
    if (!bytes) return malformed;
    out.raw_body = std::string(bytes->begin(), bytes->end());
    out.payload = nullptr;
  } else {
    if (msg.contains("payload") && !msg["payload"].is_string()) return malformed;
    const std::string p = msg.contains("payload") ? msg["payload"].get<std::string>() : "{}";
    // The payload is JSON inside a JSON string, so the first scan skipped its brackets.
    if (!nesting_within(p, kMaxNesting)) return malformed;
    out.payload = Json::parse(p, nullptr, false);
    if (out.payload.is_discarded()) return malformed;
  }
  if (msg.contains("headers")) {
    if (!msg["headers"].is_object()) return malformed;
    for (const auto& [k, v] : msg["headers"].items()) {
      if (!v.is_string()) return malformed;
      // Names that differ only in case share one entry, and the later value wins.
      out.headers[ascii::to_lower(k)] = v.get<std::string>();
    }
  }
  return out;
}

}  // namespace lv::shell
