#pragma once
// Where long work reports to the page: an import run and a USB load send their events here, and
// the bridge forwards them to the window.
#include <string_view>

#include <nlohmann/json.hpp>

namespace lv {

// `emit` returns at once.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
};

}  // namespace lv
