#pragma once
// The bulk-import commands: scan, review, the run commands, the job list and the retry.
#include "shell/ipc.hpp"

namespace lv::bridge {

void desktop_import_scan(shell::CommandMessage& msg);
void desktop_import_review(shell::CommandMessage& msg);
void desktop_import_status(shell::CommandMessage& msg);
void desktop_import_start(shell::CommandMessage& msg);
void desktop_import_pause(shell::CommandMessage& msg);
void desktop_import_resume(shell::CommandMessage& msg);
void desktop_import_cancel(shell::CommandMessage& msg);
void desktop_import_dismiss(shell::CommandMessage& msg);
void desktop_import_jobs(shell::CommandMessage& msg);
void desktop_import_retry(shell::CommandMessage& msg);

}  // namespace lv::bridge
