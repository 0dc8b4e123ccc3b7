#pragma once
// The flags with which the bridge steers a run: shared by the bridge (which sets them) and a run
// with its uploads (which read them).
#include <atomic>

namespace lv {

struct ImportControl {
  std::atomic<bool> paused{false};
  std::atomic<bool> stopped{false};
};

}  // namespace lv
