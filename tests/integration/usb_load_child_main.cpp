// A load onto a drive that needs a process of its own: a small tmpfs mounted in a private mount
// namespace as the drive ("full": it fills up; "full-then-room": a file of the user's leaves too
// little room for the one design, then the user deletes it and the same load runs again;
// "unplug": it is unmounted after the first file; "taken-tmpfs": files appear under two planned
// names just before they are given), the same on a FAT image ("taken-vfat": mounted by the
// kernel's FAT driver, or where the kernel cannot, through FUSE with fusefat), a FAT image
// through FUSE whose file system program ends just before the first design gets its name
// ("fuse-gone": only the outcome is printed), the same at each step of the design's write
// ("fuse-stops": see fuse_stops), or a file size limit ("efbig"). Prints the outcome and what the
// mount folder holds afterwards, for each load; exits 77 when the system does not allow the
// set-up, 78 when a FAT image can be mounted neither by this kernel nor through FUSE (no /dev/fuse
// or no fusefat), 4 when the FUSE mount fails.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include <utility>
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

// fusefat's options that keep the kernel from answering from its cache once fusefat has ended.
constexpr const char* kNoCache = ",entry_timeout=0,negative_timeout=0,attr_timeout=0";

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

// A FAT image mounted at `dir` through FUSE: fusefat runs in the foreground as a child of this
// process, in its mount namespace, and is killed if this process ends first, so neither it nor
// the mount outlives the test. Unmounts and ends it when this object goes (once unmounted it ends
// by itself; the kill only makes sure).
class FuseFat {
 public:
  // `options`: fusefat's own, "rw+" first to mount read-write, or "ro" (it needs some).
  FuseFat(std::string dir, std::string image, std::string options)
      : dir_(std::move(dir)), image_(std::move(image)), options_(std::move(options)) {}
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

  // Unmounts the drive and waits for fusefat to end by itself, all it holds written to the image.
  bool unmount() {
    if (!mounted_ || ::umount2(dir_.c_str(), 0) != 0) return false;
    mounted_ = false;
    int status = 0;
    const bool ended = ::waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status);
    pid_ = 0;
    return ended;
  }

  // True once the image is mounted at the folder (within ten seconds).
  bool mount() {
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

// A design of the service known by its name alone.
void add_design(lv::test::FakeService& service, const std::string& name, std::string content) {
  service.add_design({.file_id = name,
                      .name = name,
                      .designer = "",
                      .project = "",
                      .folder = "",
                      .content = std::move(content),
                      .collections = {}});
}

// Every design of the service as a drive's listing, and the HTTP client that fetches them.
auto list_all(const lv::test::FakeService& service) {
  lv::HttpSettings settings;
  settings.ca_pem = service.ca_pem();
  auto http = *lv::HttpClient::create(settings);
  lv::ApiClient client(http, service.https_url());
  lv::store_api_setting(client, std::string("test-token"), std::nullopt);
  return std::pair(http, lv::fetch_usb_page(client, lv::Selection::parse(R"({"all":true})")));
}

#ifdef LV_TEST_HOOKS
// The user's files on the drive before the load, by their paths from its top, with their content.
const std::vector<std::pair<std::string, std::string>> kUsersFiles{{"notes.txt", "the user's notes"},
                                                                   {"Designs/old.pes", "the user's design"}};

// "fuse-stops": a FAT drive through FUSE whose file system program is killed when the load of its
// one design (two chunks long) reaches a step of the design's write: after the first chunk is
// written, at the flush of the temporary file, just after its close, at the rename and at the
// folder's flush (usb_load_hooks::at_step). For each step, the drive is a new FAT image holding
// the user's files, written through fusefat, which is then unmounted and mounted again, without
// cache, for the load. Prints, for each step, the outcome of the load ("(not reached)" after it
// when the step never came), then each of the user's files with its content, read through fusefat
// again from the image the load left ("missing" for one that cannot be read). The cause of a
// failed load goes to the standard error.
int fuse_stops(const std::string& dir) {
  const std::pair<std::string, std::string> steps[] = {{"mid-copy", "wrote"},
                                                       {"flush", "flush"},
                                                       {"closed", "closed"},
                                                       {"rename", "rename"},
                                                       {"flush folder", "flush folder"}};
  lv::test::FakeService service;
  add_design(service, "a.pes", std::string(1536 * 1024, 'a'));
  auto [http, listing] = list_all(service);
  if (!listing) return 3;
  const std::string image = dir + ".img";
  std::string out;
  for (const auto& [label, step] : steps) {
    if (!make_fat_image(image)) return kFuseMountFailed;
    {
      FuseFat setup(dir, image, "rw+");
      if (!setup.mount()) return kFuseMountFailed;
      std::filesystem::create_directory(dir + "/Designs");
      for (const auto& [path, content] : kUsersFiles) std::ofstream(dir + "/" + path) << content;
      if (!setup.unmount()) return kFuseMountFailed;
    }
    {
      FuseFat drive(dir, image, "rw+" + std::string(kNoCache));
      if (!drive.mount()) return kFuseMountFailed;
      bool ended = false;
      lv::usb_load_hooks::at_step = [&](std::string_view at, const std::string&) {
        if (at == step && !ended) {
          drive.end();
          ended = true;
        }
      };
      std::atomic<bool> stop{false};
      const lv::LoadHooks hooks{&stop, nullptr, {}, {}};
      auto result = lv::load_listing_onto_drive(*http, *listing,
                                                {.profile_id = "brother", .split = false, .options = {}},
                                                {.mount_path = dir, .device = std::nullopt}, hooks);
      lv::usb_load_hooks::at_step = nullptr;
      out += label + ": " + (result ? "ok" : kind_name(result.error().kind)) +
             (ended ? "" : " (not reached)") + "\n";
      if (!result) std::cerr << label << ": " << result.error().cause << "\n";
    }
    {
      FuseFat check(dir, image, "ro");
      if (!check.mount()) return kFuseMountFailed;
      for (const auto& [path, content] : kUsersFiles) {
        std::ifstream in(dir + "/" + path, std::ios::binary);
        out += path +
               (in ? "=" + std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())
                   : " missing") +
               "\n";
      }
      if (!check.unmount()) return kFuseMountFailed;
    }
    std::filesystem::remove(image);
  }
  std::cout << out;
  return 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string mode = argv[1];
  std::size_t design_size = 40'000;
  char tmpl[] = "/tmp/lv-usb-drive-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 2;
  const std::string dir = tmpl;
#ifdef LV_TEST_HOOKS
  if (mode == "fuse-stops") {
    const int status =
        !fuse_mounts_fat() ? kNoFat
        : ::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
            ? kSkip
            : fuse_stops(dir);
    std::filesystem::remove(dir + ".img");
    ::rmdir(dir.c_str());
    return status;
  }
#endif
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
        const std::string image = dir + ".img";
        const bool fuse_mounted =
            make_fat_image(image) &&
            fuse.emplace(dir, image, fuse_gone ? "rw+" + std::string(kNoCache) : "rw+").mount();
        std::filesystem::remove(image);  // fusefat keeps it open while mounted
        if (!fuse_mounted) {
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
      add_design(service, name, taken ? name + " bytes" : std::string(design_size, name[0]));
    auto [http, listing] = list_all(service);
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
