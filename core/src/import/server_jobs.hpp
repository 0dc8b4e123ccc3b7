#pragma once
// The registry of the jobs the service knows, with their data keys (which never touch the disk).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace lv {

// The service's side of one import job.
struct ServerJob {
  std::string job_id;
  std::vector<std::uint8_t> data_key;
  std::uint64_t chunk_size = 0;
};

// Client job id -> the job's registration; entries are replaced by every new registration.
class ServerJobRegistry {
 public:
  void put(const std::string& client_job_id, std::shared_ptr<const ServerJob> job);
  std::shared_ptr<const ServerJob> find(std::string_view client_job_id) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const ServerJob>, std::less<>> jobs_;
};

}  // namespace lv
