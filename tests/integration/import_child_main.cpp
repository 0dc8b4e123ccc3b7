// Runs one import job to its end, for the tests that kill it mid-way or run it under a filter of
// system calls; its log lines go to the error output, one a line.
//   import_child <imports.sqlite3> <client job id> <api base> <ca.pem>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>

#include "import/runner.hpp"
#include "log_capture.hpp"
#include "util/log.hpp"

namespace {
class NullSink final : public lv::EventSink {
 public:
  void emit(std::string_view, const nlohmann::ordered_json&) override {}
};
void log_to_stderr(lv::log::Level, std::string_view message, std::span<const lv::log::Field> fields) {
  const std::string line = lv::test::log_line(message, fields) + '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: import_child <db> <job id> <api base> <ca.pem>\n";
    return 2;
  }
  lv::log::set_sink(log_to_stderr);
  std::ifstream ca_file(argv[4]);
  lv::HttpSettings settings;
  settings.ca_pem.assign(std::istreambuf_iterator<char>(ca_file), std::istreambuf_iterator<char>());
  auto http = lv::HttpClient::create(settings);
  auto store = lv::JobStore::open(argv[1]);
  if (!http || !store) return 3;
  auto core = std::make_shared<lv::ImportCore>();
  core->api = std::make_shared<lv::ApiClient>(*http, argv[3]);
  lv::store_api_setting(*core->api, "test-token", std::nullopt);
  core->store = *store;
  auto outcome =
      lv::run_import_job(argv[2], core, std::make_shared<NullSink>(), std::make_shared<lv::ImportControl>());
  return outcome ? 0 : 1;
}
