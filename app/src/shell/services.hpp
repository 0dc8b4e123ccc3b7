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
  std::vector<std::string> extensions;  // without the dot; matched in any letter case
};

struct FileDialog {
  std::string title;
  std::vector<FileFilter> filters;
  std::string default_name;  // save dialogs
  std::optional<std::filesystem::path> start_folder;
  std::optional<std::string> parent;  // label of the parent window
};

// What a file dialog gave back. `no_answer`: the dialog went away without answering (it was
// destroyed, or could not be shown); `cancelled`: the user closed it without choosing.
struct DialogAnswer {
  enum class Kind { no_answer, cancelled, path, uri };
  Kind kind = Kind::no_answer;
  std::filesystem::path path;  // Kind::path: a local path
  std::string uri;             // Kind::uri: an address without a local path

  static DialogAnswer none() { return {}; }
  static DialogAnswer cancel() { return {Kind::cancelled, {}, {}}; }
  static DialogAnswer chosen(std::filesystem::path p) { return {Kind::path, std::move(p), {}}; }
  static DialogAnswer address(std::string u) { return {Kind::uri, {}, std::move(u)}; }
  bool operator==(const DialogAnswer&) const = default;
};

using FileChoice = std::function<void(DialogAnswer)>;

// A PDF document to print, with its print dialog attached to the window `parent`.
struct PrintJob {
  std::string parent;
  std::string title;  // the job's name
  std::string pdf;    // the document's bytes
};

// opened: the print dialog is open; no_window: no window has that label; busy: a dialog is
// already attached to that window; failed: the document cannot be read or printing cannot start.
enum class PrintOutcome { opened, no_window, busy, failed };

// Every dialog is shown on the main thread without waiting; the answer goes to the callback
// (on the main thread), exactly once: true for the accepting button of a message dialog.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual void message(MessageDialog dialog, std::function<void(bool accepted)> done) = 0;
  virtual void pick_folder(FileDialog dialog, FileChoice done) = 0;
  virtual void open_file(FileDialog dialog, FileChoice done) = 0;
  virtual void save_file(FileDialog dialog, FileChoice done) = 0;
  // Opens the print dialog for a PDF document; `done` learns whether it opened.
  virtual void print_pdf(PrintJob job, std::function<void(PrintOutcome)> done) = 0;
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
