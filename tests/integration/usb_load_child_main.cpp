// A load onto a drive that needs a process of its own: a small tmpfs mounted in a private mount
// namespace as the drive ("full": it fills up; "full-then-room": a file of the user's leaves too
// little room for the one design, then the user deletes it and the same load runs again;
// "unplug": it is unmounted after the first file; "taken-tmpfs": files appear under two planned
// names just before they are given), the same on a FAT image ("taken-vfat": mounted by the
// kernel's FAT driver, or where the kernel cannot, through FUSE with fusefat), a FAT image
// through FUSE whose file system program ends just before the first design gets its name
// ("fuse-gone": only the outcome is printed), or a file size limit ("efbig"). Prints the outcome
// and what the mount folder holds afterwards, for each load; exits 77 when the system does not
// allow the set-up, 78 when a FAT image can be mounted neither by this kernel nor through FUSE
// (no /dev/fuse or no fusefat), 4 when the FUSE mount fails.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_service.hpp"
#include "usb/load.hpp"
#include "util/process.hpp"

namespace {

constexpr int kSkip = 77;

constexpr int kNoFat = 78;

constexpr int kFuseMountFailed = 4;

struct Unplugger final : lv::EventSink {
  std::string dir;
  bool unplug = false;
  std::string done;
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    if (unplug && event == "usb:progress" && payload["done"] == 1) (void)::umount2(dir.c_str(), MNT_DETACH);
    if (event == "usb:done") done = payload.dump();
  }
};

bool kernel_mounts_fat() {
  std::ifstream in("/proc/filesystems");
  std::string line;
  while (std::getline(in, line))
    if (line.ends_with("\tvfat")) return true;
  return false;
}

constexpr const char* kFuseFat = "/usr/bin/fusefat";

// FUSE can mount a FAT image here: the kernel has FUSE and fusefat is installed.
bool fuse_mounts_fat() { return ::access("/dev/fuse", R_OK | W_OK) == 0 && ::access(kFuseFat, X_OK) == 0; }

// A 4 MiB FAT image next to `dir`, made anew. It has no volume label, as fusefat would list the
// label's entry as a file.
bool make_fat_image(const std::string& image) {
  { std::ofstream(image, std::ios::binary).seekp((4 << 20) - 1) << '\0'; }
  auto made = lv::process::system_runner()->run({"/usr/sbin/mkfs.fat", image});
  return made && made->success();
}

// The FAT image mounted at `dir` through a loop device, by the kernel's FAT driver.
bool mount_fat_image(const std::string& dir) {
  const std::string image = dir + ".img";
  const bool made = make_fat_image(image);
  auto mounted =
      lv::process::system_runner()->run({"/usr/bin/mount", "-t", "vfat", "-o", "loop", image, dir});
  std::filesystem::remove(image);  // the loop device keeps it while mounted
  return made && mounted && mounted->success();
}

// The FAT image mounted at `dir` read-write through FUSE: fusefat runs in the foreground as a
// child of this process, in its mount namespace, and is killed if this process ends first, so
// neither it nor the mount outlives the test. Unmounts and ends it when this object goes (once
// unmounted it ends by itself; the kill only makes sure).
class FuseFat {
 public:
  // `options`: fusefat's own, after "rw+" (read-write: it mounts read-only unless asked).
  FuseFat(std::string dir, std::string options)
      : dir_(std::move(dir)), image_(dir_ + ".img"), options_("rw+" + options) {}
  FuseFat(const FuseFat&) = delete;
  FuseFat& operator=(const FuseFat&) = delete;
  ~FuseFat() {
    if (mounted_) (void)::umount2(dir_.c_str(), MNT_DETACH);
    end();
  }

