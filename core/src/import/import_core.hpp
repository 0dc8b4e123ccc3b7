#pragma once
// What every import operation shares: the API client, the job store, the registry of jobs the
// service knows (with their data keys, which never touch the disk), and the clock.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api.hpp"
#include "job_store.hpp"
#include "util/clock.hpp"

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

struct ImportCore {
  std::shared_ptr<ApiClient> api;
  std::shared_ptr<JobStore> store;
  ServerJobRegistry registry;
  std::shared_ptr<Clock> clock = system_clock();
};

// The failure of an import operation.
struct ImportError {
  enum class Kind { Db, Api, NotFound };
  Kind kind = Kind::NotFound;
  DbError db;    // Db
  ApiError api;  // Api

  static ImportError from(DbError e) { return {Kind::Db, std::move(e), {}}; }
  static ImportError from(ApiError e) { return {Kind::Api, {}, std::move(e)}; }
  static ImportError not_found() { return {Kind::NotFound, {}, {}}; }

  // One line for the log: the store's error, the API failure with its cause, or "job not found".
  std::string cause_text() const;
};

// Shared by the bridge (which sets the flags) and a run with its uploads (which read them).
struct ImportControl {
  std::atomic<bool> paused{false};
  std::atomic<bool> stopped{false};
};

// Where a run reports to the page. `emit` returns at once.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
};

}  // namespace lv
