// desktop_import_status and desktop_import_dismiss.
#include "bridge/command.hpp"
#include "bridge/import_commands.hpp"

namespace lv::bridge {

void desktop_import_status(shell::CommandMessage& msg) {
  answer_now(msg, [](shell::AppHandle&, AppState& state) -> Reply {
    return import_status_json(current_import_status(state));
  });
}

void desktop_import_dismiss(shell::CommandMessage& msg) {
  answer_now(msg, [](shell::AppHandle& app, AppState& state) -> Reply {
    claim_import_status(app, state, status::Idle{});  // a busy status stays as it is
    return nullptr;
  });
}

}  // namespace lv::bridge
