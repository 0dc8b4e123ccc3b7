#pragma once
// The set-up helper: a small program beside the main program that erases one USB disk into one
// FAT32 partition in an MBR table. It checks again, immediately before it writes, that the
// device is still a whole, unmounted, holder-free USB disk with the expected serial and size.
//
//   loomvault-drive-setup --name sdb --serial "Flash Disk|8004304896" --size 8004304896
//                         --label MY_DRIVE --cap 34359738368
#include <string>
#include <vector>

namespace lv::setup_helper {

// Exit statuses the backend reads.
enum Exit : int {
  kOk = 0,
  kFailed = 1,     // a tool failed; its message is on standard error
  kUsage = 2,      // the arguments are not as above
  kChanged = 10,   // the disk is gone, changed, or is not a USB drive: nothing written
  kBusy = 11,      // the disk is in use: nothing written
  kNoRights = 12,  // the device cannot be opened for want of rights: nothing written
};

// The helper's argument list after the program path.
std::vector<std::string> arguments(const std::string& name, const std::string& serial,
                                   unsigned long long size, const std::string& label, unsigned long long cap);

// The program: runs with the given arguments (argv[0] is the program), messages to stderr.
int run(int argc, char** argv);

}  // namespace lv::setup_helper
