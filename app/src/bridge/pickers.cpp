/*
 * Shows the folder and ZIP pickers and hands the choice to the page as a path and a name. A
 * dialog's answer is first reduced to a native path, decoding a file URI where needed, and then
 * made into valid UTF-8 for JSON. That step can lose bytes, so PickedPaths keeps the native path
 * under the text the page was given, and bytes_for finds it again when the text comes back.
 */
#include "bridge/pickers.hpp"

#include <string>

#include "names.hpp"
#include "util/text.hpp"

namespace lv::bridge {

namespace fs = std::filesystem;

namespace {

// The last component as the path gives it: trailing "/" ignored; "" for "/" and for "..".
std::string last_component(const std::string& path) {
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  // For "/a/b//" the loop above leaves end at 4, the search from index 3 finds the slash at 2, and
  // the name is the one character from index 3, "b".
  const std::size_t begin = path.rfind('/', end == 0 ? 0 : end - 1);
  std::string name = path.substr(begin == std::string::npos ? 0 : begin + 1,
                                 end - (begin == std::string::npos ? 0 : begin + 1));
  if (name == "..") return {};
  return name;
}

}  // namespace

std::optional<fs::path> file_uri_path(std::string_view uri) {
  if (uri.size() < 7 || !ascii::iequals(uri.substr(0, 7), "file://")) return std::nullopt;
  std::string_view rest = uri.substr(7);
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view host = rest.substr(0, slash);
  if (!host.empty() && !ascii::iequals(host, "localhost")) return std::nullopt;
  const std::string_view encoded = rest.substr(slash);
  std::string path;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    // Unescaped, these begin a query or a fragment, which a file path doesn't have; in a file name
    // they must come as "%3F" and "%23".
    if (c == '?' || c == '#') return std::nullopt;
    if (c != '%') {
      path += c;
      continue;
    }
    const auto byte = percent::escaped_byte(encoded, i);
    // An escaped "/" or NUL names no file.
    if (!byte || *byte == '/' || *byte == '\0') return std::nullopt;
    path += *byte;
    // Skips the two hex digits, and the loop's own step passes the last of the escape. Decoded
    // bytes are not looked at again, so "%2541" becomes "%41" and not "A".
    i += 2;
  }
  return fs::path(path);
}

// A cancelled dialog, one without an answer and an unusable URI all give nothing here; a caller
// that must tell them apart has to look at the kind first.
std::optional<fs::path> picked_path(const shell::DialogAnswer& answer) {
  switch (answer.kind) {
    case shell::DialogAnswer::Kind::path:
      return answer.path;
    case shell::DialogAnswer::Kind::uri:
      return file_uri_path(answer.uri);
    case shell::DialogAnswer::Kind::no_answer:
    case shell::DialogAnswer::Kind::cancelled:
      return std::nullopt;
  }
  return std::nullopt;
}

shell::Json picked_file_json(const std::optional<fs::path>& path) {
  if (!path) return nullptr;
  shell::Json j = shell::Json::object();
  j["path"] = utf8::lossy(path->native());
  j["name"] = utf8::lossy(last_component(path->native()));
  return j;
}

void PickedPaths::keep(std::string text, const fs::path& path) {
  std::lock_guard lock(mutex_);
  // Different native paths can turn into the same text once invalid bytes are replaced; the latest
  // pick then takes the entry.
  by_text_.insert_or_assign(std::move(text), path.native());
}

std::string PickedPaths::bytes_for(const std::string& text) const {
  std::lock_guard lock(mutex_);
  const auto it = by_text_.find(text);
  // A text that was never kept is returned unchanged and so serves as its own path.
  return it == by_text_.end() ? text : it->second;
}

namespace {

// What the page is given of a picked path (null for none); the path is kept under that text.
shell::Json hand_to_page(const std::optional<fs::path>& path, PickedPaths& picked) {
  shell::Json j = picked_file_json(path);
  // The key is read back from the JSON so that it is exactly the text the page will send later.
  if (path) picked.keep(j["path"].get<std::string>(), *path);
  return j;
}

}  // namespace

void choose_folder(shell::AppHandle& app, std::shared_ptr<PickedPaths> picked, PageReply reply) {
  shell::FileDialog dialog;
  dialog.title = "Choose the folder with your designs";
  app.dialogs().pick_folder(
      std::move(dialog), [picked = std::move(picked), reply = std::move(reply)](shell::DialogAnswer answer) {
        // Must come before picked_path, which treats no answer like a cancelled dialog: the first
        // is an error, the second a null reply.
        if (answer.kind == shell::DialogAnswer::Kind::no_answer)
          return reply(std::unexpected(PageError::invalid));
        reply(hand_to_page(picked_path(answer), *picked));
      });
}

void choose_zip(shell::AppHandle& app, std::shared_ptr<PickedPaths> picked, PageReply reply) {
  shell::FileDialog dialog;
  dialog.title = "Choose the ZIP file with your designs";
  dialog.filters.push_back({"ZIP file", {"zip", "zipx"}});
  app.dialogs().open_file(std::move(dialog),
                          [picked = std::move(picked), reply = std::move(reply)](shell::DialogAnswer answer) {
                            if (answer.kind == shell::DialogAnswer::Kind::no_answer)
                              return reply(std::unexpected(PageError::invalid));
                            const auto path = picked_path(answer);
                            if (!path) return reply(shell::Json(nullptr));
                            // The dialog's filter doesn't settle what comes back, so the chosen
                            // file is checked again. The test for an empty path has to stay above,
                            // since the path is dereferenced here.
                            if (!is_zip_file(*path)) return reply(std::unexpected(PageError::not_zip));
                            reply(hand_to_page(path, *picked));
                          });
}

}  // namespace lv::bridge
