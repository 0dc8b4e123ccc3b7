#pragma once
// Dialogs, clipboard and opener over GTK. Used by the shell only.
#include <functional>
#include <map>
#include <string>

#include "shell/services.hpp"

namespace lv::shell {

class GtkDialogs : public Dialogs {
 public:
  // Finds a window by label for the parent of a dialog (null when absent).
  using ParentLookup = std::function<void*(const std::string& label)>;
  explicit GtkDialogs(ParentLookup parent) : parent_(std::move(parent)) {}
  void message(MessageDialog dialog, std::function<void(bool)> done) override;
  void pick_folder(FileDialog dialog, FileChoice done) override;
  void open_file(FileDialog dialog, FileChoice done) override;
  void save_file(FileDialog dialog, FileChoice done) override;
  void print_pdf(PrintJob job, std::function<void(PrintOutcome)> done) override;

  // How many dialogs shown by this object are attached to the window now. Main thread only.
  int attached(const std::string& label) const;

 private:
  void file_dialog(int action, FileDialog dialog, FileChoice done);
  // Finds the parent window and counts the dialog as attached to it; null when absent.
  void* attach(const std::optional<std::string>& label);
  void detach(const std::optional<std::string>& label);

  ParentLookup parent_;
  std::map<std::string, int, std::less<>> attached_;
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

// A GTK file-name pattern for an extension in any letter case: "zip" gives "*.[zZ][iI][pP]".
std::string any_case_pattern(std::string_view extension);

}  // namespace lv::shell
