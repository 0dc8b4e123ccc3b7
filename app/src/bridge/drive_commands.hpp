#pragma once
// The drive commands: list USB drives, set one up for a machine profile, sweep hidden files from
// one, eject one. Each runs its backend operation on the blocking pool.
#include <cstdint>
#include <optional>
#include <string_view>

#include "shell/ipc.hpp"

namespace lv::bridge {

void desktop_usb_drives(shell::CommandMessage& msg);
void desktop_usb_format(shell::CommandMessage& msg);
void desktop_usb_clean(shell::CommandMessage& msg);
void desktop_usb_eject(shell::CommandMessage& msg);

// The disk number of a drive id that a command accepts: "disk:" and a number below 64.
std::optional<std::uint32_t> checked_drive_number(std::string_view drive_id);

}  // namespace lv::bridge
