#include "bridge/invoke_handler.hpp"

#include <algorithm>
#include <array>

#include "bridge/command.hpp"
#include "bridge/import_commands.hpp"
#include "bridge/runtime.hpp"

namespace lv::bridge {

namespace {

// One line per command, in byte order of the names.
constexpr auto kTable = std::to_array<Command>({
    {"desktop_import_dismiss", &desktop_import_dismiss},
    {"desktop_import_status", &desktop_import_status},
});

}  // namespace

std::span<const Command> commands() { return kTable; }

bool invoke_handler(shell::CommandMessage& msg) {
  const auto it =
      std::find_if(kTable.begin(), kTable.end(), [&](const Command& c) { return c.name == msg.command; });
  if (it == kTable.end()) return false;
  if (!guarded(msg.command, [&] { it->run(msg); }) && msg.responder)
    send_reply(*msg.responder, std::unexpected(unexpected_ui_error()));
  return true;
}

}  // namespace lv::bridge
