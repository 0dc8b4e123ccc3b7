#pragma once
// The command dispatcher of the program's "desktop_" commands.
//
// To add a command: write `void desktop_area_verb(shell::CommandMessage& msg)` in your family's
// file (see command.hpp for reading arguments, finding AppState and answering), declare it in
// your family's header, and add one line {"desktop_area_verb", &desktop_area_verb} to the table
// in invoke_handler.cpp, keeping the table in byte order. A name that is not in the table is
// left to the shell, which answers "Command <name> not found".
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
// name that is not in the table (the exact bytes; case matters).
bool invoke_handler(shell::CommandMessage& msg);

}  // namespace lv::bridge
