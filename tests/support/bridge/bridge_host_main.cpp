// Hosts the command bridge without a window and speaks JSON lines: one call per line on stdin,
// answers, events, dialogs, opened addresses and clipboard writes as lines on stdout.
//
//   lv_bridge_host [--data-dir DIR] [--api-base URL] [--token TOKEN] [--ca-file PEM]
//
// Input lines (JSON objects):
//   {"id": 1, "cmd": "desktop_import_scan", "payload": {"args": {"path": "/x"}}}
//   {"wait": true}                      waits until no command work is in flight
//   {"pathAnswer": "/x" | null}         the answer of the next file dialog (default: cancelled)
//   {"pathAnswerHex": "2f78ff"}         the same, the path's bytes in hexadecimal (any but NUL)
// Output lines:
//   {"type":"answer","id":1,"ok":true,"value":...}  (a name not served: ok false, the shell's text)
//   {"type":"event","label":"main","event":"import:status","payload":{...}}
//   {"type":"dialog","kind":"pick_folder","title":"..."}  /  {"type":"message","title":...,"text":...}
//   {"type":"open","target":"..."}  /  {"type":"clipboard","text":"..."}
//   {"type":"error","message":"..."} for a line that is no call, or one nested too deep
// At the end of the input it waits for the work in flight, stops the bridge and exits.
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "api.hpp"
#include "bridge/app_state.hpp"
#include "bridge/invoke_handler.hpp"
#include "fake_app.hpp"
#include "http.hpp"
#include "import/import_core.hpp"
#include "job_store.hpp"
#include "shell/message.hpp"
#include "util/text.hpp"

namespace {

using lv::shell::Json;

std::mutex g_out;

void print(const Json& line) {
  std::lock_guard lock(g_out);
  std::cout << line.dump() << "\n" << std::flush;
}

// The bytes that `hex` spells, two digits each (either case); nothing when it spells none.
std::optional<std::string> bytes_of_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = lv::ascii::hex_digit_value(hex[i]), lo = lv::ascii::hex_digit_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

class HostDialogs : public lv::shell::Dialogs {
 public:
  void message(lv::shell::MessageDialog d, std::function<void(bool)> done) override {
    print(Json{{"type", "message"}, {"title", d.title}, {"text", d.text}});
    done(true);
  }
  void pick_folder(lv::shell::FileDialog d, lv::shell::FileChoice done) override {
    file("pick_folder", d, done);
  }
  void open_file(lv::shell::FileDialog d, lv::shell::FileChoice done) override { file("open_file", d, done); }
  void save_file(lv::shell::FileDialog d, lv::shell::FileChoice done) override { file("save_file", d, done); }
  void print_pdf(lv::shell::PrintJob job, std::function<void(lv::shell::PrintOutcome)> done) override {
    print(Json{{"type", "print"}, {"parent", job.parent}, {"title", job.title}, {"bytes", job.pdf.size()}});
    done(lv::shell::PrintOutcome::opened);
  }
  void queue(lv::shell::DialogAnswer a) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(a));
  }

 private:
  void file(const char* kind, const lv::shell::FileDialog& d, const lv::shell::FileChoice& done) {
    print(Json{{"type", "dialog"}, {"kind", kind}, {"title", d.title}});
    lv::shell::DialogAnswer answer = lv::shell::DialogAnswer::cancel();
    {
      std::lock_guard lock(mu_);
      if (!answers_.empty()) {
        answer = answers_.front();
        answers_.pop_front();
      }
    }
    done(std::move(answer));
  }
  std::mutex mu_;
  std::deque<lv::shell::DialogAnswer> answers_;
};

class HostClipboard : public lv::shell::Clipboard {
 public:
  bool write_text(const std::string& text) override {
    print(Json{{"type", "clipboard"}, {"text", text}});
    return true;
  }
};

class HostOpener : public lv::shell::Opener {
 public:
  bool open_url(const std::string& url) override {
    print(Json{{"type", "open"}, {"target", url}});
    return true;
  }
  bool open_path(const std::filesystem::path& path) override {
    print(Json{{"type", "open"}, {"target", path.string()}});
    return true;
  }
};

// The recording stand-in of the shell, with events, dialogs, opened addresses and clipboard
// writes printed as lines instead.
class HostApp : public lv::shell::FakeApp {
 public:
  void emit_to(std::string_view label, std::string_view event, const Json& payload) override {
    Json line = Json::object();
    line["type"] = "event";
    line["label"] = label;
    line["event"] = event;
    line["payload"] = payload;
    print(line);
  }
  lv::shell::Dialogs& dialogs() override { return dialogs_; }
  lv::shell::Clipboard& clipboard() override { return clipboard_; }
  lv::shell::Opener& opener() override { return opener_; }

