// A load of N designs of 8 MiB from the substitute service on loopback onto a tmpfs folder,
// beside the same objects downloaded, decrypted and written by a plain loop in the same run;
// with the peak memory the load added. The service runs as a program of its own, so the memory
// figure is the load's alone.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "bench_memory.hpp"
#include "lve1.hpp"
#include "service_process.hpp"
#include "temp_dir.hpp"
#include "usb/load.hpp"

namespace {

using bench::current_rss_kib;
using bench::peak_rss_kib;
using bench::reset_peak_rss;
using bench::ServiceProcess;

using Clock = std::chrono::steady_clock;

struct NullSink final : lv::EventSink {
  void emit(std::string_view, const nlohmann::ordered_json&) override {}
};

// The plain loop: GET, decrypt as it arrives, write, close.
double reference_seconds(const lv::HttpClient& http, const lv::UsbListing& listing,
                         const std::filesystem::path& dir) {
  const auto start = Clock::now();
  for (const lv::UsbItem& item : listing.items) {
    auto reader = lv::Lve1Reader::create(listing.data_key, item.aad_object_id, item.size);
    const int fd = ::open((dir / item.name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!reader || fd < 0) std::abort();
    lv::HttpRequest get;
    get.url = item.get_url;
    lv::HttpSink sink;
    sink.on_body = [&](std::string_view piece) {
      auto fed =
          reader->feed(std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()),
                       [&](std::span<const std::uint8_t> plain) {
                         return ::write(fd, plain.data(), plain.size()) == static_cast<ssize_t>(plain.size());
                       });
      return fed.has_value();
    };
    auto head = http.send(get, sink);
    if (!head || head->status != 200 || !reader->finish() || ::close(fd) != 0) std::abort();
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 16;
  constexpr std::size_t kSize = 8u << 20;
  lv::test::TempDir tmp;
  nlohmann::json designs = nlohmann::json::array();
  for (int i = 0; i < n; ++i) {
    std::string content(kSize, static_cast<char>('a' + i % 26));
    content[0] = static_cast<char>(i);
    const auto path = tmp.write("plain/d" + std::to_string(i), content);
    designs.push_back({{"fileId", "f" + std::to_string(i)},
                       {"name", "d" + std::to_string(i) + ".pes"},
                       {"designer", "D"},
                       {"project", "P"},
                       {"folder", ""},
                       {"path", path.string()},
                       {"collections", nlohmann::json::array()}});
  }
  std::ofstream(tmp / "designs.json") << designs.dump();
  ServiceProcess service(
      {"--ca-out", (tmp / "ca.pem").string(), "--designs", (tmp / "designs.json").string()});

  lv::HttpSettings settings;
  settings.ca_pem = lv::test::read_file(tmp / "ca.pem");
  auto http = *lv::HttpClient::create(settings);
  lv::ApiClient client(http, service.https());
  lv::store_api_setting(client, std::string("test-token"), std::nullopt);
  auto listing = lv::fetch_usb_page(client, lv::Selection::parse(R"({"all":true})"));
  if (!listing || listing->items.size() != static_cast<std::size_t>(n)) std::abort();

  char drive_tmpl[] = "/dev/shm/lv-usb-bench-XXXXXX";
  char ref_tmpl[] = "/dev/shm/lv-usb-ref-XXXXXX";
  if (::mkdtemp(drive_tmpl) == nullptr || ::mkdtemp(ref_tmpl) == nullptr) std::abort();
  const std::filesystem::path drive = drive_tmpl, ref = ref_tmpl;

  // Three rounds, load then plain loop, on the one warm connection; the best time of each counts.
  // The peak memory is taken during the first load, before the plain loop ever ran.
  NullSink sink;
  std::atomic<bool> stop{false};
  double load_s = 1e9, ref_s = 1e9;
  long peak_added = 0;
  for (int round = 0; round < 3; ++round) {
    std::filesystem::remove_all(drive);
    std::filesystem::remove_all(ref);
    std::filesystem::create_directory(drive);
    std::filesystem::create_directory(ref);
    if (round == 0) reset_peak_rss();
    const long rss_before = current_rss_kib();
    const auto start = Clock::now();
    auto done =
        lv::load_listing_onto_drive(*http, *listing, {.profile_id = "brother", .split = false, .options = {}},
                                    {.mount_path = drive, .device = std::nullopt}, {&stop, &sink, {}});
    load_s = std::min(load_s, std::chrono::duration<double>(Clock::now() - start).count());
    if (round == 0) peak_added = peak_rss_kib() - rss_before;
    if (!done || done->written != static_cast<std::size_t>(n)) std::abort();
    ref_s = std::min(ref_s, reference_seconds(*http, *listing, ref));
  }

  const double mb = static_cast<double>(n) * kSize / 1e6;
  std::printf(
      "%d x 8 MiB   load %7.1f MB/s (%6.2f s)   plain loop %7.1f MB/s (%6.2f s)   ratio %.2f   "
      "peak memory added %ld KiB (objects of 1 MiB chunks)\n",
      n, mb / load_s, load_s, mb / ref_s, ref_s, ref_s / load_s, peak_added);
  std::filesystem::remove_all(drive);
  std::filesystem::remove_all(ref);
  return 0;
}