  // Ends fusefat: the drive stays mounted, but every call on it fails (ENOTCONN).
  void end() {
    if (pid_ <= 0) return;
    (void)::kill(pid_, SIGKILL);
    (void)::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

  // True once the image is mounted at the folder (within ten seconds).
  bool mount() {
    const bool mounted = make_fat_image(image_) && start();
    std::filesystem::remove(image_);  // fusefat keeps it open while mounted
    return mounted;
  }

 private:
  bool start() {
    struct stat before {};
    if (::stat(dir_.c_str(), &before) != 0) return false;
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
      const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      // fusefat reports what it does on its standard output: keep it off this program's.
      if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) ::_exit(127);
      ::execl(kFuseFat, "fusefat", "-f", "-s", "-o", options_.c_str(), image_.c_str(), dir_.c_str(), nullptr);
      ::_exit(127);
    }
    // fusefat has no way to tell that it has mounted: watch the folder become another device.
    for (int i = 0; i < 1000; ++i) {
      struct stat now {};
      if (::stat(dir_.c_str(), &now) == 0 && now.st_dev != before.st_dev) return mounted_ = true;
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = 0;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::string dir_;
  std::string image_;
  std::string options_;
  pid_t pid_ = 0;
  bool mounted_ = false;
};

const char* kind_name(lv::UsbError::Kind k) {
  switch (k) {
    case lv::UsbError::Kind::Api:
      return "api";
    case lv::UsbError::Kind::Full:
      return "full";
    case lv::UsbError::Kind::Gone:
      return "gone";
    case lv::UsbError::Kind::UnknownProfile:
      return "unknown_profile";
    case lv::UsbError::Kind::Verify:
      return "verify";
    case lv::UsbError::Kind::Stopped:
      return "stopped";
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string mode = argv[1];
  std::size_t design_size = 40'000;
  char tmpl[] = "/tmp/lv-usb-drive-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 2;
  const std::string dir = tmpl;
  bool mounted = false;
  const bool taken = mode == "taken-tmpfs" || mode == "taken-vfat";
  const bool fuse_gone = mode == "fuse-gone";
  const bool fat_by_kernel = kernel_mounts_fat();
  if ((mode == "taken-vfat" && !fat_by_kernel && !fuse_mounts_fat()) || (fuse_gone && !fuse_mounts_fat())) {
    ::rmdir(dir.c_str());
    return kNoFat;
  }
  std::optional<FuseFat> fuse;
  const bool room = mode == "full-then-room";
  if (mode == "full" || room || mode == "unplug" || taken || fuse_gone) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      ::rmdir(dir.c_str());
      return kSkip;
    }
    if (mode == "taken-vfat" || fuse_gone) {
      // Where the kernel has no FAT driver, or no loop device, the image goes through FUSE.
      if (fuse_gone || !fat_by_kernel || !mount_fat_image(dir)) {
        if (!fuse_mounts_fat()) {
          ::rmdir(dir.c_str());
          return kNoFat;
        }
        // Once fusefat has ended, the kernel would answer from its cache for a while: none is kept.
        if (!fuse.emplace(dir, fuse_gone ? ",entry_timeout=0,negative_timeout=0,attr_timeout=0" : "")
                 .mount()) {
          fuse.reset();
          std::cerr << "fusefat did not mount the FAT image\n";
          ::rmdir(dir.c_str());
          return kFuseMountFailed;
        }
      }
    } else if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, mode == "full" || room ? "size=64k" : "size=8m") !=
               0) {
      ::rmdir(dir.c_str());
      return kSkip;
    }
    mounted = true;
  } else if (mode == "efbig") {
    design_size = 60'000;
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{50'000, 50'000};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return kSkip;
  } else {
    return 2;
  }

  // The outcome of each load, then what the mount folder holds after it.
  std::string out;
  const auto print_drive = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      std::string line = e.path().filename().string();
      if (taken) {
        std::ifstream in(e.path());
        line += "=" + std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
      names.push_back(line);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) out += n + "\n";
  };
  {
    lv::test::FakeService service;
    const std::vector<std::string> names =
        taken  ? std::vector<std::string>{"Rose.exp", "Rose.inf", "Rose.bmp", "Tulip.art"}
        : room ? std::vector<std::string>{"a.pes"}
               : std::vector<std::string>{"a.pes", "b.pes", "c.pes"};
    for (const std::string& name : names)
      service.add_design({.file_id = name,
                          .name = name,
                          .designer = "",
                          .project = "",
                          .folder = "",
                          .content = taken ? name + " bytes" : std::string(design_size, name[0]),
                          .collections = {}});
    lv::HttpSettings settings;
    settings.ca_pem = service.ca_pem();
    auto http = *lv::HttpClient::create(settings);
    lv::ApiClient client(http, service.https_url());
    lv::store_api_setting(client, std::string("test-token"), std::nullopt);
    auto listing = lv::fetch_usb_page(client, lv::Selection::parse(R"({"all":true})"));
    if (!listing) return 3;
    Unplugger events;
    events.dir = dir;
    events.unplug = mode == "unplug";
    std::atomic<bool> stop{false};
    // The user copies files of these names onto the drive while the designs download.
    const auto user_copies = [&](const std::string&, const std::string& name) {
      if (fuse_gone && name == "a.pes") fuse->end();
      if (taken && (name == "Rose.inf" || name == "Tulip.art"))
        std::ofstream(dir + "/" + name) << "the user's";
    };
    const lv::LoadHooks hooks{&stop, &events, {}, user_copies};
    const auto load = [&] {
      auto result = lv::load_listing_onto_drive(
          *http, *listing, {.profile_id = taken ? "bernina" : "brother", .split = false, .options = {}},
          {.mount_path = dir, .device = std::nullopt}, hooks);
      out += (result ? "ok " + events.done : kind_name(result.error().kind)) + "\n";
      if (!fuse_gone) print_drive();  // a FUSE drive whose program ended cannot be read
    };
    // The user's file leaves too little of the 64 KiB for the design of 40,000 bytes.
    if (room) std::ofstream(dir + "/photo.jpg") << std::string(30'000, 'j');
    load();
    if (room) {
      std::filesystem::remove(dir + "/photo.jpg");
      load();
    }
  }
  std::cout << out;
  fuse.reset();
  if (mounted) (void)::umount2(dir.c_str(), MNT_DETACH);
  std::filesystem::remove_all(dir);
  return 0;
}