  HostDialogs dialogs_;
  HostClipboard clipboard_;
  HostOpener opener_;
};

int usage() {
  std::fprintf(stderr,
               "usage: lv_bridge_host [--data-dir DIR] [--api-base URL] [--token TOKEN] [--ca-file PEM]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path data_dir = std::filesystem::temp_directory_path() / "lv_bridge_host";
  std::string api_base = "https://127.0.0.1:9";
  std::optional<std::string> token;
  std::string ca_pem;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (arg == "--data-dir") {
      data_dir = value;
    } else if (arg == "--api-base") {
      api_base = value;
    } else if (arg == "--token") {
      token = value;
    } else if (arg == "--ca-file") {
      std::ifstream in(value, std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      ca_pem = s.str();
      if (!in || ca_pem.empty()) {
        std::fprintf(stderr, "lv_bridge_host: cannot read %s\n", value.c_str());
        return 2;
      }
    } else {
      return usage();
    }
  }

  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  auto store = lv::JobStore::open_in(data_dir);
  if (!store) {
    std::fprintf(stderr, "lv_bridge_host: cannot open the job store: %s\n", store.error().text().c_str());
    return 1;
  }
  lv::HttpSettings settings = lv::http_settings_for_origin(api_base);
  settings.ca_pem = ca_pem;
  auto http = lv::HttpClient::create(settings);
  if (!http) {
    std::fprintf(stderr, "lv_bridge_host: cannot build the HTTP client\n");
    return 1;
  }
  auto core = std::make_shared<lv::ImportCore>();
  core->api = std::make_shared<lv::ApiClient>(*http, api_base);
  core->store = std::move(*store);
  if (token) lv::store_api_setting(*core->api, *token, std::nullopt);

  auto app = std::make_unique<HostApp>();
  auto state = std::make_shared<lv::bridge::AppState>(core, nullptr);
  app->registry.manage(state);

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    // The line holds the payload one level down. Refused before parsing: copying a parsed
    // value recurses once a level.
    if (!lv::shell::nesting_within(line, lv::shell::kMaxNesting + 1)) {
      print(Json{{"type", "error"},
                 {"message", "nested deeper than " + std::to_string(lv::shell::kMaxNesting)}});
      continue;
    }
    Json in;
    try {
      in = Json::parse(line);
    } catch (const std::exception&) {
      print(Json{{"type", "error"}, {"message", "not a JSON line"}});
      continue;
    }
    if (!in.is_object()) {
      print(Json{{"type", "error"}, {"message", "not a JSON object"}});
      continue;
    }
    if (in.contains("wait")) {
      state->runtime->tracker.wait_quiet(std::chrono::minutes(10));
      continue;
    }
    if (in.contains("pathAnswer")) {
      const auto& p = in["pathAnswer"];
      app->dialogs_.queue(p.is_string() ? lv::shell::DialogAnswer::chosen(p.get<std::string>())
                                        : lv::shell::DialogAnswer::cancel());
      continue;
    }
    if (in.contains("pathAnswerHex")) {
      const auto& p = in["pathAnswerHex"];
      const auto bytes = p.is_string() ? bytes_of_hex(p.get<std::string>()) : std::nullopt;
      if (!bytes) {
        print(Json{{"type", "error"},
                   {"message", "pathAnswerHex needs a path's bytes, two hexadecimal digits each"}});
        continue;
      }
      app->dialogs_.queue(lv::shell::DialogAnswer::chosen(*bytes));
      continue;
    }
    if (!in.contains("cmd") || !in["cmd"].is_string()) {
      print(Json{{"type", "error"}, {"message", "a call needs \"cmd\""}});
      continue;
    }
    const Json id = in.value("id", Json(nullptr));
    lv::shell::CommandMessage msg;
    msg.command = in["cmd"].get<std::string>();
    msg.payload = in.value("payload", Json::object());
    msg.window = "main";
    msg.webview = "main";
    msg.url = api_base;
    msg.app = app.get();
    msg.responder = std::make_shared<lv::shell::Responder>([id](bool ok, Json value) {
      Json out = Json::object();
      out["type"] = "answer";
      out["id"] = id;
      out["ok"] = ok;
      out["value"] = std::move(value);
      print(out);
    });
    if (!lv::bridge::invoke_handler(msg))
      msg.responder->reject(Json("Command " + msg.command + " not found"));
  }
  state->runtime->tracker.wait_quiet(std::chrono::minutes(10));
  lv::bridge::stop_all_work(*state, std::chrono::seconds(30));
  state->runtime->tasks.shutdown();
  state->runtime->blocking.shutdown();
  return 0;
}
