// A load onto a drive that needs a process of its own: a small tmpfs mounted in a private mount
// namespace as the drive ("full": it fills up; "unplug": it is unmounted after the first file),
// or a file size limit ("efbig"). Prints the outcome and what the mount folder holds afterwards;
// exits 77 when the system does not allow the set-up.
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "fake_service.hpp"
#include "usb/load.hpp"

namespace {

constexpr int kSkip = 77;

struct Unplugger final : lv::EventSink {
  std::string dir;
  bool unplug = false;
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    if (unplug && event == "usb:progress" && payload["done"] == 1) (void)::umount2(dir.c_str(), MNT_DETACH);
  }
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
  if (mode == "full" || mode == "unplug") {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      ::rmdir(dir.c_str());
      return kSkip;
    }
    const char* options = mode == "full" ? "size=64k" : "size=8m";
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options) != 0) {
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

  std::string outcome;
  {
    lv::test::FakeService service;
    for (const char* name : {"a", "b", "c"})
      service.add_design({.file_id = name,
                          .name = std::string(name) + ".pes",
                          .designer = "",
                          .project = "",
                          .folder = "",
                          .content = std::string(design_size, name[0]),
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
    const lv::LoadHooks hooks{&stop, &events, {}};
    auto result =
        lv::load_listing_onto_drive(*http, *listing, {.profile_id = "brother", .split = false, .options = {}},
                                    {.mount_path = dir, .device = std::nullopt}, hooks);
    outcome = result ? "ok" : kind_name(result.error().kind);
  }
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  std::cout << outcome << "\n";
  for (const std::string& n : names) std::cout << n << "\n";
  if (mounted) (void)::umount2(dir.c_str(), MNT_DETACH);
  std::filesystem::remove_all(dir);
  return 0;
}
