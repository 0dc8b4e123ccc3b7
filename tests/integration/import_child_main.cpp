// Runs one import job to its end, for the crash-and-resume test, which kills it mid-way.
//   import_child <imports.sqlite3> <client job id> <api base> <ca.pem>
#include <fstream>
#include <iostream>
#include <iterator>

#include "import/runner.hpp"

namespace {
class NullSink final : public lv::EventSink {
 public:
  void emit(std::string_view, const nlohmann::ordered_json&) override {}
};
}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: import_child <db> <job id> <api base> <ca.pem>\n";
    return 2;
  }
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
