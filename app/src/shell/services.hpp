#pragma once
// Native dialogs, the clipboard and the opener, as the rest of the program sees them. The GTK
// implementations live in the shell; tests use the recording fakes of fake_app.hpp.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace lv::shell {

enum class MessageKind { info, warning, error };

struct MessageDialog {
  std::string title;
  std::string text;
  MessageKind kind = MessageKind::info;
  std::string ok_label = "OK";
  std::optional<std::string> cancel_label;  // a second button when set
  std::optional<std::string> parent;        // label of the parent window
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct FileDialog {
  std::string title;
  std::vector<FileFilter> filters;
  std::string default_name;  // save dialogs
  std::optional<std::string> parent;
};

using PathChoice = std::function<void(std::optional<std::filesystem::path>)>;

// Every dialog is shown on the main thread without waiting; the choice goes to the callback
// (on the main thread): true for the accepting button, nothing for a cancelled file dialog.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual void message(MessageDialog dialog, std::function<void(bool accepted)> done) = 0;
  virtual void pick_folder(FileDialog dialog, PathChoice done) = 0;
  virtual void open_file(FileDialog dialog, PathChoice done) = 0;
  virtual void save_file(FileDialog dialog, PathChoice done) = 0;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Replaces the clipboard's content with plain text.
  virtual bool write_text(const std::string& text) = 0;
};

class Opener {
 public:
  virtual ~Opener() = default;
  // Hands an address, or a file or folder, to the desktop's default program.
  virtual bool open_url(const std::string& url) = 0;
  virtual bool open_path(const std::filesystem::path& path) = 0;
};

}  // namespace lv::shell
