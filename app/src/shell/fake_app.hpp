/*
 * Implements AppHandle and its services in memory: a caller queues answers, runs the shell code,
 * then reads what that code asked for. Nothing is deferred, since a dialog's callback and a
 * main-thread task run inside the call that passed them, on the calling thread. FakeApp owns the
 * fakes and the state registry and hands out references to them, so those references last only as
 * long as it does.
 */
#pragma once
// A recording stand-in for the running shell: events, dialogs, clipboard writes and opened
// addresses are recorded; dialog answers are scripted; main-thread tasks run at once.
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "shell/app_handle.hpp"

namespace lv::shell {

class FakeDialogs : public Dialogs {
 public:
  std::vector<MessageDialog> messages;
  std::vector<std::string> file_dialogs;                          // "pick_folder: <title>", ...
  std::deque<bool> message_answers;                               // default: accepted
  std::deque<std::optional<std::filesystem::path>> path_answers;  // default: cancelled

  void message(MessageDialog dialog, std::function<void(bool)> done) override {
    messages.push_back(std::move(dialog));
    bool answer = true;
    if (!message_answers.empty()) {
      answer = message_answers.front();
      // The answer leaves the queue before the callback runs, so a dialog opened from inside that
      // callback takes the next one: with {false, true} queued, the outer dialog gets false and
      // the nested one true.
      message_answers.pop_front();
    }
    done(answer);
  }
  void pick_folder(FileDialog d, PathChoice done) override { file("pick_folder", d, done); }
  void open_file(FileDialog d, PathChoice done) override { file("open_file", d, done); }
  void save_file(FileDialog d, PathChoice done) override { file("save_file", d, done); }

 private:
  // The three choosers draw on one path_answers queue in call order, whatever their kind; an empty
  // queue and a queued nullopt both reach the callback as no path.
  void file(const char* kind, const FileDialog& d, const PathChoice& done) {
    file_dialogs.push_back(std::string(kind) + ": " + d.title);
    std::optional<std::filesystem::path> answer;
    if (!path_answers.empty()) {
      answer = path_answers.front();
      path_answers.pop_front();
    }
    done(answer);
  }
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
  // Sets only the returned result: an attempt is recorded even when this is false.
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
  std::vector<Emitted> emitted;
  FakeDialogs fake_dialogs;
  FakeClipboard fake_clipboard;
  FakeOpener fake_opener;
  StateRegistry registry;

  void emit_to(std::string_view label, std::string_view event, const Json& payload) override {
    std::lock_guard lock(mu_);
    emitted.push_back({std::string(label), std::string(event), payload});
  }
  // Runs without holding mu_, so the task may call emit_to or set_title itself.
  void run_on_main(std::function<void()> task) override { task(); }
  StateRegistry& state() override { return registry; }
  Dialogs& dialogs() override { return fake_dialogs; }
  Clipboard& clipboard() override { return fake_clipboard; }
  Opener& opener() override { return fake_opener; }

  // Open windows by label with their titles; set_title on a missing window does nothing.
  std::map<std::string, std::string, std::less<>> titles;
  std::vector<std::string> title_changes;       // "label: title", in order
  std::vector<std::optional<double>> progress;  // launcher progress requests, in order
  void set_title(std::string_view label, std::string_view title) override {
    std::lock_guard lock(mu_);
    const auto it = titles.find(label);
    if (it == titles.end()) return;
    it->second = std::string(title);
    title_changes.push_back(std::string(label) + ": " + std::string(title));
  }
  std::optional<std::string> title(std::string_view label) override {
    std::lock_guard lock(mu_);
    const auto it = titles.find(label);
    if (it == titles.end()) return std::nullopt;
    return it->second;
  }
  void set_progress(std::optional<double> fraction) override {
    std::lock_guard lock(mu_);
    progress.push_back(fraction);
  }

 private:
  // Guards the recorded lists and titles inside the methods above. Direct reads of those public
  // members do not take it, so read them once no other thread is calling in.
  std::mutex mu_;
};

}  // namespace lv::shell
