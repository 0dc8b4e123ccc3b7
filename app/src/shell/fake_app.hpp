#pragma once
// A recording stand-in for the running shell: events, dialogs, clipboard writes and opened
// addresses are recorded; dialog answers are scripted; main-thread tasks run at once.
#include <deque>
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

  void message(MessageDialog dialog, std::function<void(bool)> done) override {
    bool answer = true;
    {
      std::lock_guard lock(mu_);
      messages.push_back(std::move(dialog));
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
  std::vector<Emitted> emitted;
  FakeDialogs fake_dialogs;
  FakeClipboard fake_clipboard;
  FakeOpener fake_opener;
  StateRegistry registry;

  void emit_to(std::string_view label, std::string_view event, const Json& payload) override {
    std::lock_guard lock(mu_);
    emitted.push_back({std::string(label), std::string(event), payload});
  }
  void run_on_main(std::function<void()> task) override { task(); }
  StateRegistry& state() override { return registry; }
  Dialogs& dialogs() override { return fake_dialogs; }
  Clipboard& clipboard() override { return fake_clipboard; }
  Opener& opener() override { return fake_opener; }

 private:
  std::mutex mu_;
};

}  // namespace lv::shell
