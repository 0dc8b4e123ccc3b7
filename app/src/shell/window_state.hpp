#pragma once
// The remembered size, position, maximised state, decorations and full-screen state of each
// window (never its visibility), kept in one JSON file.
#include <filesystem>
#include <optional>
#include <set>
#include <string>

namespace lv::shell {

struct WindowGeometry {
  int width = 0, height = 0, x = 0, y = 0;
  bool maximized = false, decorated = true, fullscreen = false;
  bool operator==(const WindowGeometry&) const = default;
};

class WindowStateStore {
 public:
  WindowStateStore(std::filesystem::path file, std::set<std::string> denied)
      : file_(std::move(file)), denied_(std::move(denied)) {}

  // The saved state of a window; nothing for a denied label, an unknown label or an unreadable
  // file.
  std::optional<WindowGeometry> load(const std::string& label) const;
  // Saves one window's state beside the others; denied labels are not saved.
  bool save(const std::string& label, const WindowGeometry& g) const;

 private:
  std::filesystem::path file_;
  std::set<std::string> denied_;
};

}  // namespace lv::shell
