#pragma once
// A recording stand-in for the running shell: events, dialogs, clipboard writes, opened
// addresses, window requests, titles, progress, scripts and the menu bar are recorded; dialog
// answers are scripted; main-thread tasks run at once, timers when the test fires them.
#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "shell/app_handle.hpp"

namespace lv::shell {

class FakeDialogs : public Dialogs {
 public:
  struct FileRequest {
    std::string kind;  // "pick_folder", "open_file" or "save_file"
    FileDialog dialog;
  };
  std::vector<MessageDialog> messages;
  std::vector<FileRequest> file_requests;
  std::vector<PrintJob> print_jobs;
  std::deque<bool> message_answers;         // default: accepted
  std::deque<DialogAnswer> file_answers;    // default: cancelled
  std::deque<PrintOutcome> print_outcomes;  // default: opened
  // When set, message dialogs are not answered: their callbacks wait here.
  bool hold_messages = false;
  std::vector<std::function<void(bool)>> held;
  // Runs first on each file dialog request, on the requesting thread.
  std::function<void()> before_file_dialog;

  void message(MessageDialog dialog, std::function<void(bool)> done) override {
    bool answer = true;
    {
      std::lock_guard lock(mu_);
      messages.push_back(std::move(dialog));
      if (hold_messages) {
        held.push_back(std::move(done));
        return;
      }
      if (!message_answers.empty()) {
        answer = message_answers.front();
        message_answers.pop_front();
      }
    }
    done(answer);
  }
  void pick_folder(FileDialog d, FileChoice done) override { file("pick_folder", std::move(d), done); }
  void open_file(FileDialog d, FileChoice done) override { file("open_file", std::move(d), done); }
  void save_file(FileDialog d, FileChoice done) override { file("save_file", std::move(d), done); }
  void print_pdf(PrintJob job, std::function<void(PrintOutcome)> done) override {
    PrintOutcome outcome = PrintOutcome::opened;
    {
      std::lock_guard lock(mu_);
      print_jobs.push_back(std::move(job));
      if (!print_outcomes.empty()) {
        outcome = print_outcomes.front();
        print_outcomes.pop_front();
      }
    }
    done(outcome);
  }

 private:
  void file(const char* kind, FileDialog d, const FileChoice& done) {
    if (before_file_dialog) before_file_dialog();
    DialogAnswer answer = DialogAnswer::cancel();
    {
      std::lock_guard lock(mu_);
      file_requests.push_back({kind, std::move(d)});
      if (!file_answers.empty()) {
        answer = file_answers.front();
        file_answers.pop_front();
      }
    }
    done(std::move(answer));
  }
  std::mutex mu_;
};

class FakeClipboard : public Clipboard {
 public:
  std::vector<std::string> writes;
  bool succeed = true;
  bool write_text(const std::string& text) override {
    writes.push_back(text);
    return succeed;
  }
};

class FakeOpener : public Opener {
 public:
  std::vector<std::string> opened;  // addresses and paths, in order
  bool succeed = true;
  bool open_url(const std::string& url) override {
    opened.push_back(url);
    return succeed;
  }
  bool open_path(const std::filesystem::path& path) override {
    opened.push_back(path.string());
    return succeed;
  }
};

class FakeApp : public AppHandle {
 public:
  struct Emitted {
    std::string label, event;
    Json payload;
  };
  struct Window {
    WindowOptions options;
    bool visible = false;
    std::string title;
    std::optional<std::string> url;  // committed address
  };
  struct Timer {
    std::chrono::nanoseconds delay;
    std::function<void()> task;
  };
  std::vector<Emitted> emitted;
  FakeDialogs fake_dialogs;
  FakeClipboard fake_clipboard;
  FakeOpener fake_opener;
  StateRegistry registry;
  std::map<std::string, Window, std::less<>> windows;
  // Window requests in order: "create main", "show main", "focus main", "unminimize main",
  // "close splash", "eval main: <script>".
  std::vector<std::string> requests;
  std::vector<Timer> timers;  // pending, in the order they were set
  std::vector<std::optional<double>> progress;
  std::vector<std::string> title_changes;  // "label: title", in order
  std::filesystem::path data_folder = "/nonexistent/data";
  std::optional<MenuBar> menu_bar;
  std::function<void(AppHandle&, const std::string&)> menu_handler;
  // The next create_window of that label fails with this text.
  std::map<std::string, std::string, std::less<>> create_failures;

