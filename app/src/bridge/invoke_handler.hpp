#pragma once
// The command dispatcher of the program's "desktop_" commands.
#include <span>
#include <string_view>

#include "shell/ipc.hpp"

namespace lv::bridge {

using CommandFn = void (*)(shell::CommandMessage& msg);

struct Command {
  std::string_view name;
  // Answers through msg.responder, at once or later from work that it starts.
  CommandFn run;
};

// The table of commands, in byte order of their names.
std::span<const Command> commands();

// Runs the command of that name and returns true; false, leaving the call unanswered, for a
// name that is not in the table (the shell then answers "Command <name> not found").
bool invoke_handler(shell::CommandMessage& msg);

}  // namespace lv::bridge
