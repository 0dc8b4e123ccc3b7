#pragma once
// The USB plan and load commands: preview what a load would write onto a drive, and write it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/ipc.hpp"
#include "usb/plan.hpp"

namespace lv::bridge {

void desktop_usb_plan_load(shell::CommandMessage& msg);
void desktop_usb_load(shell::CommandMessage& msg);

// The disk number of "disk:" followed by decimal digits (one optional "+" before them), at most 63.
std::optional<std::uint32_t> usb_disk_number(std::string_view drive_id);
// Absent, or at most 64 entries of 1 to 8 ASCII letters or digits.
bool are_valid_formats(const std::optional<std::vector<std::string>>& formats);
// The sum of the listed sizes of every entry, held at the largest value instead of wrapping.
std::uint64_t plan_bytes(const UsbPlan& plan, const std::vector<UsbItem>& items);
// Writes the key "folders" with its array of {path, count}.
void write_folder_counts(shell::Json& answer, const std::vector<FolderCount>& folders);

}  // namespace lv::bridge