  void emit_to(std::string_view label, std::string_view event, const Json& payload) override {
    std::lock_guard lock(mu_);
    emitted.push_back({std::string(label), std::string(event), payload});
  }
  void run_on_main(std::function<void()> task) override { task(); }
  void run_after(std::chrono::nanoseconds delay, std::function<void()> task) override {
    std::lock_guard lock(mu_);
    timers.push_back({delay, std::move(task)});
  }
  // Runs the pending timers (and those that they set), shortest delay first, as the main loop
  // would; returns how many ran.
  std::size_t fire_timers() {
    std::size_t n = 0;
    for (;;) {
      Timer t;
      {
        std::lock_guard lock(mu_);
        if (timers.empty()) return n;
        const auto it = std::min_element(timers.begin(), timers.end(),
                                         [](const Timer& a, const Timer& b) { return a.delay < b.delay; });
        t = std::move(*it);
        timers.erase(it);
      }
      t.task();
      ++n;
    }
  }
  StateRegistry& state() override { return registry; }
  Dialogs& dialogs() override { return fake_dialogs; }
  Clipboard& clipboard() override { return fake_clipboard; }
  Opener& opener() override { return fake_opener; }

  std::expected<void, std::string> create_window(const WindowOptions& o) override {
    requests.push_back("create " + o.label);
    if (const auto f = create_failures.find(o.label); f != create_failures.end()) {
      auto text = f->second;
      create_failures.erase(f);
      return std::unexpected(text);
    }
    if (windows.contains(o.label)) return std::unexpected("a window labelled " + o.label + " already exists");
    windows[o.label] = Window{o, o.visible, o.title, std::nullopt};
    return {};
  }
  bool has_window(std::string_view label) const override { return windows.contains(label); }
  void show(std::string_view label) override {
    request("show", label);
    if (auto it = windows.find(label); it != windows.end()) it->second.visible = true;
  }
  void focus(std::string_view label) override { request("focus", label); }
  void unminimize(std::string_view label) override { request("unminimize", label); }
  void close(std::string_view label) override {
    request("close", label);
    if (auto it = windows.find(label); it != windows.end()) windows.erase(it);
  }
  std::optional<std::string> current_url(std::string_view label) const override {
    const auto it = windows.find(label);
    return it == windows.end() ? std::nullopt : it->second.url;
  }
  void set_title(std::string_view label, std::string_view title) override {
    std::lock_guard lock(mu_);
    auto it = windows.find(label);
    if (it == windows.end()) return;
    it->second.title = std::string(title);
    title_changes.push_back(std::string(label) + ": " + std::string(title));
  }
  std::optional<std::string> title(std::string_view label) override {
    const auto it = windows.find(label);
    return it == windows.end() ? std::nullopt : std::optional<std::string>(it->second.title);
  }
  void set_progress(std::optional<double> fraction) override {
    std::lock_guard lock(mu_);
    progress.push_back(fraction);
  }
  void eval_script(std::string_view label, std::string_view script) override {
    if (windows.contains(label))
      requests.push_back("eval " + std::string(label) + ": " + std::string(script));
  }
  void prepare_exec() override { requests.push_back("prepare_exec"); }
  std::filesystem::path data_dir() const override { return data_folder; }
  std::expected<void, std::string> set_menu_bar(const MenuBar& menu) override {
    menu_bar = menu;
    return {};
  }
  void on_menu_event(std::function<void(AppHandle&, const std::string&)> handler) override {
    menu_handler = std::move(handler);
  }

  // A page-load event of a window's page, as the shell reports it.
  void page_load(std::string_view label, const std::string& url, PageLoad kind) {
    auto it = windows.find(label);
    if (it == windows.end()) return;
    if (kind == PageLoad::finished) it->second.url = url;
    if (it->second.options.on_page_load) it->second.options.on_page_load(*this, url, kind);
  }

 private:
  void request(const char* what, std::string_view label) {
    requests.push_back(std::string(what) + " " + std::string(label));
  }
  std::mutex mu_;
};

// The fake application for process-wide slots that keep what they are given (the problem
// dialog's): it lives as long as the test process.
inline FakeApp& process_fake_app() {
  static auto* app = new FakeApp;
  return *app;
}

}  // namespace lv::shell
