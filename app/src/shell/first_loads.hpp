#pragma once
// When the web views begin their first pages. A window built hidden waits with its first page
// until every window built shown has its own first page on screen (or is gone): the page that
// the user looks at then starts its web process and paints without sharing the start-up with a
// page that nobody sees yet. A hidden window that is shown, or a time limit, ends the wait.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lv::shell {

class FirstLoads {
 public:
  struct Load {
    std::string label;
    std::string url;
    bool operator==(const Load&) const = default;
  };

  // A window built shown, whose first page is on its way.
  void showing(std::string label) { showing_.insert(std::move(label)); }

  // A hidden window's first page: true when it has to wait (it is kept until due); false when it
  // may load at once.
  bool hold(std::string label, std::string url) {
    if (showing_.empty()) return false;
    held_.push_back({std::move(label), std::move(url)});
    return true;
  }

  bool holding() const { return !held_.empty(); }

  // The first page of a shown window is on screen, or that window is gone: the loads now due.
  std::vector<Load> shown_page(std::string_view label) {
    if (const auto it = showing_.find(label); it != showing_.end()) showing_.erase(it);
    if (!showing_.empty()) return {};
    return release_all();
  }

  // A held window is shown now: its load, if it still waits.
  std::optional<std::string> release(std::string_view label) {
    for (auto it = held_.begin(); it != held_.end(); ++it)
      if (it->label == label) {
        auto url = std::move(it->url);
        held_.erase(it);
        return url;
      }
    return std::nullopt;
  }

  // The time limit: every load still waiting, in the order they came; nothing waits from now on.
  std::vector<Load> release_all() {
    showing_.clear();
    return std::exchange(held_, {});
  }

 private:
  std::set<std::string, std::less<>> showing_;
  std::vector<Load> held_;
};

}  // namespace lv::shell
