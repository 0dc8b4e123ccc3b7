#pragma once
// The remembered size, position, maximised state, decorations and full-screen state of each
// window (never its visibility), kept in one JSON file.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace lv::shell {

struct WindowGeometry {
  int width = 0, height = 0, x = 0, y = 0;
  bool maximized = false, decorated = true, fullscreen = false;
  bool operator==(const WindowGeometry&) const = default;
};

struct ScreenRect {
  int x = 0, y = 0, width = 0, height = 0;
};

// One monitor as the window system reports it: its work area (without panels and docks).
struct Monitor {
  ScreenRect work_area;
  bool primary = false;
};

// About the height of a window's title bar, in logical pixels.
inline constexpr int kTitleBarHeight = 32;

// A saved geometry made fit for the monitors there are now. A window that overlaps no monitor's
// work area by at least `title_bar` in height and a third of its width is centred on the primary
// monitor (the first one when none is marked); its size is cut to the work area of the monitor it
// ends on. A window that stays where it was and was cut moves in the direction that was cut, the
// least distance that puts it on that work area that way; in the other direction it keeps its
// place where every part of it then lies on some monitor's work area, and else moves the least
// distance that puts it wholly on that work area. A window not cut whose top edge lies on no work
// area (only its lower part shows) is moved down to the top of the work area it shows on most, so
// that its title bar can be grabbed. Monitors whose work area is empty are left out (an empty
// primary counts as none marked); without a usable monitor the geometry stays as it is.
WindowGeometry fit_on_screen(WindowGeometry saved, const std::vector<Monitor>& monitors,
                             int title_bar = kTitleBarHeight);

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
