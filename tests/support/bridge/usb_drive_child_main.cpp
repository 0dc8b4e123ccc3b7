// A USB load through the bridge onto a drive that changes while the load waits for its listing.
// The drive is a small tmpfs mounted in a private mount namespace and shown to the drive backend
// through the test drive tools (a stand-in lsblk that lists it with its file system's device
// number). Mode "unplug" unmounts it, "other-volume" mounts another file system at the same
// folder. Prints the load's answer, the USB events the page got, and what the mount folder holds
// (for "other-volume" also the drive underneath). Exits 77 when the system does not allow the
// set-up.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "bridge_harness.hpp"
#include "drive/linux/linux_drives.hpp"
#include "util/clock.hpp"
#include "util/process.hpp"

namespace {

namespace fs = std::filesystem;
constexpr int kSkip = 77;

std::string names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : " ") + n;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string mode = argv[1];
  if (mode != "unplug" && mode != "other-volume") return 2;
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return kSkip;
  lv::test::TempDir dir;
  const fs::path stick = dir / "stick";
  fs::create_directories(stick);
  if (::mount("tmpfs", stick.c_str(), "tmpfs", 0, "size=8m") != 0) return kSkip;
  struct stat st {};
  if (::stat(stick.c_str(), &st) != 0) return 3;
  const std::string maj_min = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));

  const fs::path tools = dir / "tools";
  dir.write(
      "tools/lsblk",
      "#!/bin/sh\ncat <<'EOF'\n"
      R"({"blockdevices":[{"name":"sdb","maj:min":"8:16","type":"disk","tran":"usb","rm":true,"size":8004304896,)"
      R"("model":"Test Disk","pttype":"dos","children":[{"name":"sdb1","maj:min":")" +
          maj_min +
          R"(","type":"part","size":8003256320,"fstype":"vfat","fsver":"FAT32","label":"STICK"}]}]})"
          "\nEOF\n");
  dir.write("tools/udisksctl", "#!/bin/sh\nexit 0\n");
  dir.write("tools/umount", "#!/bin/sh\nexit 0\n");
  for (const char* tool : {"lsblk", "udisksctl", "umount"})
    fs::permissions(tools / tool, fs::perms::owner_all);
  dir.write("tools/mountinfo", "60 1 " + maj_min + " / " + stick.native() + " rw - vfat /dev/sdb1 rw\n");
  dir.write("tools/mount-roots", dir.path().native() + "\n");
  lv::test::ScopedEnv env("LOOMVAULT_TEST_DRIVE_TOOLS", tools.native());

  std::string answer, events, on_top, underneath;
  {
    lv::test::BridgeHarness h;
    h.service().add_design({.file_id = "a",
                            .name = "a.pes",
                            .designer = "",
                            .project = "",
                            .folder = "",
                            .content = "stitches",
                            .collections = {}});
    h.state().drives = std::make_shared<lv::LinuxDrives>(lv::default_linux_drive_settings(),
                                                         lv::process::system_runner(), lv::system_clock());
    h.service().script(lv::test::Endpoint::UsbFiles, {lv::test::Fault::hold()});
    const auto a =
        h.call_async("desktop_usb_load",
                     lv::shell::Json::parse(
                         R"({"args":{"driveId":"disk:1","profileId":"brother","selection":{"all":true}}})"));
    if (!h.service().wait_for_requests(lv::test::Endpoint::UsbFiles, 1, std::chrono::seconds(20))) return 4;
    // The drive changes while its listing is on the way.
    if (mode == "unplug" ? ::umount2(stick.c_str(), MNT_DETACH) != 0
                         : ::mount("tmpfs", stick.c_str(), "tmpfs", 0, "size=1m") != 0)
      return 5;
    h.service().release_stalls();
    if (!h.wait_answer(a)) return 6;
    answer = a->text;
    for (const auto& e : h.app().events())
      if (e.event.starts_with("usb:")) events += e.text() + ";";
    on_top = names_in(stick);
  }
  if (mode == "other-volume") {
    (void)::umount2(stick.c_str(), MNT_DETACH);
    underneath = names_in(stick);
  }
  (void)::umount2(stick.c_str(), MNT_DETACH);
  std::cout << answer << "\nevents: " << events << "\nmount folder: " << on_top << "\n";
  if (mode == "other-volume") std::cout << "drive underneath: " << underneath << "\n";
  return 0;
}
