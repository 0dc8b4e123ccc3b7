#pragma once
// Dialogs, clipboard and opener over GTK. Used by the shell only.
#include <functional>
#include <string>

#include "shell/services.hpp"

namespace lv::shell {

class GtkDialogs : public Dialogs {
 public:
  // Finds a window by label for the parent of a dialog (null when absent).
  using ParentLookup = std::function<void*(const std::string& label)>;
  explicit GtkDialogs(ParentLookup parent) : parent_(std::move(parent)) {}
  void message(MessageDialog dialog, std::function<void(bool)> done) override;
  void pick_folder(FileDialog dialog, PathChoice done) override;
  void open_file(FileDialog dialog, PathChoice done) override;
  void save_file(FileDialog dialog, PathChoice done) override;

 private:
  void file_dialog(int action, FileDialog dialog, PathChoice done);
  ParentLookup parent_;
};

class GtkClipboardService : public Clipboard {
 public:
  bool write_text(const std::string& text) override;
};

class GioOpener : public Opener {
 public:
  bool open_url(const std::string& url) override;
  bool open_path(const std::filesystem::path& path) override;
};

// Runs a task on the main thread, later.
void post_to_main(std::function<void()> task);

}  // namespace lv::shell
