#include "bridge/invoke_handler.hpp"

#include <algorithm>
#include <vector>

namespace lv::bridge {

std::span<const Command> commands() {
  // One line per command: {"desktop_area_verb", &function}.
  static const std::vector<Command> table = {};
  return table;
}

bool invoke_handler(shell::CommandMessage& msg) {
  const auto table = commands();
  const auto it =
      std::find_if(table.begin(), table.end(), [&](const Command& c) { return c.name == msg.command; });
  if (it == table.end()) return false;
  it->run(msg);
  return true;
}

}  // namespace lv::bridge
